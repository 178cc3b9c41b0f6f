// Fuzz target: the control file through the start-up of a compile, with the
// listing open so the start-up listing is written.
#include "control/compile.h"
#include "harness.h"
#include "platform/stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  fuzz::writeFile("EXFORM.DAT", "plant.lst\n");
  fuzz::writeFile("plant.lst", "151,ctl.dat\n153,out.lis\n168,trace.txt\n152,names.dat\n");
  fuzz::writeFile("names.dat", "1,P1,Pressure\n");
  fuzz::writeFile("ctl.dat", data, size);
  auto s = fuzz::freshState();
  try {
    COMPILE(*s, 0);
  } catch (const ProgramStop&) {
  }
  return 0;
}
