// Fuzz target: a host command string.
#include <string>

#include "harness.h"
#include "host/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The host hands a NUL-terminated string: take the input up to its first NUL.
  std::string command(reinterpret_cast<const char*>(data), size);
  command = command.c_str();
  int32_t number = 0, count = 0, position = 0;
  tervin::GetCmdImpl(command.c_str(), number, count, position);
  return 0;
}
