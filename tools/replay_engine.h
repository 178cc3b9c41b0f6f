// Replay of plant history: rows of recorded input values (CSV with a header,
// or JSON lines) go through a compiled plant one scan per row, and one row of
// results comes out per input row. The engine works on any byte source and
// sink in bounded memory; the `tervin replay` command is a thin layer over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "replay_io.h"
#include "runtime.h"
#include "tervin_plant.h"

namespace tervin::replay {

enum class Format { Csv, Jsonl };
enum class OnError { Stop, Skip };
// A value cell holding text that is no number (what historians write for a
// lost value: "Bad", "I/O Timeout", "Shutdown"): a fault of the row (Error),
// a gap (Gap: as an empty cell), or the point's last value with quality
// word TERVIN_GAP_QUALITY (Bad). With words, only those words (any case)
// are taken so; other text stays a fault.
enum class BadText { Error, Gap, Bad };

// Companion column of a tag's quality word: "TAG.quality". It is longer than
// any tag can be (tags have at most 12 characters and no dot is needed), so
// it never names a point itself.
inline constexpr const char* kQualitySuffix = ".quality";
// Column of a result's combined standard uncertainty (--uncertainty): "TAG.u".
inline constexpr const char* kUncertaintySuffix = ".u";

struct Settings {
  Format format = Format::Csv;
  OnError onError = OnError::Stop;
  int gaps = TERVIN_GAPS_HOLD;               // or TERVIN_GAPS_BAD
  std::vector<int> tasks = {1, 2, 3, 4, 5, 6, 7};
  std::vector<int> show;                     // points written out; empty: every point a formula writes
  std::string inputName = "<stdin>";         // as diagnostics name the input
  uint64_t inputSize = 0;                    // bytes, for the progress line; 0 unknown
  std::FILE* messages = stderr;              // diagnostics and the progress line
  bool progress = false;                     // a refreshed progress line on messages
  int (*stop)() = nullptr;                   // returns non-zero (a signal): end between rows
  int blockRows = 1024;  // rows calculated per tervin_batch call

  // The history's dialect (CSV): given, or (unset) detected from the header
  // and the first rows and then said once on messages.
  std::optional<char> delimiter, decimal;
  bool allowMissing = false;    // inputs the formulas read and the history lacks hold their values
  bool ignoreUnknown = false;   // a column naming no point is ignored (a warning), not a fault
  BadText badText = BadText::Error;
  std::vector<std::string> badWords;  // with badText Gap or Bad: only these words
  std::string timeFormat;       // strptime format of the time field; empty: the built-in forms
  bool strict = false;          // rows back in time or repeating a timestamp are faults
  bool quiet = false;           // no notes (the detected dialect) and no warnings of order
  std::string outputName = "standard output";  // as the message of a failed write names it
  // Run-time diagnostics of the rows (null: left in the plant); plantDir
  // for the paths they show.
  cli::RuntimeReport* runtime = nullptr;
  std::string plantDir = ".";
  // Also write TAG.u after TAG.quality: the combined standard uncertainty of
  // the point from the plant's instrument table (tervin_batch_uncertainty).
  bool uncertainty = false;
};

enum class End {
  Done,               // the whole input was replayed (rows may have been skipped)
  BadInput,           // a fault in the input (reported) ended the replay
  ReadFailed,         // the input could not be read (reported)
  WriteFailed,        // the results could not be written (reported)
  CalculationFailed,  // the plant returned a status other than OK (reported)
  Interrupted,        // stop() returned non-zero
  OutOfMemory,        // memory ran out (reported)
  ReaderClosed        // the reader of the results went away (a closed pipe): not reported
};

struct Summary {
  End end = End::Done;
  long long rows = 0;     // result rows written
  long long skipped = 0;  // input rows reported and skipped (OnError::Skip)
  long long gaps = 0;     // value cells taken as gaps or lost values
  long long backwards = 0, repeated = 0;  // rows whose time went back or repeated the one before
  std::string firstTime, lastTime;        // time fields of the first and last rows replayed
  std::optional<double> span;             // seconds from first to last, when both are timestamps
  double seconds = 0;                     // wall time of the replay
};

// One line: rows, skipped, gaps, time span, rows per second.
std::string summaryLine(const Summary& sum);

// Replays the input through the compiled plant p, writing the results to
// out. Every row written is whole; a replay that ends early leaves the rows
// before its end in out. Faults are reported on settings.messages as
// "input:line:column: error: text".
Summary replayHistory(tervin_plant* p, Source& in, Sink& out, const Settings& settings);

}  // namespace tervin::replay
