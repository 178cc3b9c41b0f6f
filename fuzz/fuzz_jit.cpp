// Fuzz target: random plants chosen by the input's bytes, calculated through
// the interpreter and through the generated code; any difference in a value,
// quality word, status word, register, display name or listing line aborts.
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "support/jit_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  test::Choices c(data, size);
  const test::RandomPlant plant = test::randomPlant(c);
  // Two States reset in place (no 2 MB allocated and cleared twice per
  // input), the second a copy of the first one's compile.
  const std::string difference = test::runBothWays(plant, c, 3, nullptr, &fuzz::reusedState(0),
                                                   &fuzz::pooledState(1), fuzz::cloneState);
  if (!difference.empty()) {
    std::fprintf(stderr, "generated code and interpreter differ: %s\n", difference.c_str());
    for (int k = 1; k <= plant.tasks; ++k) std::fprintf(stderr, "task %d:\n%s", k, plant.source[k].c_str());
    std::abort();
  }
  return 0;
}
