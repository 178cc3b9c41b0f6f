// What the tervin host prints: the choice of points and their rows as an
// aligned table, CSV or JSON.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "cli.h"
#include "tervin/state.h"

namespace tervin::cli {

namespace {

// Chooses the points worth printing and turns them into rows, then writes the rows as an aligned
// table, CSV or JSON. The caller gets point numbers from interestingPoints or from its own list,
// builds a Row for each with makeRow and passes them to writeRows. A Row holds copies, so writing
// no longer needs the State. The cycle number shapes each format: 0 means a single report, 1 and
// above mean one of a series.
std::string trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return std::string(s.substr(0, n));
}

// The tag as the host sees it: characters 13..24 up to the first blank.
std::string tagOf(const State& s, int point) {
  const auto& rec = s.store.name[point];
  std::string tag;
  for (int k = 12; k < 24 && rec[k] != ' ' && rec[k] != '\0'; ++k) tag += rec[k];
  return tag;
}

std::string number(double v, int digits) {
  // Non-finite values are spelled out here, so their text does not depend on how printf renders
  // them.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

std::string csvField(const std::string& s) {
  // Fields without a comma, quote or newline go out unchanged. Otherwise the field is put in
  // quotes and each inner quote is doubled: a"b becomes "a""b".
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string jsonString(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

void writeTable(std::FILE* out, const std::vector<Row>& rows, int cycle) {
  const std::vector<std::string> head = {"POINT", "TAG", "VALUE", "QUALITY", "STATUS", "TEXT"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows)
    cells.push_back({std::to_string(r.point), r.tag, number(r.value, 10),
                     std::to_string(r.quality), qualityText(r.quality), r.text});
  // Each column is as wide as its longest cell or its heading, so all cells must be built before
  // the first line is printed.
  std::vector<size_t> width(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  // Numbers right aligned, words left aligned; the last column is not padded.
  auto print = [&](const std::vector<std::string>& line) {
    std::string text;
    for (size_t c = 0; c < line.size(); ++c) {
      const bool right = c == 0 || c == 2 || c == 3;
      const std::string pad(width[c] - line[c].size(), ' ');
      text += c > 0 ? "  " : "";
      text += c + 1 == line.size() ? line[c] : right ? pad + line[c] : line[c] + pad;
    }
    // Trimming removes the padding of STATUS and the column gap when a row has no text.
    std::fprintf(out, "%s\n", trimRight(text).c_str());
  };
  if (cycle > 0) std::fprintf(out, "cycle %d\n", cycle);
  print(head);
  for (auto& line : cells) print(line);
}

void writeCsv(std::FILE* out, const std::vector<Row>& rows, int cycle) {
  // With --follow every cycle repeats the rows with its number; the header is
  // written once.
  if (cycle <= 1) std::fprintf(out, "%spoint,tag,value,quality,status,text\n", cycle > 0 ? "cycle," : "");
  // Status needs no quoting, as qualityText yields no comma, quote or newline. Values carry 17
  // significant digits, enough to read the same double back; the table shows 10.
  for (const Row& r : rows) {
    if (cycle > 0) std::fprintf(out, "%d,", cycle);
    std::fprintf(out, "%d,%s,%s,%d,%s,%s\n", r.point, csvField(r.tag).c_str(),
                 number(r.value, 17).c_str(), r.quality, qualityText(r.quality).c_str(),
                 csvField(r.text).c_str());
  }
}

void writeJson(std::FILE* out, const std::vector<Row>& rows, int cycle) {
  // One JSON document; with --follow one object per cycle and line.
  std::string text = cycle > 0 ? "{\"cycle\":" + std::to_string(cycle) + ",\"points\":" : "";
  text += "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    text += i ? "," : "";
    text += cycle > 0 ? "" : "\n  ";
    // JSON has no notation for infinities or NaN, so such a value is written as null; the quality
    // and status fields are still given.
    text += "{\"point\":" + std::to_string(r.point) + ",\"tag\":" + jsonString(r.tag) +
            ",\"value\":" + (std::isfinite(r.value) ? number(r.value, 17) : "null") +
            ",\"quality\":" + std::to_string(r.quality) +
            ",\"status\":" + jsonString(qualityText(r.quality)) + ",\"text\":" + jsonString(r.text) +
            "}";
  }
  // A single report puts each point on its own line and the closing bracket on another, with "[]"
  // when there are no rows. A cycle stays on one line, so a reader can parse the stream line by
  // line.
  text += cycle > 0 || rows.empty() ? "]" : "\n]";
  text += cycle > 0 ? "}" : "";
  std::fprintf(out, "%s\n", text.c_str());
}

}  // namespace

std::string qualityText(int16_t quality) {
  return quality == 0 ? "good" : "bad(" + std::to_string(quality) + ")";
}

std::vector<int> interestingPoints(const State& s) {
  // Flags indexed by point number, with entry 0 unused, remove duplicates and give ascending order
  // however many instructions write the same point.
  std::vector<bool> pick(kPoints + 1, false);
  for (int i = 1; i <= kPoints; ++i) {
    const auto& rec = s.store.name[i];
    // Compares the first 8 characters of the name record with the 8 starting at offset 12, where
    // tagOf reads the tag. A difference marks the point as named.
    pick[i] = !std::equal(rec.begin(), rec.begin() + 8, rec.begin() + 12);
  }
  for (int k = 1; k <= kTasks; ++k) {
    const Task& t = s.tasks[k];
    // The instruction count is clamped to 0..kMaxInst so that a count out of range cannot lead the
    // loop outside inst, which is read from index 1.
    const int n = std::clamp(t.npt, 0, kMaxInst);
    for (int i = 1; i <= n; ++i) {
      const int r = t.inst[i].r;
      // Results from 1000 to 5999 address points, offset by 999: 1000 is point 1 and 5999 is point
      // 5000. Other results do not select a point.
      if (r >= 1000 && r <= 5999) pick[r - 999] = true;
    }
  }
  std::vector<int> points;
  for (int i = 1; i <= kPoints; ++i)
    if (pick[i]) points.push_back(i);
  return points;
}

Row makeRow(const State& s, int point) {
  Row r;
  r.point = point;
  r.tag = tagOf(s, point);
  r.value = s.store.value[point];
  r.quality = s.store.quality[point];
  // The view is built from pointer and length because the text field has a fixed size and need not
  // end in a NUL; trimRight drops trailing blanks and NULs.
  r.text = trimRight(std::string_view(s.store.text[point].data(), s.store.text[point].size()));
  return r;
}

void writeRows(std::FILE* out, Format format, const std::vector<Row>& rows, int cycle) {
  switch (format) {
    case Format::Table: writeTable(out, rows, cycle); break;
    case Format::Csv: writeCsv(out, rows, cycle); break;
    case Format::Json: writeJson(out, rows, cycle); break;
  }
  // Flushing after each report lets a reader at the other end of a pipe see every cycle at once
  // instead of when the buffer fills.
  std::fflush(out);
}

}  // namespace tervin::cli
