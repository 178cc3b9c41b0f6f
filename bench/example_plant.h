// The example plant as the replay and uncertainty benchmarks use it: a copy
// under /tmp, its input points, and an open plant compiled in memory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tervin_plant.h"

namespace tervin::bench {

// The input points of the example plant, in the order of its names file.
inline constexpr const char* kExampleInputs[] = {"MSPRES",  "MSTEMP",  "MSFLOW",  "FWPRES",  "FWTEMP",
                                                 "FGTEMP",  "AIRTEMP", "GENMW",   "PFACT",   "DRMPRES",
                                                 "FREQ",    "DEATEMP", "FWFLOWA", "FWFLOWB", "FWSEL",
                                                 "O2FG",    "CWTEMP",  "FUELFLW", "FUELHV"};
inline constexpr size_t kExampleInputCount = sizeof kExampleInputs / sizeof kExampleInputs[0];

// A copy of the example plant under /tmp (compiling writes its listing),
// removed with its folder. Without listing, the source list's listing slot
// (153) is left out: the calculate driver then writes no trace lines.
class ExamplePlantCopy {
 public:
  explicit ExamplePlantCopy(bool listing = true) {
    char tmpl[] = "/tmp/tervin-bench-plant-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = std::string(tmpl) + "/plant";
    std::filesystem::create_directories(path_);
    for (const auto& e : std::filesystem::directory_iterator(TERVIN_SOURCE_DIR "/examples/plant")) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && ext != ".lis" && ext != ".trc")
        std::filesystem::copy_file(e.path(), path_ + "/" + e.path().filename().string());
    }
    if (!listing) {
      std::ifstream in(path_ + "/plant.lst");
      std::string kept, line;
      while (std::getline(in, line))
        if (line.rfind("153,", 0) != 0) kept += line + "\n";
      in.close();
      std::ofstream out(path_ + "/plant.lst", std::ios::trunc);
      if (!(out << kept)) std::abort();
    }
  }
  ~ExamplePlantCopy() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
  }
  ExamplePlantCopy(const ExamplePlantCopy&) = delete;
  ExamplePlantCopy& operator=(const ExamplePlantCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The copy opened and compiled in memory, console off; aborts on failure.
inline tervin_plant* compiledExamplePlant(const ExamplePlantCopy& dir) {
  tervin_plant* p = nullptr;
  if (tervin_open(dir.path().c_str(), &p) != TERVIN_OK) std::abort();
  tervin_set_console(p, -1);
  if (tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY) != TERVIN_OK) std::abort();
  return p;
}

}  // namespace tervin::bench
