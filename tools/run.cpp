// The run and compile subcommands: calculating a plant compiled in memory (or
// following the compiled images another process hands over), and compiling a
// plant for such a follower.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "common.h"
#include "points.h"
#include "runtime.h"

namespace tervin::cli {

namespace {

// Registers the run and compile subcommands with CLI11 and carries them out from the parsed
// options. The add functions bind each option to shared storage and attach checks, so that text
// runPlant could not parse is refused before its callback starts. runPlant then keeps a fixed
// order: compile, load a snapshot, apply settings, choose points, calculate and print, and at the
// end judge --strict and save. Later steps work on the plant instance and on the values earlier
// ones left in it. The outcome is an exit status, which the callback stores in the caller's
// exitStatus.
struct RunOptions {
  std::string dir = ".";
  int cycles = 1;
  std::string tasks;
  std::vector<std::string> show;  // each --show given, every one a comma list
  std::string format = "table";
  std::string load, dump;
  bool follow = false;
  double interval = 1.0;
  std::vector<std::string> sets;
  bool quiet = false;
  bool strict = false;
};

// An empty result means an unknown name. The check on --format refuses those, which lets runPlant
// dereference the result without a test. The comparison is case-sensitive, so "CSV" is refused.
std::optional<Format> parseFormat(const std::string& s) {
  if (s == "table") return Format::Table;
  if (s == "csv") return Format::Csv;
  if (s == "json") return Format::Json;
  return std::nullopt;
}

// A null message is turned into an empty string first, because a string must not be built from a
// null pointer; errorText still has the status to go by.
std::string lastError(const tervin_plant* p, int status) {
  const char* last = tervin_last_error(p);
  return errorText(last != nullptr ? last : "", status);
}

// Resolves --show tags, or picks the points worth showing.
bool choosePoints(const tervin_plant* p, const std::vector<std::string>& show,
                  std::vector<int>& points) {
  points.clear();
  // Without --show the choice depends on the plant as it is now, which is why runPlant asks again
  // after a reload.
  if (show.empty()) {
    points = interestingPoints(p);
    return true;
  }
  return resolveTags(p, show, "", points);
}

// Flushes after each table, so that a reader on a pipe gets a cycle when it is done and not when a
// buffer fills up. False means that the write or the flush failed. cycle is 0 for a one-off run
// and counts from 1 with --follow.
bool printPoints(const tervin_plant* p, Format format, const std::vector<int>& points, int cycle) {
  std::vector<Row> rows;
  rows.reserve(points.size());
  for (int point : points) rows.push_back(makeRow(p, point));
  return writeOut(formatRows(format, rows, cycle)) && flushOut();
}

// Sleeps, waking early for an interrupt signal.
void sleepInterval(double seconds) {
  // The steady clock keeps the pause right when the wall clock is changed. Sleeping in slices of
  // 20 ms bounds the wait after a signal: even an interval of 86400 s ends about 20 ms later. With
  // 0 s the loop is not entered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (interruptSignal() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Calculates the tasks once: kExitOk, or the exit status after saying why.
// The run-time diagnostics of the calculation just done: the first
// occurrence of each on standard error.
void reportRuntime(tervin_plant* p, const std::string& dir, RuntimeReport& report) {
  // Taking the occurrences empties the plant's list, so one that was counted in this cycle is not
  // counted again in the next. The report outlives the cycles and therefore knows which statements
  // it has already printed.
  int64_t dropped = 0;
  for (const Occurrence& o : takeOccurrences(p, dir, &dropped)) report.seen(o);
  report.dropped(dropped);
}

int calculateOnce(tervin_plant* p, const std::vector<int>& tasks, const std::string& dir, RuntimeReport& report) {
  const int status = tervin_calculate_tasks(p, tasks.data(), static_cast<int>(tasks.size()));
  // Taken before anything else clears the last error.
  const std::string detail = status == TERVIN_OK ? std::string() : lastError(p, status);
  // Done for a failed or interrupted calculation too, so that the diagnostics leading up to the
  // stop appear before the final message.
  reportRuntime(p, dir, report);
  if (status == TERVIN_OK) return kExitOk;
  if (status == TERVIN_INTERRUPTED) {
    complain(detail);
    // With a signal noted, the exit status tells which one it was; an interruption without a
    // signal counts as an ordinary failure.
    return interruptSignal() ? interruptedExit() : kExitFailure;
  }
  complain("calculating: " + detail);
  return kExitFailure;
}

// One cycle's reload of the image a compile handed over; false when a raised
// flag could not be honoured (the tables stay as they were).
bool followReload(tervin_plant* p, int cycle) {
  const int status = tervin_reload(p);
  // Passes without a message, since --follow asks this every cycle.
  if (status == TERVIN_NO_RELOAD) return false;
  if (status == TERVIN_OK) {
    complain("cycle " + std::to_string(cycle) + ": reloaded the compiled image");
    return true;
  }
  // A failed reload does not end the run: the caller goes on calculating with the tables it has.
  // True is kept for a reload that took place, because the caller chooses its points anew on it.
  complain("cycle " + std::to_string(cycle) + ": " + lastError(p, status) + "; tables unchanged");
  return false;
}

// The options must have passed the checks set in addRunCommand, as the optionals of the format,
// task list and settings are dereferenced untested. cyclesGiven tells an explicit --cycles 1 from
// the default of 1, which matters with --follow: the first stops after one cycle, the second runs
// on.
int runPlant(const RunOptions& o, bool cyclesGiven) {
  installInterruptHandlers();
  const Format format = *parseFormat(o.format);
  const std::vector<int> tasks = o.tasks.empty() ? std::vector<int>{1, 2, 3, 4, 5, 6, 7}
                                                 : *parseTaskList(o.tasks);
  std::vector<std::string> show;
  // Flattens the lists in the order given: --show A,B --show C becomes A, B, C.
  for (const std::string& list : o.show)
    for (std::string& tag : splitCommas(list)) show.push_back(std::move(tag));
  std::vector<Setting> sets;
  for (const std::string& s : o.sets) sets.push_back(*parseSetting(s));

  // A one-off run and a follower alike compile into their own memory: the
  // image and the reload flag belong to `tervin compile` and the followers.
  Plant plant;
  const Compiled compiled = openAndCompile(plant, o.dir, TERVIN_COMPILE_IN_MEMORY, o.quiet);
  if (compiled.exit != kExitOk) return compiled.exit;
  tervin_plant* p = plant.get();
  // The run-time diagnostics say what the steam library's range messages
  // would, and where.
  tervin_set_range_messages(p, 0);
  RuntimeReport report(stderr);

  // The snapshot goes in before the settings, so a --set wins over the value loaded for the same
  // point. In the other order the snapshot could overwrite it.
  if (!o.load.empty()) {
    const int status = tervin_snapshot_load(p, callerPath(o.load).c_str());
    if (status != TERVIN_OK) {
      complain("--load: " + lastError(p, status));
      return kExitFailure;
    }
  }
  if (!applySettings(p, sets)) return kExitFailure;
  std::vector<int> points;
  // Done before any calculation, so a tag that cannot be resolved ends the run without
  // calculating.
  if (!choosePoints(p, show, points)) return kExitFailure;

  int exit = kExitOk;
  if (!o.follow) {
    // Calculates all cycles and prints once: --cycles 3 gives three calculations and one table.
    // --cycles 0 calculates nothing and prints the points as loaded and set. The first failure
    // ends the loop and suppresses the table.
    for (int c = 0; c < o.cycles && exit == kExitOk; ++c) exit = calculateOnce(p, tasks, o.dir, report);
    if (exit == kExitOk && !printPoints(p, format, points, 0)) exit = kExitFailure;
  } else {
    // Here each cycle prints its own table. Without --cycles the count puts no bound on the loop,
    // and it ends on a signal or a failure; with --cycles 0 it does not start.
    for (int cycle = 1; (!cyclesGiven || cycle <= o.cycles) && exit == kExitOk; ++cycle) {
      // A signal that cut the sleep short is noticed here, before another calculation begins and
      // after the previous cycle has been printed.
      if (interruptSignal() != 0) {
        exit = interruptedExit();
        break;
      }
      // The reload comes before the calculation, so this cycle already uses the new tables.
      // followReload must stay the first operand: with show.empty() in front, a run with --show
      // would not reload at all. Points named by --show keep the numbers resolved at the start.
      if (followReload(p, cycle) && show.empty()) points = interestingPoints(p);
      exit = calculateOnce(p, tasks, o.dir, report);
      if (exit != kExitOk) break;
      if (!printPoints(p, format, points, cycle)) exit = kExitFailure;
      // No pause follows the last cycle: --cycles 3 sleeps twice.
      if (!cyclesGiven || cycle < o.cycles) sleepInterval(o.interval);
    }
  }
  // Turns success into failure but leaves the status of an interrupted run alone. The total counts
  // repeated occurrences too, not just the ones printed.
  if (o.strict && exit == kExitOk && report.total() > 0) {
    complain(std::to_string(report.total()) + " run-time diagnostic(s) (--strict)");
    exit = kExitFailure;
  }
  // An interrupted run still saves its values, while a failed one does not, and that includes a
  // failure by --strict just above. A save that fails replaces even an interrupt status.
  if (!o.dump.empty() && exit != kExitFailure) {
    const int status = tervin_snapshot_save(p, callerPath(o.dump).c_str());
    if (status != TERVIN_OK) {
      complain("--dump: " + lastError(p, status));
      exit = kExitFailure;
    }
  }
  return exit;
}

int compilePlant(const std::string& dir, bool quiet) {
  Plant plant;
  const Compiled compiled = openAndCompile(plant, dir, TERVIN_COMPILE_HANDOVER, quiet);
  if (compiled.exit != kExitOk) return compiled.exit;
  // When the compile supplied a text of its own, it is shown in place of the fixed wording below.
  const std::string& detail = compiled.detail;
  switch (compiled.status) {
    case TERVIN_IMAGE_WRITTEN:
      return writeOut("image: " + (detail.empty() ? "written, reload flag set" : detail) + "\n") &&
                     flushOut()
                 ? kExitOk
                 : kExitFailure;
    // A pending reload is a failure although the plant compiled, so that a script can tell that
    // the follower has not been given this image.
    case TERVIN_RELOAD_PENDING:
      complain(detail.empty() ? "image not written: the reload flag is still raised (the "
                                "previous image has not been loaded yet)"
                              : detail);
      return kExitFailure;
    default:
      // The instance API tells a handover only when it took place.
      return writeOut("image: none written (the source list names no reload flag and image "
                      "file, slots 169 and 170, or no task compiled any instruction)\n") &&
                     flushOut()
                 ? kExitOk
                 : kExitFailure;
  }
}

}  // namespace

void addRunCommand(CLI::App& app, int& exitStatus) {
  // CLI11 keeps references to these fields and fills them during parsing, after this function has
  // returned. The callback's copy of the shared pointer keeps them alive until then.
  auto o = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand(
      "run", "compile the plant in memory, calculate its tasks and print its points");
  run->footer(
      "Prints the named points and every point a formula writes. Without\n"
      "--follow, run never touches the handover: it writes no compiled image and\n"
      "never reads or clears the reload flag, so a follower or a plant host still\n"
      "gets the image of the last 'tervin compile'. With --follow it reloads the\n"
      "tables from each image that 'tervin compile' hands over, and runs until\n"
      "--cycles are done or it is interrupted (SIGINT, SIGTERM: exit status 130,\n"
      "143, the cycles before printed).\n"
      "\n"
      "\n"
      "Whatever fails while the tasks run (a division by zero, a steam input\n"
      "outside the table, a curve that does not exist, ...) is printed on standard\n"
      "error the first time each statement meets it, as\n"
      "  boiler.frm:12:9: runtime-error: division by zero: T is 0.0; R1 keeps 5.0 [division-by-zero]\n"
      "\n"
      "Exit status: 0 success (also with run-time diagnostics, unless --strict),\n"
      "1 the plant could not be compiled or calculated, a run-time diagnostic\n"
      "under --strict, a snapshot not read or written, or the output not\n"
      "written; 2 wrong usage.");
  run->add_option("DIR", o->dir, "plant directory (default: the current directory)")->type_name("");
  // Kept so that the callback can ask whether the option was given, which the value alone does not
  // show.
  CLI::Option* cycles =
      run->add_option("--cycles", o->cycles,
                      "calculate the tasks N times (default 1; with --follow stop after N "
                      "cycles instead of running until interrupted)")
          ->type_name("N")
          ->check(validator(
              [](const std::string& v) {
                const auto n = wholeNumber<int>(v);
                // The upper bound stays below the largest 32-bit int, 2147483647, so the cycle
                // counter cannot overflow while counting up to it.
                return n && *n >= 0 && *n <= 999999999;
              },
              "needs a whole number of 0 or more"));
  run->add_option("--tasks", o->tasks, "tasks to calculate, in order, e.g. 1,3-5 (default 1-7)")
      ->type_name("LIST")
      ->check(taskListCheck());
  // One value per --show, so that in "--show MSPRES plant" the word plant is left for DIR. TakeAll
  // keeps the values of repeated options.
  run->add_option("--show", o->show, "print only these points, e.g. MSPRES,GENMW (repeatable)")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("TAGS")
      ->check(tagListCheck());
  run->add_option("--format", o->format, "table (default), csv or json")
      ->type_name("FMT")
      ->check(validator([](const std::string& v) { return parseFormat(v).has_value(); },
                        "must be table, csv or json"));
  run->add_option("--set", o->sets,
                  "set a point after compiling and before calculating, quality word 0 unless "
                  "given (repeatable)")
      ->type_name("TAG=VALUE[:QUALITY]")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(validator([](const std::string& v) { return parseSetting(v).has_value(); },
                        "needs TAG=VALUE or TAG=VALUE:QUALITY"));
  // An empty name is refused because runPlant takes an empty string to mean that the option was
  // not given.
  run->add_option("--load", o->load, "load a value snapshot after compiling")
      ->type_name("FILE")
      ->check(validator([](const std::string& v) { return !v.empty(); }, "needs a file name"));
  run->add_option("--dump", o->dump, "write a value snapshot after the last cycle")
      ->type_name("FILE")
      ->check(validator([](const std::string& v) { return !v.empty(); }, "needs a file name"));
  run->add_flag("--follow", o->follow,
                "keep calculating, printing the points every cycle and reloading the tables "
                "whenever 'tervin compile' hands over a new compiled image");
  run->add_option("--interval", o->interval, "seconds between cycles with --follow (default 1)")
      ->type_name("S")
      ->check(validator(
          [](const std::string& v) {
            double d = 0.0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            // The number must use up the whole text: "1.5" passes, while "1s" stops at the s and
            // is refused. The range test also refuses infinity and NaN, since a comparison with
            // NaN is false.
            return !v.empty() && ec == std::errc() && end == v.data() + v.size() && d >= 0.0 &&
                   d <= 86400.0;
          },
          "needs seconds (0 to 86400)"));
  run->add_flag("-q,--quiet", o->quiet, "print errors of the plant but not its warnings");
  run->add_flag("--strict", o->strict, "exit with status 1 when anything failed at run time");
  run->callback([o, cycles, &exitStatus] { exitStatus = runPlant(*o, cycles->count() > 0); });
}

void addCompileCommand(CLI::App& app, int& exitStatus) {
  // Shared for the same reason as the options of run: parsing writes to them and the callback
  // reads them after this function has returned.
  auto dir = std::make_shared<std::string>(".");
  auto quiet = std::make_shared<bool>(false);
  CLI::App* compile = app.add_subcommand(
      "compile", "compile the plant and hand its compiled image over to a follower");
  compile->footer(
      "Writes the compiled image and raises the reload flag (slots 170 and 169 of\n"
      "the source list) for a 'tervin run --follow' or a plant host to pick up.\n"
      "\n"
      "Exit status: 0 compiled (and handed over when the source list names the\n"
      "image and flag), 1 errors in the plant, the previous image not yet loaded\n"
      "(the reload flag still raised) or the image or flag not written; 2 wrong\n"
      "usage.");
  compile->add_option("DIR", *dir, "plant directory (default: the current directory)")->type_name("");
  compile->add_flag("-q,--quiet", *quiet, "print errors of the plant but not its warnings");
  compile->callback([dir, quiet, &exitStatus] { exitStatus = compilePlant(*dir, *quiet); });
}

}  // namespace tervin::cli
