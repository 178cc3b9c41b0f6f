// The tag index: two open-addressing hash tables over the name records (see
// tagindex.h for the contract). Slots keep their key, a point count and the
// lowest (and, by 8 characters, the highest) point carrying it; the name
// records stay the only truth, every hit is checked against them.
#include "state/tagindex.h"

#include <algorithm>
#include <cstring>

namespace tervin {
namespace {

constexpr int kTagOffset = 12;  // the tag starts at character 13 of the record
constexpr int kHostChars = 12;
constexpr uint32_t kSlotMask = kTagSlots - 1;
constexpr int kMaxUsed = kTagSlots / 4 * 3;  // beyond this the table is rebuilt
constexpr uint64_t kMix1 = 0x9E3779B97F4A7C15ull, kMix2 = 0xC2B2AE3D27D4EB4Full;

using Record = std::array<char, 24>;

// The tag as the host sees it: the characters before the first blank or NUL.
struct HostKey {
  std::array<char, 12> chars{};  // NUL padded
  uint8_t len = 0;
  bool operator==(const HostKey&) const = default;
};

int pointsInUse(const State& s) { return std::clamp(s.nvalue, 0, kPoints); }

uint64_t key8(const char* tag8) {
  uint64_t k;
  std::memcpy(&k, tag8, sizeof k);
  return k;
}
uint64_t key8(const Record& rec) { return key8(rec.data() + kTagOffset); }

HostKey hostKey(const Record& rec) {
  HostKey k;
  while (k.len < kHostChars) {
    const char c = rec[kTagOffset + k.len];
    if (c == ' ' || c == '\0') break;
    k.chars[k.len++] = c;
  }
  return k;
}

// The record's host tag is key: its first len tag characters, then the end
// of the field, a blank or a NUL.
bool holdsHostKey(const Record& rec, const HostKey& key) {
  const char* tag = rec.data() + kTagOffset;
  if (std::memcmp(tag, key.chars.data(), key.len) != 0) return false;
  return key.len == kHostChars || tag[key.len] == ' ' || tag[key.len] == '\0';
}

uint32_t slotOf(uint64_t h) { return static_cast<uint32_t>((h * kMix1) >> (64 - kTagSlotBits)); }
uint32_t hash8(uint64_t k) { return slotOf(k ^ (k >> 31)); }
uint32_t hashHost(const HostKey& k) {
  uint64_t w0 = 0;
  uint32_t w1 = 0;
  std::memcpy(&w0, k.chars.data(), 8);
  std::memcpy(&w1, k.chars.data() + 8, 4);
  return slotOf(w0 ^ ((static_cast<uint64_t>(w1) << 8 | k.len) * kMix2));
}

// Slot holding key, or -1. Probing stops at the first unused slot.
int find8(const TagIndex& x, uint64_t key) {
  for (uint32_t h = hash8(key);; h = (h + 1) & kSlotMask) {
    const TagSlot8& e = x.by8[h];
    if (!e.used) return -1;
    if (e.key == key) return static_cast<int>(h);
  }
}
int findHost(const TagIndex& x, const HostKey& key) {
  for (uint32_t h = hashHost(key);; h = (h + 1) & kSlotMask) {
    const TagSlotHost& e = x.byHost[h];
    if (!e.used) return -1;
    if (e.len == key.len && e.key == key.chars) return static_cast<int>(h);
  }
}

// Slot holding key, taking a new one when needed; -1 when the table is too
// full (the caller then drops the index).
int add8(TagIndex& x, uint64_t key) {
  uint32_t h = hash8(key);
  for (; x.by8[h].used; h = (h + 1) & kSlotMask)
    if (x.by8[h].key == key) return static_cast<int>(h);
  if (x.used8 >= kMaxUsed) return -1;
  ++x.used8;
  x.by8[h] = TagSlot8{key, 0, 0, 0, 1};
  return static_cast<int>(h);
}
int addHost(TagIndex& x, const HostKey& key) {
  uint32_t h = hashHost(key);
  for (; x.byHost[h].used; h = (h + 1) & kSlotMask)
    if (x.byHost[h].len == key.len && x.byHost[h].key == key.chars) return static_cast<int>(h);
  if (x.usedHost >= kMaxUsed) return -1;
  ++x.usedHost;
  x.byHost[h] = TagSlotHost{key.chars, key.len, 1, 0, 0};
  return static_cast<int>(h);
}

void count8(TagSlot8& e, int p) {
  ++e.count;
  if (e.low == 0 || p < e.low) e.low = static_cast<int16_t>(p);
  if (p > e.high) e.high = static_cast<int16_t>(p);
}
void countHost(TagSlotHost& e, int p) {
  ++e.count;
  if (e.low == 0 || p < e.low) e.low = static_cast<int16_t>(p);
}

void rebuild(const State& s) {
  TagIndex& x = s.tagIndex;
  x.by8.fill(TagSlot8{});
  x.byHost.fill(TagSlotHost{});
  x.used8 = x.usedHost = 0;
  x.nvalue = pointsInUse(s);
  x.built = true;
  // At most 5000 keys each, below kMaxUsed: every add succeeds.
  for (int p = 1; p <= x.nvalue; ++p) count8(x.by8[add8(x, key8(s.store.name[p]))], p);
  for (int p = 1; p <= kPoints; ++p) countHost(x.byHost[addHost(x, hostKey(s.store.name[p]))], p);
}

const TagIndex& current(const State& s) {
  const TagIndex& x = s.tagIndex;
  if (!x.built || x.nvalue != pointsInUse(s)) rebuild(s);
  return x;
}

// The linear searches the index stands for.
int linearFirst(const State& s, uint64_t key, int nvalue) {
  for (int p = 1; p <= nvalue; ++p)
    if (key8(s.store.name[p]) == key) return p;
  return 0;
}
int linearLast(const State& s, uint64_t key, int nvalue) {
  for (int p = nvalue; p >= 1; --p)
    if (key8(s.store.name[p]) == key) return p;
  return 0;
}
int linearHost(const State& s, const HostKey& key) {
  for (int p = 1; p <= kPoints; ++p)
    if (hostKey(s.store.name[p]) == key) return p;
  return 0;
}

// A miss confirmed by the linear search; a point found there shows that the
// index is stale, and the next lookup rebuilds it.
template <typename Search>
int32_t confirmMiss(const State& s, Search search) {
  const int p = search();
  if (p > 0) s.tagIndex.built = false;
  return p;
}

// The entry of key no longer counts point p; its low and high are searched
// again only when p was one of them and other points remain.
bool remove8(const State& s, TagIndex& x, uint64_t key, int p) {
  const int h = find8(x, key);
  if (h < 0) return false;
  TagSlot8& e = x.by8[h];
  if (--e.count <= 0) {
    e = TagSlot8{key, 0, 0, 0, 1};
  } else if (e.low == p || e.high == p) {
    e.low = static_cast<int16_t>(linearFirst(s, key, x.nvalue));
    e.high = static_cast<int16_t>(linearLast(s, key, x.nvalue));
  }
  return true;
}
bool removeHost(const State& s, TagIndex& x, const HostKey& key, int p) {
  const int h = findHost(x, key);
  if (h < 0) return false;
  TagSlotHost& e = x.byHost[h];
  if (--e.count <= 0) {
    e.count = 0;
    e.low = 0;
  } else if (e.low == p) {
    e.low = static_cast<int16_t>(linearHost(s, key));
  }
  return true;
}

}  // namespace

void tagIndexInvalidate(State& s) { s.tagIndex.built = false; }

void tagIndexRenamed(State& s, int point, const std::array<char, 24>& before) {
  TagIndex& x = s.tagIndex;
  if (!x.built || point < 1 || point > kPoints) return;
  const Record& now = s.store.name[point];
  if (point <= x.nvalue && key8(before) != key8(now)) {
    if (!remove8(s, x, key8(before), point)) return tagIndexInvalidate(s);
    const int h = add8(x, key8(now));
    if (h < 0) return tagIndexInvalidate(s);
    count8(x.by8[h], point);
  }
  if (hostKey(before) != hostKey(now)) {
    if (!removeHost(s, x, hostKey(before), point)) return tagIndexInvalidate(s);
    const int h = addHost(x, hostKey(now));
    if (h < 0) return tagIndexInvalidate(s);
    countHost(x.byHost[h], point);
  }
}

int32_t tagFindHost(const State& s, const char* tag) {
  if (tag == nullptr) return 0;
  // The host's string up to its NUL. A field string never holds a blank and
  // has at most 12 characters, so a longer string or one with a blank
  // matches nothing.
  HostKey key;
  for (;; ++key.len) {
    const char c = tag[key.len];
    if (c == '\0') break;
    if (key.len == kHostChars || c == ' ') return 0;
    key.chars[key.len] = c;
  }
  const TagIndex& x = current(s);
  const int h = findHost(x, key);
  if (h >= 0) {
    const int p = x.byHost[h].low;
    if (p > 0 && holdsHostKey(s.store.name[p], key)) return p;
  }
  return confirmMiss(s, [&] { return linearHost(s, key); });
}

namespace {

// The lowest (end = low) or the highest (end = high) point whose first 8 tag
// characters are name's; linear is the search of the records that confirms a
// miss.
template <typename Linear>
int32_t find8Point(const State& s, const Name8& name, int16_t TagSlot8::*end, Linear linear) {
  const uint64_t key = key8(name.data());
  const TagIndex& x = current(s);
  const int h = find8(x, key);
  if (h >= 0) {
    const int p = x.by8[h].*end;
    if (p > 0 && key8(s.store.name[p]) == key) return p;
  }
  return confirmMiss(s, [&] { return linear(s, key, x.nvalue); });
}

}  // namespace

int32_t tagFindFirst(const State& s, const Name8& name) {
  return find8Point(s, name, &TagSlot8::low, linearFirst);
}

int32_t tagFindLast(const State& s, const Name8& name) {
  return find8Point(s, name, &TagSlot8::high, linearLast);
}

}  // namespace tervin
