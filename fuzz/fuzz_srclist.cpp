// Fuzz target: the source list. Only the slot table is set up from it: the
// names it holds are not opened, so no fuzz input can make the harness write
// files outside its scratch directory.
#include "control/srclist.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  fuzz::writeSourceList(data, size);
  State& s = fuzz::reusedState();
  int32_t total = -1000000;
  int result = 0;
  setupSourceList(s, total, result);
  total = 0;
  setupSourceList(s, total, result);  // the path with a non-negative check total
  return 0;
}
