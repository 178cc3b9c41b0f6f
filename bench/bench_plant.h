// Plant directories of the benchmarks: a directory under /tmp written once
// per benchmark set-up, and a compile of the plant it holds.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "control/compile.h"
#include "platform/stop.h"
#include "tervin/state.h"

namespace tervin::bench {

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
