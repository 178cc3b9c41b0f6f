// Fuzz target: the value name file and the value data file. The input is split
// at its first 0xFF byte: names before it, values after it.
#include <cstring>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  const uint8_t* cut = static_cast<const uint8_t*>(std::memchr(data, 0xFF, size));
  size_t names = cut ? static_cast<size_t>(cut - data) : size;
  fuzz::writeSourceList("151,ctl.dat\n152,names.dat\n150,values.dat\n153,out.lis\n168,trace.txt\n");
  fuzz::writeFile("ctl.dat", "END\nINDX 13,40\nVALUE 3000\nEND\n");
  fuzz::writeFile("names.dat", data, names);
  fuzz::writeFile("values.dat", cut ? cut + 1 : data + size, cut ? size - names - 1 : 0);
  State& s = fuzz::reusedState();
  // A second run carries the current point over.
  if (fuzz::compileOrStop(s, 0)) fuzz::compileOrStop(s, 0);
  return 0;
}
