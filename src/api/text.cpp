// Tables of history and results as text, in bulk: the rows of a delimited
// file into arrays of values, quality words and times, and arrays back into
// rows, for hosts that read and write such files whole (the Python package:
// its own readers would spend over a hundred nanoseconds a number). Numbers
// are read with std::from_chars (the double the text denotes, exactly) and
// written in the shortest form that reads back to the same double
// (std::to_chars), as the tervin command reads and writes them. No state of a
// plant is touched; the calls may run on several threads at once.
#ifndef TERVIN_BUILDING_DLL
#define TERVIN_BUILDING_DLL  // the API is exported from libtervin.so
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tervin_plant.h"

namespace {

// A tab counts as padding only when it is not the delimiter. In tab-separated text, trimming it
// would swallow the separator of an empty cell.
bool isPad(char c, char delimiter) { return c == ' ' || (c == '\t' && delimiter != '\t'); }

// Only the view shrinks and nothing is copied, so the result lives as long as the text behind t.
// Text of blanks alone becomes empty, which readRows takes as a gap.
std::string_view trim(std::string_view t, char delimiter) {
  while (!t.empty() && isPad(t.front(), delimiter)) t.remove_prefix(1);
  while (!t.empty() && isPad(t.back(), delimiter)) t.remove_suffix(1);
  return t;
}

// Carries the caller's optional outputs for a bad row, so that readRows can record the place and
// reason and leave in one return statement. The pointers belong to the caller, and a null one is
// skipped.
struct Fault {
  long long* line;
  int* column;
  char* why;
  int whySize;

  // Line and column count from 1. The column is capped at 2^30 so that the cast to int cannot
  // overflow on a huge line, and a reason longer than whySize is cut but still terminated.
  int operator()(long long atLine, size_t atColumn, const std::string& text) const {
    if (line != nullptr) *line = atLine;
    if (column != nullptr) *column = static_cast<int>(std::min<size_t>(atColumn, 1u << 30));
    if (why != nullptr && whySize > 0) std::snprintf(why, static_cast<size_t>(whySize), "%s", text.c_str());
    return TERVIN_BAD_ARGUMENT;
  }
};

// A cell as a message quotes it: at most 40 characters, control bytes escaped.
std::string shown(std::string_view cell) {
  std::string out = "'";
  for (char c : cell.substr(0, 40)) {
    // Through unsigned char, bytes from 0x80 up do not compare as negative, so UTF-8 text passes
    // unescaped while a tab becomes \x09.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + (cell.size() > 40 ? "...'" : "'");
}

// What is wrong with text as a value, or "" (value set). A result may be
// NaN or infinite (as the shortest form writes them); a measurement not.
const char* readValue(std::string_view text, char decimal, double& value, bool result) {
  // std::from_chars accepts no leading plus, so one is dropped here. The sign after it is checked
  // because "+-5" would otherwise be read as -5; with its plus kept it is refused.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  char copy[64];
  if (decimal != '.') {
    // from_chars knows only the point, so "3,5" is rewritten as "3.5" in a local copy. A point
    // already present is refused: with a decimal comma, "1.234" could mean a grouped 1234 and must
    // not be read as 1.234. The size test also keeps the copy within its 64 bytes.
    if (text.find('.') != std::string_view::npos || text.size() > sizeof copy) return "is not a number";
    std::memcpy(copy, text.data(), text.size());
    std::replace(copy, copy + text.size(), decimal, '.');
    text = std::string_view(copy, text.size());
  }
  const char* end = text.data() + text.size();
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  // ptr == end tells a well-formed number that is too large or too small, such as 1e999, from one
  // followed by other text, which falls to the next test.
  if (ec == std::errc::result_out_of_range && ptr == end) return "is outside the range of a double";
  if (ec != std::errc() || ptr != end) return "is not a number";
  if (!result && std::isnan(v)) return "is NaN, which no point can be set to (leave the cell empty for a gap)";
  if (!result && std::isinf(v)) return "is infinite, which no measurement is (leave the cell empty for a gap)";
  value = v;
  return "";
}

const char* readQuality(std::string_view text, int16_t& quality) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  long long q = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, q);
  // A number too long for long long still moves ptr past its digits. So 99999999999999999999 goes
  // on to the range message, while the same digits followed by a letter are no integer.
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end)
    return "is not an integer quality word";
  if (ec == std::errc::result_out_of_range || q < INT16_MIN || q > INT16_MAX)
    return "is outside the quality words -32768..32767";
  quality = static_cast<int16_t>(q);
  return "";
}

// Blanks at either end need quotes because readRows trims plain fields but keeps what stands
// inside quotes.
bool csvNeedsQuotes(std::string_view t) {
  return t.find_first_of(",\"\r\n") != std::string_view::npos ||
         (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.back() == ' ' || t.back() == '\t'));
}

}  // namespace

namespace {

// Reads line by line into row-major arrays and stops at the first fault. Cells are stored as they
// are parsed, so a failing row may be partly written; *rows counts only complete rows, and those
// before the fault remain usable.
int readRows(const char* text, int64_t size, char delimiter, char decimal, int n_cells, const int* kinds,
             int64_t max_rows, char* times, int time_width, double* values, int16_t* qualities, int64_t* rows,
             long long* fault_line, int* fault_column, char* why, int why_size) {
  const Fault fault{fault_line, fault_column, why, why_size};
  // The outputs are cleared before the arguments are checked. A fault line of 0 with
  // TERVIN_BAD_ARGUMENT thus means the call itself was wrong, while a fault in the text gives a
  // line of 1 or more.
  if (fault_line != nullptr) *fault_line = 0;
  if (fault_column != nullptr) *fault_column = 0;
  if (why != nullptr && why_size > 0) why[0] = '\0';
  if (rows != nullptr) *rows = 0;
  if ((text == nullptr && size > 0) || size < 0 || n_cells < 1 || kinds == nullptr || max_rows < 0 ||
      rows == nullptr || time_width < 0 || decimal == delimiter)
    return TERVIN_BAD_ARGUMENT;
  int nValues = 0, nQualities = 0, nTimes = 0;
  for (int c = 0; c < n_cells; ++c) {
    // These counts are the row widths of the output arrays. Value and result cells share the
    // values array in column order, and skipped cells take no place in any array.
    nValues += kinds[c] == TERVIN_CELL_VALUE || kinds[c] == TERVIN_CELL_RESULT;
    nQualities += kinds[c] == TERVIN_CELL_QUALITY;
    nTimes += kinds[c] == TERVIN_CELL_TIME;
    if (kinds[c] < TERVIN_CELL_SKIP || kinds[c] > TERVIN_CELL_RESULT) return TERVIN_BAD_ARGUMENT;
  }
  if ((nValues > 0 && values == nullptr) || (nQualities > 0 && qualities == nullptr) ||
      (nTimes > 0 && (times == nullptr || time_width < 1)) || nTimes > 1)
    return TERVIN_BAD_ARGUMENT;

  const std::string_view all(text == nullptr ? "" : text, static_cast<size_t>(size));
  size_t at = 0;
  long long line = 0;
  int64_t row = 0;
  while (at < all.size()) {
    const size_t nl = all.find('\n', at);
    std::string_view l = all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? all.size() : nl + 1;
    ++line;
    // Drops the CR of a CRLF line end, which would otherwise become part of the last cell.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Blank lines are skipped but already counted, so fault lines match the file. Coming before
    // the next two tests, this also lets blanks follow the last row without a line end or a free
    // row.
    if (l.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (nl == std::string_view::npos)
      return fault(line, l.size() + 1, "the last line has no line end: the row may be cut short "
                                       "(a file still being written?)");
    if (row == max_rows) return fault(line, 1, "more rows than the arrays hold");
    // With two value cells per row, row 3 starts at values + 6. The pointer may be null only when
    // no cell needs the array.
    double* v = values == nullptr ? nullptr : values + row * nValues;
    int16_t* q = qualities == nullptr ? nullptr : qualities + row * nQualities;
    size_t i = 0, extra = 0;  // extra: where the first field beyond the header's starts
    int cell = 0;
    for (;;) {
      // One field: [blanks] "quoted" [blanks] or plain text, to the separator.
      size_t j = i;
      while (j < l.size() && isPad(l[j], delimiter)) ++j;
      // For a quoted field content views unquoted, so both are declared inside the loop and
      // content must not be used after this pass.
      std::string_view content;
      std::string unquoted;
      const size_t column = j + 1;
      if (j < l.size() && l[j] == '"') {
        size_t k = j + 1;
        bool closed = false;
        for (; k < l.size(); ++k) {
          if (l[k] != '"') {
            unquoted += l[k];
            continue;
          }
          // A doubled quote inside a quoted field stands for one quote; a single one closes the
          // field.
          if (k + 1 < l.size() && l[k + 1] == '"') {
            unquoted += '"';
            ++k;
            continue;
          }
          closed = true;
          break;
        }
        if (!closed) return fault(line, j + 1, "a quoted field is not closed on its line");
        size_t m = k + 1;
        while (m < l.size() && isPad(l[m], delimiter)) ++m;
        if (m < l.size() && l[m] != delimiter) return fault(line, m + 1, "text after the closing quote of a field");
        // Quoted content is not trimmed, so a number with a blank inside its quotes is refused as
        // not a number.
        content = unquoted;
        i = m;
      } else {
        size_t k = l.find(delimiter, i);
        if (k == std::string_view::npos) k = l.size();
        content = trim(l.substr(i, k - i), delimiter);
        i = k;
      }
      // Set once, at the first surplus field. The loop still runs to the end of the line so that
      // the message can give the full field count.
      if (cell == n_cells) extra = column;
      if (cell < n_cells) {
        const int kind = kinds[cell];
        if (kind == TERVIN_CELL_TIME) {
          if (content.size() > static_cast<size_t>(time_width)) {
            // Here the column output carries the length of the time instead of a position, so the
            // caller can learn the width this cell needs.
            if (fault_column != nullptr) *fault_column = static_cast<int>(std::min<size_t>(content.size(), 1u << 30));
            if (fault_line != nullptr) *fault_line = line;
            return TERVIN_TRUNCATED;
          }
          char* t = times + row * time_width;
          std::memcpy(t, content.data(), content.size());
          // Zero fill clears what an earlier use left in the slot. A time exactly time_width long
          // has no terminator, which is why formatRows measures it with strnlen.
          std::memset(t + content.size(), 0, static_cast<size_t>(time_width) - content.size());
        } else if (kind == TERVIN_CELL_VALUE || kind == TERVIN_CELL_RESULT) {
          // An empty cell is a gap and becomes NaN. readValue refuses NaN written out for a
          // measurement, so there NaN can only come from an empty cell.
          if (content.empty()) {
            *v = std::nan("");
          } else if (const char* w = readValue(content, decimal, *v, kind == TERVIN_CELL_RESULT); *w != '\0') {
            return fault(line, column, shown(content) + " " + w);
          }
          ++v;
        } else if (kind == TERVIN_CELL_QUALITY) {
          if (content.empty()) {
            *q = 0;
          } else if (const char* w = readQuality(content, *q); *w != '\0') {
            return fault(line, column, shown(content) + " " + w);
          }
          ++q;
        }
      }
      ++cell;
      // The end is tested before stepping over the separator, so a trailing one yields a last
      // empty field: "1," ends its first field at i = 1, steps to 2, reads an empty field and
      // stops with two.
      if (i >= l.size()) break;
      ++i;  // the separator
    }
    if (cell != n_cells) {
      // Too few fields point just past the end of the line, too many at the first surplus one.
      const size_t col = cell < n_cells ? l.size() + 1 : extra;
      return fault(line, col, "the row has " + std::to_string(cell) + " fields, the header " +
                                  std::to_string(n_cells));
    }
    ++row;
    *rows = row;
  }
  return TERVIN_OK;
}

// Writes whole rows only and moves *written after each, so on TERVIN_TRUNCATED the first *written
// bytes are complete lines. No terminating zero is added. Without times each line starts with its
// first comma.
int formatRows(int64_t rows, const char* times, int time_width, int n, const double* values,
               const int16_t* qualities, char* out, int64_t capacity, int64_t* written) {
  if (written != nullptr) *written = 0;
  if (rows < 0 || n < 0 || out == nullptr || capacity < 0 || written == nullptr || (n > 0 && values == nullptr) ||
      (times != nullptr && time_width < 1))
    return TERVIN_BAD_ARGUMENT;
  char* at = out;
  char* const end = out + capacity;
  for (int64_t r = 0; r < rows; ++r) {
    std::string_view time;
    if (times != nullptr) {
      const char* t = times + r * time_width;
      time = std::string_view(t, strnlen(t, static_cast<size_t>(time_width)));
    }
    // Room for the time quoted (each quote doubled), and per cell a comma,
    // the longest shortest double (24), a comma and a quality word (6).
    const size_t need = 2 + 2 * time.size() + static_cast<size_t>(n) * 32 + 1;
    // The test takes the longest possible row, so the writes below need no checks of their own. A
    // 19-character time with two cells asks for 2 + 38 + 64 + 1 = 105 bytes, and a shorter row
    // that would have fitted is still refused when less is left.
    if (static_cast<size_t>(end - at) < need) return TERVIN_TRUNCATED;
    if (csvNeedsQuotes(time)) {
      *at++ = '"';
      for (char c : time) {
        if (c == '"') *at++ = '"';
        *at++ = c;
      }
      *at++ = '"';
    } else {
      std::memcpy(at, time.data(), time.size());
      at += time.size();
    }
    for (int k = 0; k < n; ++k) {
      *at++ = ',';
      at = std::to_chars(at, at + 24, values[r * n + k]).ptr;
      if (qualities != nullptr) {
        *at++ = ',';
        at = std::to_chars(at, at + 6, qualities[r * n + k]).ptr;
      }
    }
    *at++ = '\n';
    *written = at - out;
  }
  return TERVIN_OK;
}

}  // namespace

// No exception leaves a C call: memory running out is a status.
int tervin_read_rows(const char* text, int64_t size, char delimiter, char decimal, int n_cells, const int* kinds,
                     int64_t max_rows, char* times, int time_width, double* values, int16_t* qualities,
                     int64_t* rows, long long* fault_line, int* fault_column, char* why, int why_size) {
  try {
    return readRows(text, size, delimiter, decimal, n_cells, kinds, max_rows, times, time_width, values, qualities,
                    rows, fault_line, fault_column, why, why_size);
  } catch (...) {
    return TERVIN_NO_MEMORY;
  }
}

// Needs no try block, unlike tervin_read_rows: formatRows writes straight into the caller's buffer
// and allocates nothing.
int tervin_format_rows(int64_t rows, const char* times, int time_width, int n, const double* values,
                       const int16_t* qualities, char* out, int64_t capacity, int64_t* written) {
  return formatRows(rows, times, time_width, n, values, qualities, out, capacity, written);
}
