// Fuzz target: the control file through the start-up of a compile, with the
// listing open so the start-up listing is written.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  fuzz::writeSourceList("151,ctl.dat\n153,out.lis\n168,trace.txt\n152,names.dat\n");
  fuzz::writeFile("names.dat", "1,P1,Pressure\n");
  fuzz::writeFile("ctl.dat", data, size);
  State& s = fuzz::reusedState();
  fuzz::compileOrStop(s, 0);
  return 0;
}
