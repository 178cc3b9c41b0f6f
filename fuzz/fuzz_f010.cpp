// Fuzz target: the steam routine with six arbitrary floats; the first byte
// picks either a valid mode (X = -mode) or the raw sixth float. F010 must
// always return.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "library/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + 6 * sizeof(float)) return 0;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static tervin::SteamState st;  // kept across runs, like the library's own
  st.out = sink;
  float v[6];
  std::memcpy(v, data + 1, sizeof v);
  if (data[0] < 200) v[5] = -static_cast<float>(data[0] % 9);
  tervin::F010(st, v[0], v[1], v[2], v[3], v[4], v[5]);
  return 0;
}
