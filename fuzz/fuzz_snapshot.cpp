// Fuzz target: a value snapshot file through the loader.
#include "harness.h"
#include "host/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  fuzz::writeFile("snap.bin", data, size);
  State& s = fuzz::reusedState();
  LOADImpl(s, "snap.bin");
  return 0;
}
