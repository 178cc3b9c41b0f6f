// Run-time diagnostics as the command shows them: taken from the plant after
// each calculation (the plant then forgets them, so that a long replay keeps
// none), the first occurrence of each printed on standard error in the
// compiler form, every occurrence optionally written as a JSON line, and a
// summary table at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tervin_plant.h"

namespace tervin::cli {

// One occurrence, as taken from the plant.
struct Occurrence {
  std::string line;  // "file:line:col: runtime-error: text [code]", the file as the user sees it
  std::string file;  // shown as the user sees it
  int fileLine = 0, column = 0, severity = 0, task = 0, instruction = 0;
  std::string code, text, hint, symbol;
  double a = 0.0, b = 0.0;
  int64_t scan = 0;
};

// Takes the occurrences the plant holds (dir: the plant directory, for the
// shown paths) and clears them in the plant. *dropped receives the count of
// those it held no more room for.
std::vector<Occurrence> takeOccurrences(tervin_plant* p, const std::string& dir, int64_t* dropped = nullptr);

// What changed in the plant's summary since the last take: a row that is new
// (with its first occurrence) or counted again. Cheap however many times a
// statement failed: one entry per summary row.
struct SummaryUpdate {
  bool added = false;
  int task = 0, instruction = 0;
  std::string code;
  int64_t count = 0, firstScan = 0, lastScan = 0;
  Occurrence first;  // when added: the first occurrence
};

// Follows the plant's summary rows from one take to the next.
class SummaryCursor {
 public:
  // The rows added or counted since the last take; clears the plant's
  // occurrences (the summary keeps counting).
  std::vector<SummaryUpdate> take(tervin_plant* p, const std::string& dir);

 private:
  std::vector<int64_t> counts_;
};

class RuntimeReport {
 public:
  // out: where first occurrences and the summary go; jsonl: every
  // occurrence (may be null).
  explicit RuntimeReport(std::FILE* out, std::FILE* jsonl = nullptr) : out_(out), jsonl_(jsonl) {}

  // One occurrence; where (may be empty) says where it happened, e.g.
  // "history.csv:12, time 2026-01-01 00:00"; line and time are the input's.
  void seen(const Occurrence& o, const std::string& where = {}, long long inputLine = 0,
            const std::string& time = {});
  void dropped(int64_t n) { dropped_ += n; }
  // A summary row changed: lastLine is the input line of its last scan
  // (firstWhere, firstLine, firstTime those of its first, when it is new).
  void update(const SummaryUpdate& u, long long lastLine, const std::string& firstWhere = {},
              long long firstLine = 0);
  // True when every occurrence is wanted (JSON lines), not the summary only.
  bool everyOccurrence() const { return jsonl_ != nullptr; }

  int64_t total() const { return total_; }
  bool jsonFailed() const { return jsonFailed_; }
  // The table: code, statement, count, first and last row.
  void summary();

 private:
  struct Row {
    std::string code, statement;
    int64_t count = 0;
    long long first = 0, last = 0;
  };
  std::FILE* out_;
  std::FILE* jsonl_;
  std::map<std::tuple<int, int, std::string>, Row> rows_;
  std::vector<std::tuple<int, int, std::string>> order_;
  int64_t total_ = 0, dropped_ = 0;
  bool jsonFailed_ = false;
};

}  // namespace tervin::cli
