// Fuzz target: a formula source of task 1 through the whole compile (statement
// assembly, labels and jumps, every section compiler), then a bounded run of
// every task. The first byte selects the listing and the listing switches, so
// the fatal-message stop and the test execution are reached too.
#include <string>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  uint8_t flags = size > 0 ? data[0] : 0;
  if (size > 0) { ++data; --size; }
  std::string list = "151,ctl.dat\n152,names.dat\n150,values.dat\n154,src1.f\n";
  if (flags & 1) list += "153,out.lis\n";
  fuzz::writeSourceList(list);
  std::string ctl = "1:Syntax\n13:Bad jump\n16:Left over\n18:Undefined\n22:Root\nEND\n";
  if (flags & 2) ctl += "INDX 11,1\nINDX 12,1\n";
  if (flags & 4) ctl += "INDX 16,1\nINDX 14,1\nINDX 15,1\n";
  if (flags & 8) ctl += "INDX 17,1\nINDX 18,3\n";
  if (flags & 16) ctl += "INDX 26,1\n";
  ctl += "END\n";
  fuzz::writeFile("ctl.dat", ctl);
  fuzz::writeFile("names.dat", "1,P1,Main steam pressure\n2,T1,Main steam temperature\nFLOW,Flow\n");
  fuzz::writeFile("values.dat", "1,98.5,538.0,120.0\n");
  fuzz::writeFile("src1.f", data, size);
  State& s = fuzz::reusedState();
  if (!fuzz::compileOrStop(s, 21)) return 0;
  for (int kt = 1; kt <= kTasks; ++kt) fuzz::runTaskBounded(s, kt, 5000);
  return 0;
}
