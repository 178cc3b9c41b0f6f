// Helpers of the plant instance tests.
#include "api/api_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>

namespace tervin::test {

// Fills plant directories from the example plant, opens them, and reads and compares whole point
// sets. A test copies the example, may edit the copy, then opens it; opening does not compile.
// Points arrays are indexed by point number, so element 0 is unused and samePoints starts at 1.
PlantHandle openPlant(const std::string& dir) {
  tervin_plant* p = nullptr;
  const int st = tervin_open(dir.c_str(), &p);
  EXPECT_EQ(st, TERVIN_OK) << dir;
  return PlantHandle(p);
}

void copyExamplePlant(const std::string& dir) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(std::string(TERVIN_SOURCE_DIR) + "/examples/plant")) {
    const std::string name = e.path().filename().string();
    // Only the plant's own files, never outputs left by an earlier run.
    if (name == ".gitignore" || name.ends_with(".lis") || name.ends_with(".trc") || name.ends_with(".flg") ||
        name.ends_with(".img"))
      continue;
    // Overwriting lets a test repair an edited directory by copying again. Nothing is deleted, so
    // extra files a test made stay there.
    fs::copy_file(e.path(), fs::path(dir) / name, fs::copy_options::overwrite_existing);
  }
}

void appendLine(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  ASSERT_TRUE(out.good()) << path;
}

Points allPoints(const tervin_plant* p) {
  Points pts;
  pts.value.resize(5001);
  pts.quality.resize(5001);
  for (int i = 1; i <= 5000; ++i) EXPECT_EQ(tervin_get(p, i, &pts.value[i], &pts.quality[i]), TERVIN_OK);
  return pts;
}

bool samePoints(const Points& a, const Points& b, std::string* firstDifference) {
  if (a.value.size() != b.value.size()) return false;
  for (size_t i = 1; i < a.value.size(); ++i) {
    // Comparing bits makes a NaN equal to the same NaN and tells 0.0 from -0.0, which == on
    // doubles would get wrong both ways.
    if (std::bit_cast<uint64_t>(a.value[i]) == std::bit_cast<uint64_t>(b.value[i]) &&
        a.quality[i] == b.quality[i])
      continue;
    if (firstDifference != nullptr)
      *firstDifference = "point " + std::to_string(i) + ": " + std::to_string(a.value[i]) + "/" +
                         std::to_string(a.quality[i]) + " vs " + std::to_string(b.value[i]) + "/" +
                         std::to_string(b.quality[i]);
    return false;
  }
  return true;
}

}  // namespace tervin::test
