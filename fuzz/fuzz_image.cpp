// Fuzz target: a compiled image file through the reload check, then a bounded
// run of every task: instruction words and table counts read from a file must
// never lead outside the tables.
#include <cstdint>

#include "control/image.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  fuzz::writeSourceList("169,flag.dat\n170,image.dat\n");
  // The flag file: one unformatted record holding the integer 1.
  const uint8_t flag[12] = {4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0};
  fuzz::writeFile("flag.dat", flag, sizeof flag);
  fuzz::writeFile("image.dat", data, size);
  State& s = fuzz::reusedState();
  if (!fuzz::compileOrStop(s, 0)) return 0;
  reloadCheck(s);
  for (int kt = 1; kt <= kTasks; ++kt) fuzz::runTaskBounded(s, kt, 5000);
  return 0;
}
