// What every subcommand of the tervin command shares: opening and compiling a
// plant through the instance API with its diagnostics printed in one form,
// the signals that interrupt the plant being calculated, and standard output
// written with every failure noticed.
#pragma once

#include <CLI/CLI.hpp>

#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervin_plant.h"

namespace tervin::cli {

// Exit statuses of the command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Closes a plant, first withdrawing it from the interrupt signals.
void closePlant(tervin_plant* p);
struct PlantCloser {
  void operator()(tervin_plant* p) const { closePlant(p); }
};
using Plant = std::unique_ptr<tervin_plant, PlantCloser>;

// The path of a file of the plant as the user sees it: the source list names
// it relative to the plant directory dir; the result is relative to where the
// command was started when that is shorter, lexically normal.
std::string displayPath(const std::string& dir, const std::string& file);

// One diagnostic in the compiler form "file:line:col: severity: text [code]",
// its file shown by displayPath.
std::string diagnosticLine(const tervin_plant* p, const std::string& dir, int i);

// Calls f(i, record) for each diagnostic of the last compile, in order:
// errors, and warnings and notes unless quiet. f returns false to stop.
void forEachDiagnostic(const tervin_plant* p, bool quiet,
                       const std::function<bool(int, const tervin_diagnostic&)>& f);

// Prints the diagnostics of the last compile on standard error: errors, and
// warnings and notes unless quiet.
void printDiagnostics(const tervin_plant* p, const std::string& dir, bool quiet);

// The text of a failed call: its last-error text detail, or the status's own
// text when there is none. (Take detail right after the call: later calls
// clear the last error.)
std::string errorText(const std::string& detail, int status);

// Opens the plant in dir with its console on standard error and makes it the
// plant that SIGINT and SIGTERM interrupt. Null after one line on standard
// error when it cannot be opened.
Plant openPlant(const std::string& dir);

struct Compiled {
  int exit = kExitOk;        // kExitOk, or kExitFailure after the reason was printed
  int status = TERVIN_OK;    // what tervin_compile_mode returned
  std::string detail;        // its last-error text, taken before any later call clears it
};

// Opens dir (unless plant is already open) and compiles it in mode
// (TERVIN_COMPILE_*), then prints the diagnostics. A compile that found errors,
// could not read the source list, was stopped or could not write a file is a
// failure; TERVIN_IMAGE_WRITTEN and TERVIN_RELOAD_PENDING are left to the
// caller (status) with exit kExitOk.
Compiled openAndCompile(Plant& plant, const std::string& dir, int mode, bool quiet);

// SIGINT and SIGTERM: the first one asks the current plant to stop at its
// next backward jump (tervin_interrupt) and is remembered; a second one of
// either ends the process at once.
void installInterruptHandlers();
void setInterruptedPlant(tervin_plant* p);
// The signal that arrived (SIGINT, SIGTERM), 0 when none did.
int interruptSignal();
// 128 + the signal: the exit status of an interrupted command.
int interruptedExit();

// Standard output with every write checked: false after one message on
// standard error ("tervin: cannot write to standard output: ...") when the
// text could not be written; later writes are not attempted.
bool writeOut(std::string_view text);
// Flushes standard output; false (with the message) when that failed.
bool flushOut();
// True when no write to standard output has failed.
bool outputOk();

// One line "tervin: message" on standard error.
void complain(const std::string& message);

// ---- option values shared by the subcommands ----

// The parts of s between commas ("" gives one empty part).
std::vector<std::string> splitCommas(const std::string& s);

// The whole text as a number of type T; nullopt when malformed or out of range.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A task list such as 1,3-5 (tasks 1..7, each range ascending).
std::optional<std::vector<int>> parseTaskList(const std::string& text);

// A check of an option's value: ok, or the message "what, not 'value'".
CLI::Validator validator(std::function<bool(const std::string&)> ok, std::string what);
// One of words ("must be a or b, not 'value'").
CLI::Validator oneOf(std::vector<std::string> words);
// --tasks (a task list) and --show (tags, none of them empty).
CLI::Validator taskListCheck();
CLI::Validator tagListCheck();

// A --set request: the point's tag, its value and quality word.
struct Setting {
  std::string tag;
  double value = 0.0;
  int16_t quality = 0;
};
// TAG=VALUE or TAG=VALUE:QUALITY; the value a finite number, the quality a
// 16-bit quality word.
std::optional<Setting> parseSetting(const std::string& text);
// Sets the points of the requests in order; false after one line naming the
// first that failed.
bool applySettings(tervin_plant* p, const std::vector<Setting>& sets);

// A file named on the command line is taken relative to where the command
// was started, not to the plant directory.
std::string callerPath(const std::string& path);

// The points of tags, in order; false after one line naming (after what) the
// first tag no point has.
bool resolveTags(const tervin_plant* p, const std::vector<std::string>& tags, const std::string& what,
                 std::vector<int>& points);

}  // namespace tervin::cli
