// The replay subcommand: recalculating a history of scans through the plant.
// The options, the files and the exit status; the rows themselves are the
// replay engine's (replay_engine.h).
#include "replay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common.h"
#include "replay_engine.h"

namespace tervin::cli {

namespace {

// Carries one replay from the command line to an exit status. addReplayCommand binds the options
// to a shared ReplayOptions, and its callback hands them to replayPlant, which translates them
// into the engine's Settings, opens the files, compiles the plant and lets replayHistory do the
// rows. The order of the steps matters: conflicting options and an unreadable history are found
// before the compile, and an existing results file is emptied only after the plant has compiled
// and the shown tags have resolved. What the engine returns then decides the summary line and the
// exit status.
struct ReplayOptions {
  std::string dir;
  std::string input = "-";
  std::string output = "-";
  std::string tasks;
  std::vector<std::string> show;  // each --show given, every one a comma list
  std::string gaps = "hold";
  std::string onError = "stop";
  std::string format = "csv";
  std::string diagnostics;
  std::string delimiter, decimal, badText, timeFormat;
  bool allowMissing = false, ignoreUnknown = false, strict = false;
  bool quiet = false;
  bool uncertainty = false;
};

// --delimiter: "," ";" or a tab ("tab" or "\t" as typed on a command line).
char delimiterOf(const std::string& v) { return v == "tab" || v == "\\t" || v == "\t" ? '\t' : v[0]; }

// Opens the history, retrying an open that a signal other than ours cut
// short (a FIFO waits in open() for its writer). -1 with errno set.
int openInput(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // After one of our own signals the -1 goes back with errno still EINTR, which is how
    // replayPlant tells an interrupted wait from a file it cannot open.
    if (fd >= 0 || errno != EINTR || interruptSignal() != 0) return fd;
  }
}

// A file descriptor closed at the end of its scope (never 0, 1 or 2).
struct Fd {
  // -1 stands for no descriptor; the destructor's test passes over it as it does over the standard
  // streams.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd > STDERR_FILENO) ::close(fd);
  }
};

// Device and inode together identify a file, so a link or another spelling of the path is
// recognised where comparing names would miss it.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs one replay and returns the exit status. Early returns are frequent, so the descriptors and
// the diagnostics stream belong to objects whose destructors close them.
int replayPlant(const ReplayOptions& o) {
  installInterruptHandlers();
  replay::Settings settings;
  settings.format = o.format == "jsonl" ? replay::Format::Jsonl : replay::Format::Csv;
  settings.onError = o.onError == "skip" ? replay::OnError::Skip : replay::OnError::Stop;
  settings.gaps = o.gaps == "bad" ? TERVIN_GAPS_BAD : TERVIN_GAPS_HOLD;
  // The dereference relies on taskListCheck having refused a malformed list during parsing;
  // options filled in by another route would need the same check first.
  if (!o.tasks.empty()) settings.tasks = *parseTaskList(o.tasks);
  settings.stop = interruptSignal;
  if (!o.delimiter.empty()) settings.delimiter = delimiterOf(o.delimiter);
  if (!o.decimal.empty()) settings.decimal = o.decimal[0];
  // Only the comma is allowed for both options. With both set to it, 1,5 could be one number or
  // two fields.
  if (settings.delimiter && settings.decimal && *settings.delimiter == *settings.decimal) {
    complain("--delimiter and --decimal cannot both be '" + o.decimal + "'");
    return kExitUsage;
  }
  settings.allowMissing = o.allowMissing;
  settings.ignoreUnknown = o.ignoreUnknown;
  settings.strict = o.strict;
  settings.quiet = o.quiet;
  settings.timeFormat = o.timeFormat;
  if (!o.badText.empty()) {
    // Only the exact words gap and bad choose a mode alone. Other text selects Bad together with a
    // word list: "Bad,I/O Timeout" stores "bad" and "i/o timeout", and even a lone "Bad" with a
    // capital is a list of one word.
    settings.badText = o.badText == "gap" ? replay::BadText::Gap : replay::BadText::Bad;
    if (o.badText != "gap" && o.badText != "bad") {
      // A list of the words historians write for a lost value, taken in any case.
      for (std::string word : splitCommas(o.badText)) {
        // Folds A to Z only, whatever the locale, so the bytes of UTF-8 letters pass through
        // unchanged.
        for (char& c : word)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        settings.badWords.push_back(word);
      }
    }
  }
  // A closed pipe is seen as EPIPE by the write (the reader's choice: the
  // replay then ends quietly), and a file size limit as EFBIG (a failure
  // named with the file), instead of signals ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);

  // The input first, so that a misspelt file costs no compile.
  Fd in(STDIN_FILENO);
  settings.inputName = "<stdin>";
  if (o.input != "-") {
    in.fd = openInput(o.input);
    // openInput retries every other EINTR, so this one means that a signal of ours arrived.
    if (in.fd < 0 && errno == EINTR) {
      complain("interrupted while waiting for a writer of the history '" + o.input + "'");
      return interruptedExit();
    }
    if (in.fd < 0) {
      complain("cannot read the history '" + o.input + "': " + std::strerror(errno));
      return kExitFailure;
    }
    settings.inputName = o.input;
  }
  // Used twice: for the size of the input here, and for the check below that the output is another
  // file. Asking the descriptor rather than the path covers standard input redirected from a file
  // too. If fstat fails the zeroed mode is no regular file, and both uses are passed over.
  struct stat inStat {};
  if (::fstat(in.fd, &inStat) == 0 && S_ISREG(inStat.st_mode))
    settings.inputSize = static_cast<uint64_t>(inStat.st_size);

  Plant plant;
  const Compiled compiled = openAndCompile(plant, o.dir, TERVIN_COMPILE_IN_MEMORY, o.quiet);
  if (compiled.exit != kExitOk) return compiled.exit;
  tervin_plant* p = plant.get();
  // The listing keeps what the compile wrote; the scans of a long history
  // would add the calculate driver's trace lines to it row after row.
  if (tervin_close_listing(p) != TERVIN_OK) {
    complain("cannot close the listing: " + errorText(tervin_last_error(p), TERVIN_INTERNAL));
    return kExitFailure;
  }

  if (o.uncertainty) {
    // Marks where the new diagnostics begin: with 4 before the load and 6 after it, only indexes 4
    // and 5 are printed.
    const int before = tervin_diagnostic_count(p);
    const int loaded = tervin_instruments_load(p, nullptr);
    // Copied at once, since the loop below makes further calls on the plant before the text is
    // used.
    const std::string why = tervin_last_error(p);
    for (int i = before; i < tervin_diagnostic_count(p); ++i)
      std::fprintf(stderr, "%s\n", diagnosticLine(p, o.dir, i).c_str());
    if (loaded != TERVIN_OK) {
      // For TERVIN_ERRORS the diagnostic lines just printed are the message; other failures still
      // need one.
      if (loaded != TERVIN_ERRORS) complain("--uncertainty: " + errorText(why, loaded));
      return kExitFailure;
    }
    settings.uncertainty = true;
  }

  if (!o.show.empty()) {
    std::vector<int> points;
    std::vector<std::string> tags;
    for (const std::string& list : o.show)
      for (std::string& tag : splitCommas(list)) tags.push_back(std::move(tag));
    if (!resolveTags(p, tags, "--show: ", points)) return kExitFailure;
    // Repeats are dropped by point number and the first place is kept, so EFFB,HRGROSS,EFFB gives
    // two columns in that order, also when the repeat comes from another --show.
    for (int point : points)
      if (std::find(settings.show.begin(), settings.show.end(), point) == settings.show.end())
        settings.show.push_back(point);
  }

  Fd out(STDOUT_FILENO);
  settings.outputName = "standard output";
  if (o.output != "-") {
    settings.outputName = "'" + o.output + "'";
    struct stat outStat {};
    // Must come before the open below, whose O_TRUNC would empty the history before a row is read.
    // A terminal or pipe may be both input and output, hence the test for a regular file.
    if (::stat(o.output.c_str(), &outStat) == 0 && S_ISREG(inStat.st_mode) &&
        sameFile(inStat, outStat)) {
      complain("the output '" + o.output + "' is the input: it would be overwritten");
      return kExitFailure;
    }
    out.fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) {
      complain("cannot write the results '" + o.output + "': " + std::strerror(errno));
      return kExitFailure;
    }
  }

  // Every run-time diagnostic as a JSON line, when asked for.
  std::FILE* jsonl = nullptr;
  // Holds a reference to jsonl, not a copy, so that setting jsonl to null after the explicit
  // fclose below keeps the destructor from closing the stream again.
  struct CloseJsonl {
    std::FILE*& f;
    ~CloseJsonl() {
      if (f != nullptr) std::fclose(f);
    }
  } closeJsonl{jsonl};
  if (!o.diagnostics.empty()) {
    jsonl = std::fopen(o.diagnostics.c_str(), "we");
    if (jsonl == nullptr) {
      complain("cannot write the diagnostics '" + o.diagnostics + "': " + std::strerror(errno));
      return kExitFailure;
    }
  }
  // The run-time diagnostics say what the steam library's range messages
  // would, and where.
  tervin_set_range_messages(p, 0);
  // Declared after closeJsonl and therefore destroyed before the stream it was given is closed. It
  // must outlive replayHistory, since settings keeps only its address.
  RuntimeReport runtime(stderr, jsonl);
  settings.runtime = &runtime;
  settings.plantDir = o.dir;

  // Progress is shown only on a terminal, so a redirected standard error does not collect it.
  settings.progress = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  replay::FdSource source(in.fd, interruptSignal);
  replay::FdSink sink(out.fd);
  const replay::Summary sum = replay::replayHistory(p, source, sink, settings);
  runtime.summary();
  if (jsonl != nullptr) {
    // The error state is read before fclose, after which the stream may no longer be used. The
    // result of fclose counts as well, because buffered lines may reach the disk only then.
    const bool failed = runtime.jsonFailed() || std::ferror(jsonl) != 0;
    const int closed = std::fclose(jsonl);
    jsonl = nullptr;
    if (failed || closed != 0) {
      complain("cannot write the diagnostics '" + o.diagnostics + "'" +
               (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
      return kExitFailure;
    }
  }

  // The summary, once rows were taken (not after a fault in the header).
  const bool wrote = sum.end != replay::End::ReaderClosed && sum.end != replay::End::WriteFailed &&
                     (sum.rows > 0 || sum.skipped > 0 || sum.end == replay::End::Done);
  // Skipped rows are reported even with --quiet.
  if (wrote && (!o.quiet || sum.skipped > 0)) complain(replay::summaryLine(sum));
  // Some file systems report a failed write only at close, so a replay that ended well can still
  // fail here. Setting fd to -1 on both paths keeps the destructor from closing the number again.
  if (out.fd > STDERR_FILENO && ::close(out.fd) != 0) {
    out.fd = -1;
    complain("cannot write the results '" + o.output + "': " + std::strerror(errno));
    return kExitFailure;
  }
  out.fd = -1;
  // Skipped rows do not change the status: a replay that reached Done returns 0 with or without
  // them.
  switch (sum.end) {
    case replay::End::Done:
    case replay::End::ReaderClosed:  // | head: the reader had what it wanted
      return kExitOk;
    case replay::End::Interrupted:
      complain("replay interrupted after " + std::to_string(sum.rows) + " rows");
      // The signal status needs a recorded signal; without one the interruption counts as a plain
      // failure.
      return interruptSignal() != 0 ? interruptedExit() : kExitFailure;
    default:
      return kExitFailure;
  }
}

}  // namespace

void addReplayCommand(CLI::App& app, int& exitStatus) {
  // The options store references to these fields and are filled after this function has returned;
  // the callback's copy of the pointer keeps the fields alive until then.
  auto o = std::make_shared<ReplayOptions>();
  CLI::App* replay = app.add_subcommand(
      "replay",
      "Recalculates a history of scans: compiles the plant in memory once, then for\n"
      "every row of the input sets the points its header names, calculates the\n"
      "tasks and writes one row of results: the row's time as written, then the\n"
      "value and quality word of each point shown. An input column TAG.quality\n"
      "carries the quality word of column TAG (0 when absent or empty); an empty\n"
      "value cell is a gap: the point keeps its value, and with --gaps bad its\n"
      "quality word becomes 100. Results are written in the same form, so they\n"
      "can be replayed in turn.");
  replay->add_option("DIR", o->dir, "plant directory")->required();
  replay->add_option("--input", o->input, "history to replay (default '-': standard input)")
      ->type_name("FILE");
  replay->add_option("--output", o->output, "results (default '-': standard output)")
      ->type_name("FILE");
  replay->add_option("--tasks", o->tasks, "tasks to calculate per row, in order, e.g. 1,3-5 "
                                          "(default 1-7)")
      ->type_name("LIST")
      ->check(taskListCheck());
  // Each --show takes a single argument, otherwise the list option would swallow DIR in "--show
  // EFFB DIR". TakeAll gathers the repeated ones.
  replay->add_option("--show", o->show, "write only these points, e.g. EFFB,HRGROSS (default: "
                                        "every point a formula writes; repeatable)")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("TAGS")
      ->check(tagListCheck());
  replay->add_option("--gaps", o->gaps, "an empty cell holds the point's value (hold, default) "
                                        "or also sets its quality word to 100 (bad)")
      ->type_name("hold|bad")
      ->check(oneOf({"hold", "bad"}));
  replay->add_option("--on-error", o->onError,
                     "a faulty row ends the replay with status 1 after the rows before it "
                     "(stop, default), or is reported and skipped (skip)")
      ->type_name("stop|skip")
      ->check(oneOf({"stop", "skip"}));
  replay->add_option("--format", o->format, "input and output as CSV with a header line "
                                            "(csv, default) or one JSON object per line (jsonl)")
      ->type_name("csv|jsonl")
      ->check(oneOf({"csv", "jsonl"}));
  replay->add_option("--diagnostics", o->diagnostics,
                     "write every run-time diagnostic as one JSON object per line to FILE (the "
                     "first of each statement is printed on standard error either way)")
      ->type_name("FILE");
  // The check admits three spellings of the tab, which delimiterOf maps to one character; for the
  // rest it takes the first character, so the text must not be empty.
  replay->add_option("--delimiter", o->delimiter,
                     "separator of the fields: ',' ';' or tab (default: found from the header)")
      ->type_name(",|;|tab")
      ->check(oneOf({",", ";", "tab", "\t", "\\t"}));
  replay->add_option("--decimal", o->decimal,
                     "decimal mark of the numbers: '.' or ',' (default: found from the first rows)")
      ->type_name(".|,")
      ->check(oneOf({".", ","}));
  replay->add_flag("--allow-missing", o->allowMissing,
                   "inputs the formulas read that the history has no column for hold their "
                   "values (default: an error naming them)");
  replay->add_flag("--ignore-unknown", o->ignoreUnknown,
                   "a column that names no point is ignored with a warning (default: an error)");
  // Has no check, because text other than gap and bad is a list of words.
  replay->add_option("--bad-text", o->badText,
                     "a value cell that is no number, such as 'Bad' or 'I/O Timeout', is a gap "
                     "(gap), or keeps the point's last value with quality word 100 (bad); or a "
                     "list of the words taken so (as bad), any case (default: an error)")
      ->type_name("gap|bad|WORDS");
  replay->add_option("--time-format", o->timeFormat,
                     "how the time field is written, in strptime's directives, e.g. "
                     "'%d/%m/%Y %H:%M' (default: ISO 8601 and the common spreadsheet forms)")
      ->type_name("FMT");
  replay->add_flag("--strict", o->strict,
                   "rows that go back in time or repeat a timestamp are errors, not warnings");
  replay->add_flag("--uncertainty", o->uncertainty,
                   "after each TAG.quality also write TAG.u, the combined standard uncertainty of "
                   "the point from the instruments of DIR/uncertainty.csv at that row");
  replay->add_flag("-q,--quiet", o->quiet,
                   "no progress line, no notes, warnings or summary (but the count of skipped "
                   "rows), and the plant's errors but not its warnings");
  replay->callback([o, &exitStatus] {
    try {
      exitStatus = replayPlant(*o);
    } catch (const std::bad_alloc&) {
      // A fixed text is written directly, as building a message string could need the memory that
      // has just run out.
      std::fputs("tervin: out of memory\n", stderr);
      exitStatus = kExitFailure;
    }
  });
}

}  // namespace tervin::cli
