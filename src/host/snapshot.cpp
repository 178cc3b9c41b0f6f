// Value snapshots: the values of points 1..2048 as a flat file of 2048
// little-endian IEEE doubles (16,384 bytes, no header). Only values travel.
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/access.h"
#include "platform/records.h"

namespace tervin {

namespace {

constexpr int kSnapshotPoints = 2048;
constexpr size_t kItem = 8;

void encode(double v, unsigned char* out) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (size_t k = 0; k < kItem; ++k) out[k] = static_cast<unsigned char>(bits >> (8 * k));
}

double decode(const unsigned char* in) {
  uint64_t bits = 0;
  for (size_t k = 0; k < kItem; ++k) bits |= uint64_t{in[k]} << (8 * k);
  return std::bit_cast<double>(bits);
}

}  // namespace

// Reads the snapshot into points 1..2048. Only the first 16,384 bytes count;
// a shorter file sets only the points whose 8 bytes are all present and
// leaves the others as they are. -1 when the file cannot be opened or read
// (not a regular file: a directory, a FIFO, a device; a read error), with no
// value changed.
int32_t LOADImpl(State& s, const char* path, std::string* error) {
  if (path == nullptr) return -1;
  std::FILE* f = s.channels.openRegular(path, io::OpenMode::Read, error);
  if (f == nullptr) return -1;
  std::array<unsigned char, kSnapshotPoints * kItem> bytes{};
  errno = 0;
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  const bool failed = std::ferror(f) != 0;
  const int err = errno != 0 ? errno : EIO;
  std::fclose(f);
  if (failed) {
    if (error != nullptr) *error = s.channels.resolve(path) + ": " + io::systemError(err);
    return -1;
  }
  const int whole = static_cast<int>(got / kItem);
  for (int i = 1; i <= whole; ++i) VSET(s, i, decode(&bytes[(i - 1) * kItem]));
  return 0;
}

// Writes points 1..2048, creating or truncating the file. -1 when the file
// cannot be created (or is not a regular file) or the data do not reach it
// completely (a short write, a failed flush or close), so a host never takes
// a cut snapshot for a good one.
int32_t DUMPImpl(const State& s, const char* path, std::string* error) {
  if (path == nullptr) return -1;
  std::FILE* f = s.channels.openRegular(path, io::OpenMode::Write, error);
  if (f == nullptr) return -1;
  std::array<unsigned char, kSnapshotPoints * kItem> bytes{};
  for (int i = 1; i <= kSnapshotPoints; ++i) encode(VGET(s, i), &bytes[(i - 1) * kItem]);
  errno = 0;
  const bool written =
      std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
  int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (written && closed) return 0;
  if (err == 0) err = errno != 0 ? errno : EIO;
  if (error != nullptr) *error = s.channels.resolve(path) + ": " + io::systemError(err);
  return -1;
}

}  // namespace tervin
