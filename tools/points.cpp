// What tervin prints about points: the choice of points and their rows as an
// aligned table, CSV (the command's one field writer, csv.h) or JSON
// (nlohmann-json).
#include "points.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "csv.h"

namespace tervin::cli {

namespace {

constexpr int kPoints = 5000;
constexpr int kTagSize = 13;    // 12 characters and the NUL
constexpr int kTextSize = 55;   // 54 characters and the NUL

std::string trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return std::string(s.substr(0, n));
}

// The name a point has until the name file gives it a tag.
std::string defaultTag(int point) {
  char buf[16];
  std::snprintf(buf, sizeof buf, point < 1000 ? "VALUE%03d" : "VALU%04d", point);
  return buf;
}

}  // namespace

std::string number(double v, int digits) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// A JSON number reads the same whether written 3 or 3.0; whole values are
// written without the fraction, as the table and CSV write them.
nlohmann::ordered_json jsonValue(double v) {
  if (!std::isfinite(v)) return nullptr;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v == std::trunc(v) && std::fabs(v) < kExact && !(v == 0.0 && std::signbit(v)))
    return static_cast<int64_t>(v);
  return v;
}

namespace {

nlohmann::ordered_json jsonRow(const Row& r) {
  return {{"point", r.point},       {"tag", r.tag},
          {"value", jsonValue(r.value)}, {"quality", r.quality},
          {"status", qualityText(r.quality)}, {"text", r.text}};
}

}  // namespace

// Text in the points may be any bytes; JSON output replaces what is not UTF-8.
std::string dumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string tableRows(const std::vector<Row>& rows, int cycle) {
  const std::vector<std::string> head = {"POINT", "TAG", "VALUE", "QUALITY", "STATUS", "TEXT"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows)
    cells.push_back({std::to_string(r.point), r.tag, number(r.value, 10),
                     std::to_string(r.quality), qualityText(r.quality), r.text});
  std::vector<size_t> width(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  // Numbers right aligned, words left aligned; the last column is not padded.
  std::string out;
  auto print = [&](const std::vector<std::string>& line) {
    std::string text;
    for (size_t c = 0; c < line.size(); ++c) {
      const bool right = c == 0 || c == 2 || c == 3;
      const std::string pad(width[c] - line[c].size(), ' ');
      text += c > 0 ? "  " : "";
      text += c + 1 == line.size() ? line[c] : right ? pad + line[c] : line[c] + pad;
    }
    out += trimRight(text) + "\n";
  };
  if (cycle > 0) out += "cycle " + std::to_string(cycle) + "\n";
  print(head);
  for (auto& line : cells) print(line);
  return out;
}

std::string csvRows(const std::vector<Row>& rows, int cycle) {
  std::string out;
  if (cycle <= 1)
    out += std::string(cycle > 0 ? "cycle," : "") + "point,tag,value,quality,status,text\n";
  for (const Row& r : rows) {
    if (cycle > 0) out += std::to_string(cycle) + ",";
    out += std::to_string(r.point) + "," + csvField(r.tag) + "," + number(r.value, 17) + "," +
           std::to_string(r.quality) + "," + qualityText(r.quality) + "," + csvField(r.text) +
           "\n";
  }
  return out;
}

std::string jsonRows(const std::vector<Row>& rows, int cycle) {
  if (cycle > 0) {
    nlohmann::ordered_json points = nlohmann::ordered_json::array();
    for (const Row& r : rows) points.push_back(jsonRow(r));
    return dumpJson({{"cycle", cycle}, {"points", std::move(points)}}) + "\n";
  }
  // One document, a point a line.
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? ",\n  " : "\n  ") + dumpJson(jsonRow(rows[i]));
  return out + (rows.empty() ? "]\n" : "\n]\n");
}

}  // namespace

std::string tagOf(const tervin_plant* p, int point) {
  char buf[kTagSize] = {};
  if (tervin_tag(p, point, buf, sizeof buf) != TERVIN_OK) return "";
  return buf;
}

bool inputPoints(const tervin_plant* p, const std::vector<int>& tasks, std::vector<int>& points) {
  static const int none = 0;  // an empty list is no null pointer: that would mean every task
  int count = 0;
  points.assign(kPoints, 0);
  if (tervin_input_points(p, tasks.empty() ? &none : tasks.data(), static_cast<int>(tasks.size()),
                          points.data(), kPoints, &count) != TERVIN_OK) {
    points.clear();
    return false;
  }
  points.resize(static_cast<size_t>(count));
  return true;
}

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Edits (insert, delete, replace) from a to b, ignoring case.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (upper(a[i - 1]) == upper(b[j - 1]) ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string nearestTag(const tervin_plant* p, const std::string& name) {
  const int n = std::min(tervin_point_count(p), kPoints);
  std::string best;
  size_t bestDistance = 3;
  for (int i = 1; i <= n; ++i) {
    const std::string tag = tagOf(p, i);
    // Lengths further apart than the distance wanted need no counting.
    if (tag.empty() || tag.size() + bestDistance <= name.size() || name.size() + bestDistance <= tag.size())
      continue;
    const size_t d = editDistance(name, tag);
    if (d == 0) return tag;  // the same but for case
    if (d < bestDistance && d < tag.size()) {
      bestDistance = d;
      best = tag;
    }
  }
  return best;
}

bool writtenPoints(const tervin_plant* p, std::vector<int>& points) {
  int count = 0;
  points.assign(kPoints, 0);
  if (tervin_written_points(p, points.data(), kPoints, &count) != TERVIN_OK) {
    points.clear();
    return false;
  }
  points.resize(static_cast<size_t>(std::clamp(count, 0, kPoints)));
  return true;
}

std::string qualityText(int16_t quality) {
  return quality == 0 ? "good" : "bad(" + std::to_string(quality) + ")";
}

std::vector<int> interestingPoints(const tervin_plant* p) {
  std::vector<bool> pick(kPoints + 1, false);
  for (int i = 1; i <= kPoints; ++i) {
    const std::string tag = tagOf(p, i);
    pick[i] = !tag.empty() && tag != defaultTag(i);
  }
  std::vector<int> written;
  writtenPoints(p, written);
  for (int point : written)
    if (point >= 1 && point <= kPoints) pick[point] = true;
  std::vector<int> points;
  for (int i = 1; i <= kPoints; ++i)
    if (pick[i]) points.push_back(i);
  return points;
}

Row makeRow(const tervin_plant* p, int point) {
  Row r;
  r.point = point;
  r.tag = tagOf(p, point);
  tervin_get(p, point, &r.value, &r.quality);
  char text[kTextSize] = {};
  if (tervin_text(p, point, text, sizeof text) == TERVIN_OK) r.text = trimRight(text);
  return r;
}

std::string formatRows(Format format, const std::vector<Row>& rows, int cycle) {
  switch (format) {
    case Format::Table: return tableRows(rows, cycle);
    case Format::Csv: return csvRows(rows, cycle);
    case Format::Json: return jsonRows(rows, cycle);
  }
  return "";
}

}  // namespace tervin::cli
