// Plants the benchmarks share: a temporary plant directory, the full-size
// plant (5000 named points, 7 tasks of 700 instructions) and a compile of a
// plant directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "control/compile.h"
#include "platform/stop.h"
#include "state/state.h"

namespace tervin::bench {

// A plant directory under /tmp, removed with everything in it.
class PlantDir {
 public:
  PlantDir() {
    char tmpl[] = "/tmp/tervin-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~PlantDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PlantDir(const PlantDir&) = delete;
  PlantDir& operator=(const PlantDir&) = delete;
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A full-size plant: 5000 points named by a value name file and 7 tasks of
// 175 statements (700 instructions) each, every task writing points of its
// own.
inline void writeFullPlant(const PlantDir& dir) {
  dir.write("EXFORM.DAT", dir.path() + "/plant.lst\n");
  std::string list = "152," + dir.path() + "/names.dat\n";
  std::string names;
  for (int i = 1; i <= 5000; ++i) names += std::to_string(i) + ",TAG" + std::to_string(i) + ",Point\n";
  dir.write("names.dat", names);
  for (int t = 1; t <= 7; ++t) {
    std::string src = "*FORM\n";
    for (int k = 1; k <= 175; ++k) {
      int base = t * 600 + k;
      src += "TAG" + std::to_string(base) + "=TAG" + std::to_string(k) + "*TAG" + std::to_string(k + 4000) +
             "+TAG" + std::to_string(k + 2000) + "-TAG" + std::to_string(5000 - k) + "/2.5\n";
    }
    dir.write("task" + std::to_string(t) + ".f", src);
    list += std::to_string(153 + t) + "," + dir.path() + "/task" + std::to_string(t) + ".f\n";
  }
  dir.write("plant.lst", list);
}

// Compiles the plant of dir into a fresh state (a program stop ends the
// compile, as a compile that writes an image does).
inline std::unique_ptr<State> compilePlant(const PlantDir& dir) {
  auto s = std::make_unique<State>();
  const std::string previous = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  try {
    COMPILE(*s, 21);
  } catch (const ProgramStop&) {
  }
  std::filesystem::current_path(previous);
  return s;
}

}  // namespace tervin::bench
