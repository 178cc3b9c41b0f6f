// The instrument table (uncertainty.csv) and the propagation of its
// uncertainties (see uncertainty.h).
//
// The file: one instrument a line, comma-separated,
//   tag,systematic,random[,note]
// each uncertainty a number in the point's unit, or a number followed by %
// for percent of the reading; the note is the rest of the line. Blank lines
// and everything after a # are ignored, and so is a first line whose first
// field is the word "tag" (a header). Blanks around fields are dropped.
#include "analysis/uncertainty.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "diag/nearest.h"
#include "diag/problems.h"
#include "isa/opcodes.h"
#include "state/tagindex.h"

namespace tervin::analysis {
namespace {

// The text is a view into the line being split, so a Field must not outlive that line. The column
// is kept beside the trimmed text so that a diagnostic can still point at a field that turned out
// empty.
struct Field {
  std::string_view text;
  int column = 0;  // 1-based column of its first character (of the line's end when empty)
};

// The fields of a line: the first three split at commas, the fourth the rest.
std::vector<Field> splitLine(std::string_view line) {
  std::vector<Field> fields;
  size_t from = 0;
  for (;;) {
    // Once three fields are stored no further comma is looked for, so the note may hold commas of
    // its own.
    size_t end = fields.size() < 3 ? line.find(',', from) : std::string_view::npos;
    if (end == std::string_view::npos) end = line.size();
    // Trimming moves a and b towards each other; for a field of blanks alone they meet at its end.
    // In "T1, ,2" the second field becomes empty with column 5, the column of the second comma.
    size_t a = from, b = end;
    while (a < b && (line[a] == ' ' || line[a] == '\t')) ++a;
    while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t')) --b;
    fields.push_back({line.substr(a, b - a), static_cast<int>(a) + 1});
    // A comma at the very end does not stop the loop: one more pass adds an empty last field. An
    // empty line gives one empty field, so the result has at least one element and the caller may
    // use f[0] and back().
    if (end == line.size()) break;
    from = end + 1;
  }
  return fields;
}

// A standard uncertainty: a finite number of at least 0, optionally
// followed by % (blanks between allowed).
bool parseUncertainty(std::string_view t, double& value, bool& percent) {
  percent = !t.empty() && t.back() == '%';
  if (percent) {
    t.remove_suffix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  }
  // std::from_chars takes no leading plus sign, so it is dropped first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  // The number must reach the end of the text, so "0.5x" fails. from_chars also reads "inf" and
  // "nan", which isfinite turns away. A negative number passes here; Reader::line reports it as a
  // problem of its own.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() && std::isfinite(value);
}

// Only a is folded to lower case, so word must be given in lower case. The sizes are compared
// first because std::equal would otherwise read past the end of word.
bool equalsWord(std::string_view a, std::string_view word) {
  return a.size() == word.size() &&
         std::equal(a.begin(), a.end(), word.begin(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

// Takes the lines of one instrument file in order, reports problems as it meets them and holds the
// good instruments back until finish. It keeps references to the state, the file name and the
// sink, which must outlive it.
class Reader {
 public:
  Reader(const State& s, const std::string& file, DiagnosticSink& out) : s_(s), file_(file), out_(out) {}

  void error(int line, int column, int endColumn, Problem p, std::initializer_list<std::string_view> items,
             std::string_view hint = {}) {
    Diagnostic d = problemDiagnostic(p, items, hint);
    d.file = file_;
    d.line = line;
    d.column = column;
    d.endColumn = endColumn;
    // Counted from the severity problemDiagnostic gave, and before d is moved away. A problem
    // below Error is reported without keeping the table from being taken.
    if (d.severity == Severity::Error) ++errors_;
    out_.report(std::move(d));
  }

  // The first task with a formula that writes point, 0 when none does.
  int writer(int point) const {
    for (int k = 1; k <= kTasks; ++k) {
      const Task& t = s_.tasks[static_cast<size_t>(k)];
      // Instructions count from 1, and the clamp keeps a count out of range from indexing past the
      // instruction table.
      for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst); ++i) {
        const Operand r = decodeOperand(t.inst[static_cast<size_t>(i)].r);
        if (r.place == Place::Point && r.index == point) return k;
      }
    }
    return 0;
  }

  void line(int number, std::string_view text, bool first) {
    // The comment is cut before the line is split, so a # ends a note as well.
    if (const size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    const std::vector<Field> f = splitLine(text);
    if (first && equalsWord(f[0].text, "tag")) return;  // the header
    const int endOfLine = static_cast<int>(text.size()) + 1;
    if (f.size() < 3) {
      const std::string count = std::to_string(f.size()) + (f.size() == 1 ? " field" : " fields");
      error(number, f.back().column + static_cast<int>(f.back().text.size()), 0, Problem::InstrumentFields, {count});
      return;
    }
    // The column just past a field: "0.5" starting at column 5 gives 8.
    auto span = [](const Field& x) { return x.column + static_cast<int>(x.text.size()); };
    Instrument in;
    in.line = number;
    in.tag = std::string(f[0].text);
    if (in.tag.empty()) {
      error(number, f[0].column, 0, Problem::InstrumentFields, {"no tag before the first comma"});
      return;
    }
    // A tag of more than 12 characters is not looked up; the 0 then fails the range test below
    // like an unknown tag.
    in.point = in.tag.size() <= 12 ? tagFindHost(s_, in.tag.c_str()) : 0;
    if (in.point < 1 || in.point > std::clamp(s_.nvalue, 0, kPoints)) {
      Nearest near(in.tag);
      near.offerTags(s_);
      const std::string hint = near.hint();
      error(number, f[0].column, span(f[0]), Problem::InstrumentTag, {in.tag}, hint);
      return;
    }
    bool ok = true;
    // Reports a bad number but lets the line go on, so that a line with both uncertainties wrong
    // gets both diagnostics before it is dropped.
    auto number_ = [&](const Field& x, const char* what, double& v, bool& pct) {
      if (!parseUncertainty(x.text, v, pct)) {
        error(number, x.text.empty() ? endOfLine : x.column, span(x), Problem::InstrumentNumber, {what, x.text});
        ok = false;
      } else if (v < 0.0) {
        error(number, x.column, span(x), Problem::InstrumentNegative, {what, x.text});
        ok = false;
      }
    };
    number_(f[1], "systematic", in.systematic, in.systematicPercent);
    number_(f[2], "random", in.random, in.randomPercent);
    if (!ok) return;
    if (f.size() > 3) in.note = std::string(f[3].text);
    // Duplicates are found by point, not by the spelling of the tag, and among the lines accepted
    // so far.
    for (const Instrument& seen : seen_) {
      if (seen.point == in.point) {
        const std::string firstLine = std::to_string(seen.line);
        error(number, f[0].column, span(f[0]), Problem::InstrumentTwice, {in.tag, firstLine});
        return;
      }
    }
    // There is no return here: the instrument is stored all the same, and the severity of the
    // problem decides through errors_ whether finish hands the table over.
    if (const int task = writer(in.point); task != 0) {
      const std::string k = std::to_string(task);
      error(number, f[0].column, span(f[0]), Problem::InstrumentWritten, {in.tag, k});
    }
    seen_.push_back(in);
  }

  int finish(std::vector<Instrument>& into) {
    // All or nothing: one error in the file leaves into untouched.
    if (errors_ == 0) into.insert(into.end(), seen_.begin(), seen_.end());
    return errors_;
  }

 private:
  const State& s_;
  const std::string& file_;
  DiagnosticSink& out_;
  std::vector<Instrument> seen_;
  int errors_ = 0;
};

}  // namespace

int readInstruments(const State& s, std::string_view text, const std::string& file,
                    std::vector<Instrument>& into, DiagnosticSink& out) {
  Reader reader(s, file, out);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
  int number = 0;
  bool first = true;
  while (!text.empty()) {
    // Without a last newline end is npos and substr takes the whole rest, so the final line is
    // read either way.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // Blank and comment lines leave first set, so a header below some opening comments is still
    // recognised.
    const bool blank = line.substr(0, line.find('#')).find_first_not_of(" \t") == std::string_view::npos;
    reader.line(number, line, first);
    if (!blank) first = false;
  }
  return reader.finish(into);
}

void propagate(const SensitivityTable& table, const std::vector<Instrument>& instruments, int o,
               OutputUncertainty& out) {
  // Instrument i is matched with input i of the table by position alone, so the table must have
  // been computed for these instruments in this order.
  const size_t n = instruments.size();
  out.value = table.value[static_cast<size_t>(o)];
  out.quality = table.quality[static_cast<size_t>(o)];
  out.contribution.assign(n, 0.0);
  out.crossings = 0;
  double b2 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const Sensitivity& e = table.at(o, static_cast<int>(i));
    const double x = table.inputValue[i];
    const double tb = e.coefficient * instruments[i].systematicAt(x);
    const double ts = e.coefficient * instruments[i].randomAt(x);
    b2 += tb * tb;
    s2 += ts * ts;
    // Holds the squared share for now; the last loop turns it into percent once the sum is known.
    // With coefficient 2, systematic 1.5 and random 2 the terms are 3 and 4, the share 25; a
    // second instrument with share 25 makes u2 50 and each contribution 50 %.
    out.contribution[i] = tb * tb + ts * ts;
    if (e.crossing != Crossing::None) ++out.crossings;
  }
  out.systematic = std::sqrt(b2);
  out.random = std::sqrt(s2);
  const double u2 = b2 + s2;
  out.combined = std::sqrt(u2);
  out.expanded = kCoverage * out.combined;
  // When no input moves the output u2 is 0, and the contributions are set to 0 instead of dividing
  // 0 by 0.
  for (double& c : out.contribution) c = u2 > 0.0 ? 100.0 * c / u2 : 0.0;
}

}  // namespace tervin::analysis
