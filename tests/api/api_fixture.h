// Helpers of the plant instance tests: plant directories made from the
// example plant, an owning handle, and the point values of a plant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tervin_plant.h"

namespace tervin::test {

struct PlantCloser {
  void operator()(tervin_plant* p) const { tervin_close(p); }
};
using PlantHandle = std::unique_ptr<tervin_plant, PlantCloser>;

// Opens dir; fails the test (and returns null) when the open does not succeed.
PlantHandle openPlant(const std::string& dir);

// Copies the example plant into dir.
void copyExamplePlant(const std::string& dir);

// Appends a line to a file of a plant directory.
void appendLine(const std::string& path, const std::string& line);

// Value and quality word of every point 1..5000.
struct Points {
  std::vector<double> value;
  std::vector<int16_t> quality;
};
Points allPoints(const tervin_plant* p);

// Exact equality of two point sets, bit for bit (NaN payloads included).
bool samePoints(const Points& a, const Points& b, std::string* firstDifference = nullptr);

}  // namespace tervin::test
