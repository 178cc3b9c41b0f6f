// Value store access for the host: the by-number accessors with their
// out-of-range sentinels, the tag search and its five by-tag twins, and the
// two closing calls (listing unit; the files calculating keeps open).
#include "host/access.h"

#include <algorithm>
#include <cstring>

#include "state/tagindex.h"

namespace tervin {

namespace {

constexpr int kTextLength = 54;
constexpr int kTagOffset = 12;  // tag name: characters 13..24 of the name record
constexpr int kTagLength = 12;

bool validPoint(int32_t point) { return point >= 1 && point <= kPoints; }

// The tag field as the host sees it: characters 13..24 of the name record
// with every blank turned into a NUL byte.
void tagField(const State& s, int32_t point, char* out12) {
  const auto& rec = s.store.name[point];
  for (int k = 0; k < kTagLength; ++k) {
    const char c = rec[kTagOffset + k];
    out12[k] = c == ' ' ? '\0' : c;
  }
}

}  // namespace

double VGET(const State& s, int32_t point) {
  return validPoint(point) ? s.store.value[point] : kBadPointValue;
}

int32_t VSET(State& s, int32_t point, double value) {
  if (!validPoint(point)) return -1;
  s.store.value[point] = value;
  return 0;
}

int16_t QGET(const State& s, int32_t point) {
  return validPoint(point) ? s.store.quality[point] : int16_t{-1};
}

int32_t QSET(State& s, int32_t point, int16_t quality) {
  if (!validPoint(point)) return -1;
  s.store.quality[point] = quality;
  return 0;
}

void CGET(const State& s, int32_t point, char* buffer54) {
  if (validPoint(point)) {
    std::memcpy(buffer54, s.store.text[point].data(), kTextLength);
  } else {
    std::memset(buffer54, ' ', kTextLength);
  }
}

void TGET(const State& s, int32_t point, char* buffer12) {
  if (validPoint(point)) {
    tagField(s, point, buffer12);
  } else {
    std::memset(buffer12, '\0', kTagLength);
  }
}

int32_t NGET(const State& s, int32_t task) {
  return task >= 1 && task <= kTasks ? s.tasks[task].npt : -1;
}

// The lowest-numbered point of all 5000 (NVALUE is not consulted) whose tag
// field equals the host's string, through the tag index.
int32_t findTag(const State& s, const char* tag) { return tagFindHost(s, tag); }

double VGETT(const State& s, const char* tag) {
  const int32_t p = findTag(s, tag);
  return p > 0 ? VGET(s, p) : kUnknownTagValue;
}

int32_t VSETT(State& s, const char* tag, double value) {
  const int32_t p = findTag(s, tag);
  return p > 0 ? VSET(s, p, value) : -1;
}

int16_t QGETT(const State& s, const char* tag) {
  const int32_t p = findTag(s, tag);
  return p > 0 ? QGET(s, p) : int16_t{-1};
}

int32_t QSETT(State& s, const char* tag, int16_t quality) {
  const int32_t p = findTag(s, tag);
  return p > 0 ? QSET(s, p, quality) : -1;
}

void CGETT(const State& s, const char* tag, char* buffer54) {
  const int32_t p = findTag(s, tag);
  if (p > 0) CGET(s, p, buffer54);
}

int32_t LUPCLS(State& s) {
  if (s.listingUnit <= 0) return 0;
  s.channels.close(s.listingUnit);
  s.listingUnit = 0;
  return 1;
}

// Releases what calculating keeps open: the two process-wide calculation
// units (each when set; both cleared when they are equal) and the compiled
// image file that a reload leaves open. The next reload reopens the image
// from its start, so closing it loses nothing.
void CALCLOSE(State& s) {
  auto& u = s.calcUnits;
  if (u[0] > 0) s.channels.close(u[0]);
  if (u[1] > 0) s.channels.close(u[1]);
  if (u[0] == u[1]) u[0] = u[1] = 0;
  if (s.channels.isOpen(kUnitImage)) s.channels.close(kUnitImage);
}

}  // namespace tervin
