// Replay of plant history: rows of recorded input values (CSV with a header,
// or JSON lines) go through a compiled plant one scan per row, and one row of
// results comes out per input row. The engine works on any byte source and
// sink in bounded memory; the `tervin replay` command is a thin layer over it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "replay_io.h"
#include "tervin_plant.h"

namespace tervin::replay {

enum class Format { Csv, Jsonl };
enum class OnError { Stop, Skip };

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
  int blockRows = 256; // rows calculated per tervin_batch call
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
  Interrupted         // stop() returned non-zero
};

struct Summary {
  End end = End::Done;
  long long rows = 0;     // result rows written
  long long skipped = 0;  // input rows reported and skipped (OnError::Skip)
};

// Replays the input through the compiled plant p, writing the results to
// out. Every row written is whole; a replay that ends early leaves the rows
// before its end in out. Faults are reported on settings.messages as
// "input:line:column: error: text".
Summary replayHistory(tervin_plant* p, Source& in, Sink& out, const Settings& settings);

}  // namespace tervin::replay
