// The points tervin prints: which points, read through the instance API, and
// their rows as an aligned table, CSV or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tervin_plant.h"

namespace tervin::cli {

enum class Format { Table, Csv, Json };

// One printed point.
struct Row {
  int point = 0;
  std::string tag;
  double value = 0.0;
  int16_t quality = 0;
  std::string text;  // point text, trailing blanks removed
};

// The tag of a point as the host sees it ("" when it cannot be read).
std::string tagOf(const tervin_plant* p, int point);
// The points a formula of the compiled tasks writes, ascending; false (and
// none) when the plant cannot say.
bool writtenPoints(const tervin_plant* p, std::vector<int>& points);

// The inputs of tasks: points a formula of those tasks reads and none of
// them writes, ascending; false (and none) when the plant cannot say.
bool inputPoints(const tervin_plant* p, const std::vector<int>& tasks, std::vector<int>& points);

// The tag of the plant nearest to name, for a "did you mean": the tag equal
// to it but for case, else the closest within two edits (ignoring case);
// "" when none is that close.
std::string nearestTag(const tervin_plant* p, const std::string& name);

// "good" for quality word 0, else "bad(n)" with the word.
std::string qualityText(int16_t quality);

// Points worth showing: named points (a tag other than the point's default
// name) and every point a formula of the compiled tasks writes, ascending.
std::vector<int> interestingPoints(const tervin_plant* p);
Row makeRow(const tervin_plant* p, int point);

// A number with digits significant digits ("nan", "inf", "-inf" for the others).
std::string number(double v, int digits);
// A JSON number: null for NaN and infinities, whole values without a fraction.
nlohmann::ordered_json jsonValue(double v);
// One JSON document on one line; what is not UTF-8 is replaced.
std::string dumpJson(const nlohmann::ordered_json& j);

// The rows in the format; cycle > 0 labels them with the cycle number
// (--follow: CSV writes its header only for cycle 1, JSON one object a line).
std::string formatRows(Format format, const std::vector<Row>& rows, int cycle);

}  // namespace tervin::cli
