// Run-time diagnostics as the command shows them (see runtime.h).
#include "runtime.h"

#include <nlohmann/json.hpp>

#include <string>

#include "common.h"

namespace tervin::cli {

// Moves run-time diagnostics out of the plant and turns them into printed lines, counts and a
// closing table. There are two ways in: takeOccurrences copies each occurrence for
// RuntimeReport::seen, while SummaryCursor::take yields the summary rows that changed for
// RuntimeReport::update. Both clear the plant's occurrences, so whichever runs first leaves none
// for the other. The report files either kind under task, instruction and code, prints a line when
// a key is new and keeps counting after that. summary reads those rows at the end.
std::vector<Occurrence> takeOccurrences(tervin_plant* p, const std::string& dir, int64_t* dropped) {
  std::vector<Occurrence> out;
  const int n = tervin_runtime_count(p);
  out.reserve(static_cast<size_t>(n));
  std::vector<char> buf(1024);
  std::string lastNamed, lastShown;  // displayPath of the file named last (the same, mostly)
  for (int i = 0; i < n; ++i) {
    tervin_runtime_diagnostic d{};
    // An entry that cannot be read is skipped, so the result may be shorter than n.
    if (tervin_runtime_get(p, i, &d) != TERVIN_OK) continue;
    Occurrence o;
    if (d.file[0] != '\0') {
      // Consecutive diagnostics often share a file, so the shown path is worked out again just
      // when the name changes.
      if (lastNamed != d.file) lastNamed = d.file, lastShown = displayPath(dir, d.file);
      o.file = lastShown;
    }
    o.fileLine = d.line;
    o.column = d.column;
    o.severity = d.severity;
    o.task = d.task;
    o.instruction = d.instruction;
    o.code = d.code;
    o.text = d.text;
    o.hint = d.hint;
    o.symbol = d.symbol;
    o.a = d.a;
    o.b = d.b;
    o.scan = d.scan;
    int status = tervin_runtime_text(p, i, buf.data(), static_cast<int>(buf.size()));
    // The buffer grows fourfold from 1024 bytes, reaching 1048576 after five steps; a text that is
    // still too long is then used cut off. The larger buffer is kept for the entries that follow.
    while (status == TERVIN_TRUNCATED && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      status = tervin_runtime_text(p, i, buf.data(), static_cast<int>(buf.size()));
    }
    o.line = buf.data();
    // The text leads with the file as the source list names it.
    const std::string named = d.file;
    // Swaps the leading name for the shown path, so that the line and o.file agree. A text that
    // does not start with the name is left as it is.
    if (!named.empty() && o.line.compare(0, named.size(), named) == 0) o.line.replace(0, named.size(), o.file);
    out.push_back(std::move(o));
  }
  if (dropped != nullptr) *dropped = tervin_runtime_dropped(p);
  // Comes last because the entries and their texts are read by index above.
  tervin_runtime_clear(p);
  return out;
}

// counts_ holds the count last seen at each row index, so this relies on rows keeping their index
// and new ones coming at the end. With 3 and 1 remembered and 3, 4 and 2 in the plant, row 0 is
// skipped, row 1 is returned as counted again and row 2 as added.
std::vector<SummaryUpdate> SummaryCursor::take(tervin_plant* p, const std::string& dir) {
  std::vector<SummaryUpdate> out;
  const int n = tervin_runtime_summary_count(p);
  for (int i = 0; i < n; ++i) {
    tervin_runtime_summary row{};
    if (tervin_runtime_summary_get(p, i, &row) != TERVIN_OK) continue;
    const size_t k = static_cast<size_t>(i);
    const bool added = k >= counts_.size();
    if (!added && counts_[k] == row.count) continue;
    SummaryUpdate u;
    u.added = added;
    u.task = row.task;
    u.instruction = row.instruction;
    u.code = row.code;
    u.count = row.count;
    u.firstScan = row.first_scan;
    u.lastScan = row.last_scan;
    // The text is fetched for new rows alone, which keeps repeats cheap. The occurrence's text,
    // hint, a and b stay at their defaults here.
    if (added) {
      counts_.resize(k + 1, 0);
      Occurrence& o = u.first;
      o.file = row.file[0] != '\0' ? displayPath(dir, row.file) : std::string();
      o.fileLine = row.line;
      o.column = row.column;
      o.severity = row.severity;
      o.task = row.task;
      o.instruction = row.instruction;
      o.code = row.code;
      o.symbol = row.symbol;
      o.scan = row.first_scan;
      std::vector<char> buf(1024);
      int status = tervin_runtime_summary_text(p, i, buf.data(), static_cast<int>(buf.size()));
      while (status == TERVIN_TRUNCATED && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 4);
        status = tervin_runtime_summary_text(p, i, buf.data(), static_cast<int>(buf.size()));
      }
      o.line = buf.data();
      const std::string named = row.file;
      if (!named.empty() && o.line.compare(0, named.size(), named) == 0) o.line.replace(0, named.size(), o.file);
    }
    counts_[k] = row.count;
    out.push_back(std::move(u));
  }
  tervin_runtime_clear(p);
  return out;
}

void RuntimeReport::update(const SummaryUpdate& u, long long lastLine, const std::string& firstWhere,
                           long long firstLine) {
  const auto key = std::make_tuple(u.task, u.instruction, u.code);
  // try_emplace leaves an existing row alone and tells whether the key is new. The code is part of
  // the key, so one statement failing in two ways has two rows.
  auto [it, added] = rows_.try_emplace(key);
  Row& row = it->second;
  if (added) {
    // The map sorts by key; this list keeps the order of first appearance for the table.
    order_.push_back(key);
    row.code = u.code;
    const Occurrence& o = u.first;
    row.statement = o.file.empty() ? "task " + std::to_string(o.task) + " instruction " + std::to_string(o.instruction)
                                   : o.file + ":" + std::to_string(o.fileLine);
    row.first = firstLine;
    std::fprintf(out_, "%s%s\n", o.line.c_str(), firstWhere.empty() ? "" : (" (" + firstWhere + ")").c_str());
  }
  // u.count is a running count, not an increase, so just the difference is added: a row going from
  // 3 to 5 adds 2. A new row starts at 0 and adds its full count.
  total_ += u.count - row.count;
  row.count = u.count;
  row.last = lastLine;
}

void RuntimeReport::seen(const Occurrence& o, const std::string& where, long long inputLine,
                         const std::string& time) {
  ++total_;
  const auto key = std::make_tuple(o.task, o.instruction, o.code);
  auto [it, added] = rows_.try_emplace(key);
  Row& row = it->second;
  if (added) {
    order_.push_back(key);
    row.code = o.code;
    row.statement = o.file.empty() ? "task " + std::to_string(o.task) + " instruction " + std::to_string(o.instruction)
                                   : o.file + ":" + std::to_string(o.fileLine);
    row.first = inputLine;
    std::fprintf(out_, "%s%s\n", o.line.c_str(), where.empty() ? "" : (" (" + where + ")").c_str());
  }
  ++row.count;
  row.last = inputLine;
  // After one short write no more JSON lines are attempted, while counting and printing go on.
  if (jsonl_ != nullptr && !jsonFailed_) {
    nlohmann::ordered_json j;
    j["file"] = o.file;
    j["line"] = o.fileLine;
    j["column"] = o.column;
    j["severity"] = o.severity == TERVIN_ERROR ? "runtime-error" : "runtime-warning";
    j["code"] = o.code;
    j["text"] = o.text;
    if (!o.hint.empty()) j["hint"] = o.hint;
    j["task"] = o.task;
    j["instruction"] = o.instruction;
    j["symbol"] = o.symbol;
    j["a"] = o.a;
    j["b"] = o.b;
    j["scan"] = o.scan;
    // 0 stands for no input line, so the field is left out.
    if (inputLine > 0) j["input_line"] = inputLine;
    if (!time.empty()) j["time"] = time;
    // Without indentation each object stays on one line. Invalid UTF-8 is replaced, where the
    // default handler would throw.
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), jsonl_) != text.size()) jsonFailed_ = true;
  }
}

void RuntimeReport::summary() {
  if (order_.empty()) return;
  // The widths start at the lengths of the headings "code" and "statement" and grow to the longest
  // entry: "division-by-zero" makes the first column 16 wide.
  size_t wc = 4, ws = 9;
  for (const auto& key : order_) {
    const Row& r = rows_[key];
    wc = std::max(wc, r.code.size());
    ws = std::max(ws, r.statement.size());
  }
  std::fprintf(out_, "run-time diagnostics: %lld in %zu statement(s)\n", static_cast<long long>(total_),
               order_.size());
  std::fprintf(out_, "  %-*s  %-*s  %10s  %10s  %10s\n", static_cast<int>(wc), "code", static_cast<int>(ws),
               "statement", "count", "first row", "last row");
  for (const auto& key : order_) {
    const Row& r = rows_[key];
    std::fprintf(out_, "  %-*s  %-*s  %10lld  %10lld  %10lld\n", static_cast<int>(wc), r.code.c_str(),
                 static_cast<int>(ws), r.statement.c_str(), static_cast<long long>(r.count), r.first, r.last);
  }
  if (dropped_ > 0)
    std::fprintf(out_, "  (%lld more occurred while too many were waiting to be shown; not counted above)\n",
                 static_cast<long long>(dropped_));
}

}  // namespace tervin::cli
