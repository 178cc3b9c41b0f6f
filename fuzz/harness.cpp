// Shared pieces of the fuzz targets.
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "control/calculate.h"
#include "control/compile.h"
#include "executor/xqt.h"
#include "platform/stop.h"

namespace tervin::fuzz {

void enterScratchDir() {
  static bool entered = false;
  if (entered) return;
  char tmpl[] = "/tmp/tervin-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  std::filesystem::current_path(tmpl);
  entered = true;
}

void writeFile(const char* name, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void writeFile(const char* name, const std::string& text) {
  writeFile(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void writeSourceList(const std::string& list) {
  writeFile("EXFORM.DAT", "plant.lst\n");
  writeFile("plant.lst", list);
}

void writeSourceList(const uint8_t* data, size_t size) {
  writeFile("EXFORM.DAT", "plant.lst\n");
  writeFile("plant.lst", data, size);
}

std::unique_ptr<State> freshState() { return std::make_unique<State>(); }

bool compileOrStop(State& s, int unit) {
  try {
    COMPILE(s, unit);
  } catch (const ProgramStop&) {
    return false;
  }
  return true;
}

void runTaskBounded(State& s, int kt, int maxSteps) {
  if (kt < 1 || kt > s.nkt) return;
  s.kt = kt;
  int n = s.task().npt;
  if (n <= 0) return;
  int i = 1;
  for (int step = 0; step < maxSteps; ++step) {
    XQT(s, i, 0);
    int before = i;
    jumpStep(s, i, 0);
    if (i != before) {
      if (i < 1 || i > n) return;
      continue;
    }
    if (i >= n) return;
    ++i;
  }
}

}  // namespace tervin::fuzz
