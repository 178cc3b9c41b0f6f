// Plant instances: the C API of include/tervin_plant.h over one State per
// plant. This file owns the instance object, the turning of the library's
// orderly stops and faults into statuses (no exception leaves a C call), the
// plant directory against which every relative path is opened, the console
// sink of each plant and the last-error text.
#ifndef TERVIN_BUILDING_DLL
#define TERVIN_BUILDING_DLL  // the API is exported from libtervin.so
#endif
#include "tervin_plant.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "analysis/sensitivity.h"
#include "analysis/uncertainty.h"
#include "check/check.h"
#include "control/calculate.h"
#include "control/compile.h"
#include "control/image.h"
#include "diag/runtime.h"
#include "diag/problems.h"
#include "state/slotpath.h"
#include "host/access.h"
#include "platform/stop.h"
#include "diag/diagnostics.h"
#include "state/state.h"

// One plant. Allocated once by tervin_open; nothing is allocated per call
// except the diagnostics of a compile and the last-error text.
struct tervin_plant {
  // Its interrupt and runtime pointers are set by tervin_open to the members below, so a plant has
  // to stay at the address where it was allocated.
  tervin::State state;
  // Holds the diagnostics of the last compile and of the last instrument load.
  // tervin_diagnostic_get hands out pointers into its strings, which last only until the list
  // changes.
  tervin::DiagnosticList diagnostics;
  // The const calls of the header record their last error too: the text is
  // not part of the plant's value.
  mutable std::string lastError;
  // Made absolute when the plant is opened, so a later change of the process's working directory
  // does not move the plant.
  std::string directory;           // absolute plant directory
  std::FILE* console = nullptr;    // owned console stream; nullptr: standard output
  bool rangeMessages = true;       // the steam library's range messages go to the console
  // Atomic because tervin_interrupt may be called from another thread while a calculation runs on
  // this one.
  std::atomic<bool> interrupt{false};
  // Receives the run-time messages of the calculations through State::runtime and counts the
  // scans.
  tervin::RuntimeLog runtime;
  // What the last tervin_runtime_get and tervin_runtime_summary_get built;
  // the strings they handed out point into these. Kept by the const calls
  // too: they hold what was handed out, not the plant's value.
  mutable tervin::RuntimeDiagnostic lastRuntime, lastSummary;
  mutable long long lastRuntimeIndex = -1;  // the occurrence lastRuntime holds, -1 none
  // The last compile failed (or stopped before its tables were complete):
  // nothing is calculated until a compile succeeds or an image is reloaded.
  bool compileFailed = false;
  // A copy is needed because lastError is overwritten by the next call, while the refusal to
  // calculate has to quote the reason for as long as compileFailed stays set.
  std::string compileFailure;  // its last-error text
  // The instrument table and the buffers of the sensitivity analysis.
  std::vector<tervin::analysis::Instrument> instruments;
  // Lets the next load find and remove the diagnostics the previous one left in the shared list.
  std::string instrumentsFile;  // the file of the last load, as its diagnostics name it
  // The analyzer, its table and the propagated result are work buffers reused from call to call,
  // so two analyses of the same plant must not run at the same time.
  tervin::analysis::Analyzer analyzer;
  tervin::analysis::SensitivityTable sensitivities;
  tervin::analysis::OutputUncertainty uncertainty;
};

namespace tervin::api {
namespace {

// The plants open in this process. Consulted only by tervin_open and
// tervin_close (never on a calculating path), so that closing a plant twice,
// or closing a pointer no tervin_open gave, is caught and ignored instead of
// freeing memory twice.
class OpenPlants {
 public:
  // The insertion can throw when memory runs out; tervin_open then deletes the plant again.
  void add(tervin_plant* p) {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(p);
  }
  // True when p was open (it is no longer).
  bool remove(tervin_plant* p) {
    // Looking up and erasing happen under one lock, so of two threads closing the same plant just
    // one gets true. The set compares the pointer's value and never follows it, so a stale pointer
    // can be asked about.
    const std::lock_guard<std::mutex> lock(mutex_);
    return open_.erase(p) == 1;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<tervin_plant*> open_;
};

OpenPlants& openPlants() {
  static OpenPlants* plants = new OpenPlants;  // outlives every static destructor
  return *plants;
}

// Channel on which the task sources are opened, as the exports' callers use
// it; clear of the library's own channels.
constexpr int kSourceUnit = 21;

// The name and meaning of every status, by status number.
constexpr const char* kStatusTexts[] = {
    "TERVIN_OK: success",
    "TERVIN_ERRORS: the compile found errors (see the diagnostics)",
    "TERVIN_IMAGE_WRITTEN: the compile wrote the compiled image and raised the reload flag",
    "TERVIN_NO_SOURCE_LIST: EXFORM.DAT or the source list it names could not be read",
    "TERVIN_RELOAD_PENDING: the reload flag is still raised; the last image was not loaded yet",
    "TERVIN_FATAL: a fatal message stopped the compile (no longer returned: TERVIN_ERRORS is)",
    "TERVIN_NOT_FOUND: no such point",
    "TERVIN_BAD_ARGUMENT: a null pointer, a task outside 1..7 or a size below 1",
    "TERVIN_NOT_COMPILED: nothing has been compiled or loaded yet",
    "TERVIN_IO_ERROR: a file could not be read or written",
    "TERVIN_INTERRUPTED: the calculation was interrupted",
    "TERVIN_NO_MEMORY: out of memory",
    "TERVIN_NO_RELOAD: the reload flag is not raised; nothing was loaded",
    "TERVIN_TRUNCATED: the text did not fit the buffer",
    "TERVIN_INTERNAL: internal fault of the library",
};
// Taken from the array itself, so tervin_status_text keeps its bounds when a status is added.
constexpr int kStatusCount = static_cast<int>(sizeof kStatusTexts / sizeof kStatusTexts[0]);
// Stops the build when a status is added without its text. The order is not checked: the texts are
// indexed by status number and must be kept in that order by hand.
static_assert(kStatusCount == TERVIN_INTERNAL + 1, "one text per status");

// Records the text and hands the status back, so that a failing step can be written as a single
// return. The plant may be const because lastError is mutable.
int fail(const tervin_plant* p, int status, std::string text) {
  p->lastError = std::move(text);
  return status;
}

// Clears the text, so that after a success tervin_last_error does not show an older failure.
int ok(const tervin_plant* p) {
  p->lastError.clear();
  return TERVIN_OK;
}


std::string messageText(const State& s, int n) {
  if (n < 1 || n > kMessages) return {};
  // The stored length is clamped to the line width before it is used to read the text, so a length
  // out of range cannot read past the row.
  const int len = std::clamp(s.messages.length[static_cast<size_t>(n)], 0, kLineWidth);
  std::string t(s.messages.text[static_cast<size_t>(n)].data(), static_cast<size_t>(len));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The status of an orderly stop, with its last-error text.
int stopStatus(const tervin_plant* p, const ProgramStop& stop) {
  // Builds strings and so can itself throw; guarded calls it inside a second try for that reason.
  const State& s = p->state;
  switch (stop.reason) {
    case ProgramStop::Reason::SourceList:
      // The diagnostic names the file and the system's reason.
      for (auto it = p->diagnostics.items.rbegin(); it != p->diagnostics.items.rend(); ++it)
        if (it->severity == Severity::Error)
          return fail(p, TERVIN_NO_SOURCE_LIST, formatDiagnostic(*it) + " (in " + p->directory + ")");
      // Reached when the stop left no diagnostic of severity Error behind.
      return fail(p, TERVIN_NO_SOURCE_LIST,
                  "EXFORM.DAT or the source list it names could not be read in " + p->directory +
                      " (missing, empty, a slot above 210, or a wrong check total)");
    case ProgramStop::Reason::FatalMessage: {
      // A compile stopped at its first error (a listing is open) is a compile
      // with errors, as the same plant is in every other mode. The diagnostic
      // of the stopping message says where; the message table says what when
      // no diagnostic was recorded.
      for (auto it = p->diagnostics.items.rbegin(); it != p->diagnostics.items.rend(); ++it)
        if (it->severity == Severity::Error) return fail(p, TERVIN_ERRORS, formatDiagnostic(*it));
      // A message number outside the table gives an empty text, and the sentence then names the
      // number alone.
      std::string text = messageText(s, stop.message);
      return fail(p, TERVIN_ERRORS,
                  "compiling stopped by message " + std::to_string(stop.message) +
                      (text.empty() ? std::string() : " (" + text + ")") +
                      (stop.task > 0 ? " in task " + std::to_string(stop.task) : " at start-up"));
    }
    case ProgramStop::Reason::ImageWritten:
      // A compile with errors hands nothing over (see compileMode).
      return fail(p, TERVIN_IMAGE_WRITTEN,
                  "the compiled image " + slotPath(s, kSlotImage) + " was written and the reload flag " +
                      slotPath(s, kSlotFlag) + " raised");
    case ProgramStop::Reason::WriteFailed:
      // The writer's own detail is preferred, because it can tell more than the general sentence.
      return fail(p, TERVIN_IO_ERROR, stop.detail.empty() ? "a file could not be written" : stop.detail);
    case ProgramStop::Reason::Interrupted: {
      // Where it looped: the statement of the backward jump taken last.
      std::string where = "in task " + std::to_string(stop.task);
      // A place may be missing, for instance after a reload made the log forget its statements;
      // the text then gives the task and instruction without file and line.
      if (const StatementPlace* at = p->runtime.place(stop.task, stop.instruction); at != nullptr && at->line > 0)
        where += " at " + at->file + ":" + std::to_string(at->line);
      where += " (instruction " + std::to_string(stop.instruction) + ")";
      return fail(p, TERVIN_INTERRUPTED,
                  "the calculation was interrupted " + where + " after " + std::to_string(stop.executed) +
                      " instructions");
    }
  }
  // Left for a reason outside the cases above. The switch has no default label, so a compiler can
  // warn when a new reason is added without a case.
  return fail(p, TERVIN_INTERNAL, "unknown program stop");
}

// Runs body and turns whatever it throws into a status.
template <typename Body>
int guarded(const tervin_plant* p, Body body) noexcept {
  // The function is noexcept, so an exception leaving it would end the process: every handler
  // below that builds a text has a try of its own.
  int status = TERVIN_INTERNAL;
  try {
    status = body();
  } catch (const ProgramStop& stop) {
    try {
      status = stopStatus(p, stop);
    } catch (...) {
      // Making the text of the stop failed, which is taken as lack of memory; the status of the
      // stop itself is given up.
      status = TERVIN_NO_MEMORY;
    }
  } catch (const std::bad_alloc&) {
    // Clearing needs no memory, whereas storing a text here could throw again.
    p->lastError.clear();
    status = TERVIN_NO_MEMORY;
  } catch (const std::exception& e) {
    try {
      status = fail(p, TERVIN_INTERNAL, std::string("internal error: ") + e.what());
    } catch (...) {
      status = TERVIN_INTERNAL;
    }
  } catch (...) {
    p->lastError.clear();
    status = TERVIN_INTERNAL;
  }
  return status;
}

// The calls that may write to the console flush it before they return, so
// that a plant's output is never held back in a buffer.
template <typename Body>
int guardedWithConsole(tervin_plant* p, Body body) noexcept {
  // The flush comes after guarded and so happens on failures and stops too. A plant without its
  // own console shares the process's stdout, which is flushed instead.
  const int status = guarded(p, body);
  std::fflush(p->console != nullptr ? p->console : stdout);
  return status;
}

// Tasks and points count from 1 in the tables of State, so 0 is refused as well.
bool validTask(int task) { return task >= 1 && task <= kTasks; }
bool validPoint(int point) { return point >= 1 && point <= kPoints; }

int badPoint(const tervin_plant* p, int point) {
  return fail(p, TERVIN_NOT_FOUND, "no point " + std::to_string(point) + " (points are 1..5000)");
}

// Copies text into buf of size bytes, NUL terminated; TRUNCATED when cut.
int copyText(const tervin_plant* p, std::string_view text, char* buf, int size) {
  // One byte is kept for the NUL. With size 5 and the text "ABCDEF", room is 4: the buffer gets
  // "ABCD" and the NUL and the status is TERVIN_TRUNCATED, so a caller still has the beginning of
  // the text.
  if (buf == nullptr || size < 1) return fail(p, TERVIN_BAD_ARGUMENT, "no buffer, or a size below 1");
  const size_t room = static_cast<size_t>(size) - 1;
  const size_t n = std::min(room, text.size());
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  if (n < text.size()) return fail(p, TERVIN_TRUNCATED, "the text did not fit the buffer");
  return ok(p);
}

// Compiles in a mode; the diagnostics of the run go into the plant's list.
int compileMode(tervin_plant* p, int mode) {
  State& s = p->state;
  // Done before the mode is checked; the cost is only that tervin_runtime_text builds its next
  // text anew.
  p->lastRuntimeIndex = -1;  // the places of the statements change
  // The range test relies on TERVIN_COMPILE_HANDOVER being the lowest mode number and
  // TERVIN_COMPILE_SETUP the highest.
  if (mode < TERVIN_COMPILE_HANDOVER || mode > TERVIN_COMPILE_SETUP)
    return fail(p, TERVIN_BAD_ARGUMENT, "unknown compile mode " + std::to_string(mode));
  // From here on the strings handed out by tervin_diagnostic_get are gone. The diagnostics of an
  // instrument load are in the same list and go with them.
  p->diagnostics.items.clear();

  if (mode == TERVIN_COMPILE_CHECK) {
    // The checker never stops: a source list it could not set up is the last
    // error among its diagnostics.
    bool setUp = true;
    checkPlant(s, p->diagnostics, kSourceUnit, &setUp);
    if (!setUp) {
      // The search runs from the back, so it finds the last error; the fixed sentence serves when
      // there is none.
      const auto last = std::find_if(p->diagnostics.items.rbegin(), p->diagnostics.items.rend(),
                                     [](const Diagnostic& d) { return d.severity == Severity::Error; });
      return fail(p, TERVIN_NO_SOURCE_LIST,
                  last != p->diagnostics.items.rend() ? formatDiagnostic(*last)
                                                      : std::string("the source list could not be set up"));
    }
  } else {
    // Only the handover mode asks the compile to hand over an image. The setup mode passes 0 in
    // place of the source channel.
    compileRecorded(s, p->diagnostics, mode == TERVIN_COMPILE_SETUP ? 0 : kSourceUnit,
                    {.handover = mode == TERVIN_COMPILE_HANDOVER});
  }

  // Asked before the errors are counted, so a raised reload flag is what the caller hears of even
  // when the diagnostics hold errors too.
  if (mode == TERVIN_COMPILE_HANDOVER && handoverRefused(s))
    return fail(p, TERVIN_RELOAD_PENDING,
                "the reload flag " + slotPath(s, kSlotFlag) +
                    " is still raised: the last compiled image was not loaded yet; nothing was written");
  // Warnings do not fail a compile: with no error the status is TERVIN_OK however many warnings
  // the list holds.
  const int errors = p->diagnostics.errors();
  if (errors > 0) {
    // The compile driver withheld the image of a plant with errors.
    const bool withheld = mode == TERVIN_COMPILE_HANDOVER && slotNamed(s, kSlotFlag) && slotNamed(s, kSlotImage);
    // Dereferencing the result relies on errors() counting the same severity that is searched for
    // here.
    const auto first = std::find_if(p->diagnostics.items.begin(), p->diagnostics.items.end(),
                                    [](const Diagnostic& d) { return d.severity == Severity::Error; });
    return fail(p, TERVIN_ERRORS,
                std::to_string(errors) + (errors == 1 ? " error" : " errors") + "; the first: " +
                    formatDiagnostic(*first) + (withheld ? "; no compiled image handed over" : ""));
  }
  return ok(p);
}

// A compile that did not succeed leaves tables that are not the plant's (a
// statement dropped, a task missing or never reached): calculating them
// would give numbers that look good.
void noteCompile(tervin_plant* p, int status) noexcept {
  if (status == TERVIN_BAD_ARGUMENT) return;  // nothing was compiled
  // A refused handover (TERVIN_RELOAD_PENDING) counts as failed too. The flag is set before the
  // text is copied, so calculating is barred even if the copy runs out of memory.
  p->compileFailed = status != TERVIN_OK && status != TERVIN_IMAGE_WRITTEN;
  try {
    // Reads lastError, so noteCompile must run straight after the compile, before another call
    // replaces the text.
    p->compileFailure = p->compileFailed ? p->lastError : std::string();
  } catch (...) {
    p->compileFailure.clear();
  }
}

int refuseFailedCompile(tervin_plant* p) {
  // The caller is told TERVIN_NOT_COMPILED, with the first failure quoted inside, so the cause
  // stays visible on later calls.
  return fail(p, TERVIN_NOT_COMPILED,
              "the last compile failed (" + p->compileFailure +
                  "): nothing is calculated until the plant compiles without errors");
}

int calculateOne(tervin_plant* p, int task) {
  State& s = p->state;
  // The checks go from the argument to the plant: a wrong task number is named even when nothing
  // is compiled. On success lastError is left alone; the callers clear it with ok.
  if (!validTask(task)) return fail(p, TERVIN_BAD_ARGUMENT, "no task " + std::to_string(task) + " (tasks are 1..7)");
  if (s.nkt <= 0) return fail(p, TERVIN_NOT_COMPILED, "nothing has been compiled or loaded yet");
  if (p->compileFailed) return refuseFailedCompile(p);
  // The instance calculates in memory: the reload flag is read only by
  // tervin_reload.
  CALCULATE(s, task, {.handover = false});
  return TERVIN_OK;
}

// One scan: the tasks in order (all of 1..7 without a list).
int calculateList(tervin_plant* p, const int* tasks, int n) {
  // Called once for the whole list, so that its tasks share one scan number in the run-time log.
  p->runtime.beginScan();
  // A null list means all seven tasks whatever n is. Callers for which null with n 0 means nothing
  // must handle that themselves, as tervin_calculate_tasks does.
  if (tasks == nullptr) {
    for (int k = 1; k <= kTasks; ++k)
      if (const int st = calculateOne(p, k); st != TERVIN_OK) return st;
    return TERVIN_OK;
  }
  // Each number is checked when its turn comes: the list {1, 9} calculates task 1, then refuses 9,
  // and the results of task 1 stay. batch checks its list beforehand to avoid this.
  for (int i = 0; i < n; ++i)
    if (const int st = calculateOne(p, tasks[i]); st != TERVIN_OK) return st;
  return TERVIN_OK;
}

// point is written only when the tag is found, so on failure the caller's variable keeps its
// value.
int findPoint(const tervin_plant* p, const char* tag, int* point) {
  if (tag == nullptr) return fail(p, TERVIN_BAD_ARGUMENT, "no tag");
  // An empty string would match an all-blank tag; it names no point here.
  const int found = tag[0] == '\0' ? 0 : findTag(p->state, tag);
  if (found == 0) return fail(p, TERVIN_NOT_FOUND, std::string("no point has the tag '") + tag + "'");
  *point = found;
  return TERVIN_OK;
}

// Sets both words of a point; tervin_set_value and tervin_set_quality each touch just one of them.
void setPoint(State& s, int point, double value, int16_t quality) {
  VSET(s, point, value);
  QSET(s, point, quality);
}

// A text of one point into buf: get fills the point's field of N characters,
// which is cut at its first NUL and, with trimBlanks, before its trailing
// blanks.
template <size_t N, typename Get>
int fieldText(const tervin_plant* p, int point, char* buf, int size, bool trimBlanks, Get get) noexcept {
  // Tested outside guarded, which needs a plant to record the error text in. A null plant
  // therefore gives a status without a text.
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (!validPoint(point)) return badPoint(p, point);
    char field[N];
    get(p->state, point, field);
    // A field that fills all N characters has no NUL, so the length is bounded by the array: a tag
    // of 12 characters in a field of 12 gives 12.
    size_t n = strnlen(field, sizeof field);
    while (trimBlanks && n > 0 && field[n - 1] == ' ') --n;
    return copyText(p, std::string_view(field, n), buf, size);
  });
}

// Writes or reads the value snapshot at path (resolved by the plant's
// channels) with transfer, DUMPImpl or LOADImpl; verb names it in the error.
template <typename Plant, typename Transfer>
int snapshotFile(Plant* p, const char* path, Transfer transfer, const char* verb) noexcept {
  // Refused before guarded runs, so these arguments leave the last-error text as it was. Plant is
  // a template parameter so that saving can take a const plant and loading a mutable one.
  if (p == nullptr || path == nullptr || path[0] == '\0') return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    // The transfer puts into error what the message needs after the verb; it is read only when the
    // result is not 0.
    std::string error;
    if (transfer(p->state, path, &error) != 0)
      return fail(p, TERVIN_IO_ERROR, std::string("cannot ") + verb + " the snapshot " + error);
    return ok(p);
  });
}

// A setter of one point: set runs on the State when the point is valid.
template <typename Set>
int setAt(tervin_plant* p, int point, Set set) noexcept {
  // Shared by the three setters, so that an invalid point is refused before set can index the
  // value store.
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (!validPoint(point)) return badPoint(p, point);
    set(p->state);
    return ok(p);
  });
}

// Opens a stream on a duplicate of fd (the caller keeps fd); -1 discards.
std::FILE* openConsole(int fd, int& err) {
  // The duplicate takes the lowest free descriptor from 3 up, so it cannot land on 0, 1 or 2 if
  // one of those is closed. Close-on-exec keeps it out of programs the process starts.
  const int own = fd == -1 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    // errno is saved at once, because later library calls may change it before the text is built.
    err = errno;
    return nullptr;
  }
  std::FILE* f = ::fdopen(own, "w");
  if (f == nullptr) {
    // Saved before the close below, which could overwrite it. The duplicate has to be closed by
    // hand here, since no stream owns it yet.
    err = errno;
    ::close(own);
  }
  return f;
}

// Takes ownership of f; nullptr stands for the process's stdout, which is not owned and so never
// closed here.
void attachConsole(tervin_plant* p, std::FILE* f) {
  std::FILE* old = p->console;
  p->console = f;
  p->state.channels.setConsole(f);
  // A null stream silences the range messages; otherwise they follow the console.
  // tervin_set_range_messages makes the same choice and has to stay in step with this line.
  p->state.steam.out = !p->rangeMessages ? nullptr : (f != nullptr ? f : stdout);
  // The old stream is closed last, when neither the channels nor the steam library use it any
  // longer. Closing also writes out what it still buffers.
  if (old != nullptr) std::fclose(old);
}

int reload(tervin_plant* p) {
  State& s = p->state;
  // The names of the flag and the image come from the source list, so that list must have been
  // read before the slots can be asked for.
  if (s.nkt <= 0)
    return fail(p, TERVIN_NOT_COMPILED,
                "the source list has not been read yet: compile (TERVIN_COMPILE_SETUP will do) before reloading");
  if (!(slotNamed(s, kSlotFlag) && slotNamed(s, kSlotImage)))
    return fail(p, TERVIN_NO_RELOAD, "the source list names no reload flag and compiled image (slots 169, 170)");
  // Does the whole exchange and reports how far it came; the tests below go through the report in
  // the order of the steps, so the first step that failed gives the status.
  const ReloadReport r = reloadCheck(s);
  // Tables from an image carry no source positions.
  if (r.blocksLoaded > 0) p->runtime.forgetStatements();
  // Returns from here on leave compileFailed as it was: after a failed compile only a complete
  // image lifts the ban on calculating.
  if (!r.flagSeen) return fail(p, TERVIN_NO_RELOAD, "the reload flag " + slotPath(s, kSlotFlag) + " is not raised");
  if (!r.imageOpened)
    return fail(p, TERVIN_IO_ERROR,
                "the reload flag was raised but the compiled image " +
                    s.channels.resolve(slotPath(s, kSlotImage)) + " could not be opened; tables unchanged");
  if (r.damaged)
    return fail(p, TERVIN_IO_ERROR,
                "the compiled image " + s.channels.resolve(slotPath(s, kSlotImage)) + " is damaged (block " +
                    std::to_string(r.damagedBlock) +
                    " is cut short or fails a check): no task block loaded");
  // The tables are now those of a whole image.
  p->compileFailed = false;
  return ok(p);
}

// The points that the instructions of tasks read (operand A or B a point)
// and, apart, those they write (the result a point), indexed by point.
struct PointUse {
  // One element more than there are points, so that the point number is the index; element 0 stays
  // unused.
  std::vector<bool> read = std::vector<bool>(kPoints + 1, false);
  std::vector<bool> written = std::vector<bool>(kPoints + 1, false);
};

// The task numbers index the table directly, so the caller must have checked them.
PointUse pointUse(const State& s, const int* tasks, int nTasks) {
  PointUse use;
  for (int i = 0; i < nTasks; ++i) {
    const Task& t = s.tasks[static_cast<size_t>(tasks[i])];
    const int n = std::clamp(t.npt, 0, kMaxInst);
    for (int k = 1; k <= n; ++k) {
      const auto& in = t.inst[static_cast<size_t>(k)];
      // Both operands are looked at for every instruction, and operands that are not points are
      // skipped.
      for (const int16_t code : {in.a, in.b}) {
        const Operand o = decodeOperand(code);
        if (o.place == Place::Point) use.read[static_cast<size_t>(o.index)] = true;
      }
      // A point can be marked as read and as written; inputPoints settles that conflict
      // afterwards.
      const Operand r = decodeOperand(in.r);
      if (r.place == Place::Point) use.written[static_cast<size_t>(r.index)] = true;
    }
  }
  return use;
}

// Hands the points marked in mark out, ascending.
int listPoints(const tervin_plant* p, const std::vector<bool>& mark, int* points, int capacity, int* count,
               const char* what) {
  // Counts past the capacity without storing, so the caller learns the size needed. Points 5, 9
  // and 12 with capacity 2 give {5, 9}, count 3 and TERVIN_TRUNCATED; a second call with room for
  // 3 gets them all.
  int total = 0;
  for (int pt = 1; pt <= kPoints; ++pt) {
    if (!mark[static_cast<size_t>(pt)]) continue;
    if (total < capacity) points[total] = pt;
    ++total;
  }
  *count = total;
  if (total > capacity)
    return fail(p, TERVIN_TRUNCATED, std::to_string(total) + " points are " + what + "; the array holds " +
                                         std::to_string(capacity));
  return ok(p);
}

int writtenPoints(const tervin_plant* p, int* points, int capacity, int* count) {
  // A capacity of 0 with a null array is allowed and serves to ask for the count alone.
  if (count == nullptr || capacity < 0 || (capacity > 0 && points == nullptr))
    return fail(p, TERVIN_BAD_ARGUMENT, "no count, or no array for a capacity above 0");
  // Has to list as many tasks as kTasks says, because that many entries are read from it.
  static constexpr int kAll[] = {1, 2, 3, 4, 5, 6, 7};
  return listPoints(p, pointUse(p->state, kAll, kTasks).written, points, capacity, count, "written");
}

int inputPoints(const tervin_plant* p, const int* tasks, int nTasks, int* points, int capacity, int* count) {
  // A null list is accepted only with a count of 0, where it means all tasks. A list that is there
  // but has count 0 names no task and yields no inputs.
  if (count == nullptr || capacity < 0 || (capacity > 0 && points == nullptr) || nTasks < 0 ||
      (nTasks > 0 && tasks == nullptr))
    return fail(p, TERVIN_BAD_ARGUMENT, "no count, no array for a capacity above 0, or no tasks");
  static constexpr int kAll[] = {1, 2, 3, 4, 5, 6, 7};
  if (tasks == nullptr) {
    tasks = kAll;
    nTasks = kTasks;
  }
  for (int i = 0; i < nTasks; ++i)
    if (!validTask(tasks[i]))
      return fail(p, TERVIN_BAD_ARGUMENT, "no task " + std::to_string(tasks[i]) + " (tasks are 1..7)");
  PointUse use = pointUse(p->state, tasks, nTasks);
  // A written point is no input, whatever the order: one that task 1 reads and task 3 writes is
  // left out too, even though task 1 sees the value of the scan before.
  for (int pt = 1; pt <= kPoints; ++pt)
    if (use.written[static_cast<size_t>(pt)]) use.read[static_cast<size_t>(pt)] = false;
  return listPoints(p, use.read, points, capacity, count, "inputs");
}

// Checks the arguments of a batch before any point is touched.
int checkBatch(tervin_plant* p, int rows, const int* inPoints, int nIn, const double* inValues, int gaps,
               const int* tasks, int nTasks, const int* outPoints, int nOut) {
  // Everything is checked up front so that a wrong argument on a batch leaves the plant's points
  // as they were, instead of failing after some rows have been stored.
  if (rows < 0 || nIn < 0 || nOut < 0 || nTasks < 0)
    return fail(p, TERVIN_BAD_ARGUMENT, "a negative row, point or task count");
  // With no rows there are no values to read, so inValues may then be null.
  if (nIn > 0 && (inPoints == nullptr || (rows > 0 && inValues == nullptr)))
    return fail(p, TERVIN_BAD_ARGUMENT, "input points or values missing");
  if (nOut > 0 && outPoints == nullptr) return fail(p, TERVIN_BAD_ARGUMENT, "output points missing");
  if (gaps != TERVIN_GAPS_HOLD && gaps != TERVIN_GAPS_BAD)
    return fail(p, TERVIN_BAD_ARGUMENT, "unknown gap handling " + std::to_string(gaps));
  for (int j = 0; j < nIn; ++j)
    if (!validPoint(inPoints[j])) return badPoint(p, inPoints[j]);
  for (int k = 0; k < nOut; ++k)
    if (!validPoint(outPoints[k])) return badPoint(p, outPoints[k]);
  // A null list stands for all seven tasks, and nTasks is then not used beyond the test for a
  // negative count.
  if (tasks != nullptr)
    for (int i = 0; i < nTasks; ++i)
      if (!validTask(tasks[i]))
        return fail(p, TERVIN_BAD_ARGUMENT, "no task " + std::to_string(tasks[i]) + " (tasks are 1..7)");
  if (p->state.nkt <= 0) return fail(p, TERVIN_NOT_COMPILED, "nothing has been compiled or loaded yet");
  if (p->compileFailed) return refuseFailedCompile(p);
  return TERVIN_OK;
}

// The tasks a call runs: tasks[0..n-1], or 1..7 when tasks is null.
std::vector<int> taskList(const int* tasks, int n) {
  // Copied into a vector because the analyzer takes its tasks that way, while callers of the C API
  // pass a pointer and a count.
  if (tasks == nullptr) return {1, 2, 3, 4, 5, 6, 7};
  return std::vector<int>(tasks, tasks + n);
}

// The points of the instrument table, in order, with the size of each
// instrument's uncertainty at the current value (for the step of a 0).
void instrumentInputs(tervin_plant* p, std::vector<int>& points, std::vector<double>& scales) {
  // The order of the instruments is kept, since propagate later pairs input i of the table with
  // instrument i.
  points.clear();
  scales.clear();
  for (const analysis::Instrument& in : p->instruments) {
    const double x = VGET(p->state, in.point);
    points.push_back(in.point);
    // The two uncertainties are combined as a root of squares: 3 and 4 give 5. An instrument given
    // wholly in percent has size 0 at a reading of 0, which the step choice treats as no size
    // given.
    scales.push_back(std::hypot(in.systematicAt(x), in.randomAt(x)));
  }
}

// Sensitivities of outPoints to the instruments, propagated: the combined
// standard uncertainty of each into u[0..nOut-1]. True when the state was
// left as after one calculation of the tasks (the analysis's own).
bool combinedUncertainties(tervin_plant* p, const std::vector<int>& outPoints, const std::vector<int>& tasks,
                           double* u) {
  std::vector<int> inputs;
  std::vector<double> scales;
  instrumentInputs(p, inputs, scales);
  // The last argument lets the analyzer leave the calculated state in place, which saves the batch
  // a second calculation of the row. The result tells whether it did.
  const bool calculated = p->analyzer.run(p->state, inputs, outPoints, tasks, scales.data(), p->sensitivities, true);
  for (size_t k = 0; k < outPoints.size(); ++k) {
    // p->uncertainty serves as scratch for one output after another; only its combined value is
    // kept.
    analysis::propagate(p->sensitivities, p->instruments, static_cast<int>(k), p->uncertainty);
    u[k] = p->uncertainty.combined;
  }
  return calculated;
}

int batch(tervin_plant* p, int rows, const int* inPoints, int nIn, const double* inValues,
          const int16_t* inQualities, int gaps, const int* tasks, int nTasks, const int* outPoints, int nOut,
          double* outValues, int16_t* outQualities, double* outUncertainties, int* rowsDone) {
  // Set before the arguments are checked, so the count is right on every way out, a refused call
  // included.
  if (rowsDone != nullptr) *rowsDone = 0;
  if (const int st = checkBatch(p, rows, inPoints, nIn, inValues, gaps, tasks, nTasks, outPoints, nOut);
      st != TERVIN_OK)
    return st;
  State& s = p->state;
  // The lists are the same for every row, so they are built once, and only when uncertainties are
  // asked for.
  const std::vector<int> analysisTasks = outUncertainties != nullptr ? taskList(tasks, nTasks) : std::vector<int>{};
  const std::vector<int> analysisOutputs =
      outUncertainties != nullptr ? std::vector<int>(outPoints, outPoints + nOut) : std::vector<int>{};
  for (int row = 0; row < rows; ++row) {
    // The arrays are row by row: with 3 inputs the values of row 2 start at element 6.
    const size_t in = static_cast<size_t>(row) * static_cast<size_t>(nIn);
    for (int j = 0; j < nIn; ++j) {
      const double v = inValues[in + static_cast<size_t>(j)];
      // NaN marks a gap. The point keeps the value it had from the row before, or from before the
      // batch for the first row. With TERVIN_GAPS_BAD its quality word is set as well; otherwise
      // that is held too. A quality given for a gap is not used.
      if (std::isnan(v)) {
        if (gaps == TERVIN_GAPS_BAD) QSET(s, inPoints[j], TERVIN_GAP_QUALITY);
        continue;
      }
      // Without an array of qualities a stored value gets quality 0, so a mark left by an earlier
      // gap does not stick to it.
      setPoint(s, inPoints[j], v, inQualities != nullptr ? inQualities[in + static_cast<size_t>(j)] : int16_t{0});
    }
    const size_t out = static_cast<size_t>(row) * static_cast<size_t>(nOut);
    // The analysis's run at the row's state is the row's calculation when it can be.
    const bool calculated = outUncertainties != nullptr &&
                            combinedUncertainties(p, analysisOutputs, analysisTasks, outUncertainties + out);
    // Skipped when the analysis left the state as after one calculation; running the tasks again
    // would advance the plant by a second one for the same row.
    if (!calculated)
      if (const int st = calculateList(p, tasks, nTasks); st != TERVIN_OK) return st;
    for (int k = 0; k < nOut; ++k) {
      // Read from the state after the calculation, so points that are inputs or that no task
      // writes can be asked for as well.
      if (outValues != nullptr) outValues[out + static_cast<size_t>(k)] = VGET(s, outPoints[k]);
      if (outQualities != nullptr) outQualities[out + static_cast<size_t>(k)] = QGET(s, outPoints[k]);
    }
    // Raised only when the row's outputs are stored. If row index 2 is interrupted the stop leaves
    // through guarded and the count stays 2: rows 0 and 1 hold valid results.
    if (rowsDone != nullptr) *rowsDone = row + 1;
  }
  return ok(p);
}

// ---- Uncertainty ----

// Largest instrument file read (far above any plant's 5000 lines).
constexpr std::uintmax_t kMaxInstrumentFile = 16u << 20;

int loadInstruments(tervin_plant* p, const char* path) {
  State& s = p->state;
  if (s.nkt <= 0 || s.nvalue <= 0)
    return fail(p, TERVIN_NOT_COMPILED, "compile the plant first: the instrument file names points by their tags");
  // Two names are kept: shown is what the diagnostics carry, file is the path resolved against the
  // plant directory and used to open.
  const std::string shown = path != nullptr ? path : analysis::kUncertaintyFile;
  const std::string file = s.channels.resolve(shown);
  // With an error code the filesystem calls report failure through it instead of throwing, so the
  // cause can be put in the text.
  std::error_code ec;
  // Asked before opening, because a directory can be opened for reading on some systems and a pipe
  // could block.
  if (!std::filesystem::is_regular_file(file, ec))
    return fail(p, TERVIN_IO_ERROR,
                "cannot read the instrument file " + file + ": " +
                    (std::filesystem::exists(file, ec) ? "it is no regular file" : "no such file"));
  // The size is checked before the buffer is made, so an oversized file costs no memory. The limit
  // is 16 x 1048576 = 16777216 bytes.
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxInstrumentFile)
    return fail(p, TERVIN_IO_ERROR, "cannot read the instrument file " + file + (ec ? ": " + ec.message() : ": larger than 16 MB"));
  std::string text;
  {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return fail(p, TERVIN_IO_ERROR, "cannot read the instrument file " + file + ": " + io::systemError(errno));
    text.resize(static_cast<size_t>(size));
    const size_t got = std::fread(text.data(), 1, text.size(), f);
    // The error mark has to be read before fclose, which ends the stream.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return fail(p, TERVIN_IO_ERROR, "cannot read the instrument file " + file);
    // A file that became shorter since its size was taken gives fewer bytes; the rest of the
    // buffer must not be parsed as text.
    text.resize(got);
  }
  // The diagnostics of an earlier load give way to this one's.
  auto& items = p->diagnostics.items;
  // Uses the name of the previous load, so it must come before instrumentsFile is replaced. Slot
  // and task 0 are asked for too, which keeps the diagnostics of the compile in the list.
  if (!p->instrumentsFile.empty())
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Diagnostic& d) { return d.file == p->instrumentsFile && d.slot == 0 && d.task == 0; }),
                items.end());
  p->instrumentsFile = shown;
  // Collected apart, so that the problems of this load are added behind what the list already
  // holds. Warnings are kept even when the load succeeds.
  DiagnosticList found;
  std::vector<analysis::Instrument> table;
  const int errors = analysis::readInstruments(s, text, shown, table, found);
  for (Diagnostic& d : found.items) items.push_back(std::move(d));
  if (errors > 0) {
    // The list may hold errors of the compile before these, so the file name is compared as well
    // as the severity.
    const auto first = std::find_if(items.begin(), items.end(), [&](const Diagnostic& d) {
      return d.severity == Severity::Error && d.file == shown;
    });
    return fail(p, TERVIN_ERRORS,
                std::to_string(errors) + (errors == 1 ? " error" : " errors") + " in " + shown +
                    (first != items.end() ? "; the first: " + formatDiagnostic(*first) : std::string()));
  }
  // Reached only without errors: a failed load leaves the earlier table in use. The new table
  // replaces the old one whole, instruments set through tervin_instrument_set included.
  p->instruments = std::move(table);
  return ok(p);
}

// isfinite turns away infinities and NaN; 0 is allowed and means that the instrument adds nothing
// of that kind.
bool validUncertainty(double v) { return std::isfinite(v) && v >= 0.0; }

int setInstrument(tervin_plant* p, const tervin_instrument& in) {
  if (!validPoint(in.point)) return badPoint(p, in.point);
  if (!validUncertainty(in.systematic) || !validUncertainty(in.random))
    return fail(p, TERVIN_BAD_ARGUMENT, "an uncertainty must be a finite number of at least 0");
  analysis::Instrument x;
  x.point = in.point;
  // Exactly as long as a tag, with no room for a NUL; the length is therefore found with strnlen
  // below.
  char field[12];
  TGET(p->state, in.point, field);
  x.tag.assign(field, strnlen(field, sizeof field));
  x.systematic = in.systematic;
  x.systematicPercent = in.systematic_percent != 0;
  x.random = in.random;
  x.randomPercent = in.random_percent != 0;
  // The caller may leave the note out; a std::string must not be made from a null pointer.
  x.note = in.note != nullptr ? in.note : "";
  // A point has one instrument. A second call replaces the entry where it stands, so the numbers
  // of the other instruments, and with them the columns of the results, do not shift.
  auto it = std::find_if(p->instruments.begin(), p->instruments.end(),
                         [&](const analysis::Instrument& e) { return e.point == in.point; });
  if (it != p->instruments.end()) *it = std::move(x);
  else p->instruments.push_back(std::move(x));
  return ok(p);
}

// The points and tasks of an analysis, checked before anything runs.
int checkAnalysis(tervin_plant* p, const int* points, int n, const char* what, const int* tasks, int nTasks) {
  // A null array is fine with a count of 0, which asks for an analysis with no points on that
  // side.
  if (n < 0 || (n > 0 && points == nullptr))
    return fail(p, TERVIN_BAD_ARGUMENT, std::string("no ") + what + " points, or a negative count");
  for (int k = 0; k < n; ++k)
    if (!validPoint(points[k])) return badPoint(p, points[k]);
  if (nTasks < 0) return fail(p, TERVIN_BAD_ARGUMENT, "a negative task count");
  if (tasks != nullptr)
    for (int i = 0; i < nTasks; ++i)
      if (!validTask(tasks[i]))
        return fail(p, TERVIN_BAD_ARGUMENT, "no task " + std::to_string(tasks[i]) + " (tasks are 1..7)");
  // Comes after the arguments, as in checkBatch, so a wrong argument is reported even when nothing
  // is compiled.
  if (p->state.nkt <= 0) return fail(p, TERVIN_NOT_COMPILED, "nothing has been compiled or loaded yet");
  if (p->compileFailed) return refuseFailedCompile(p);
  return TERVIN_OK;
}

void copyEntry(const analysis::Sensitivity& e, tervin_sensitivity_entry& out) {
  out.coefficient = e.coefficient;
  out.step = e.step;
  // The kind is passed as a plain number; crossingText casts it back, so the numbers must stay
  // those of analysis::Crossing.
  out.crossing = static_cast<int32_t>(e.crossing);
  out.task = e.task;
  out.instruction = e.instruction;
}

int sensitivity(tervin_plant* p, const int* inPoints, int nIn, const int* outPoints, int nOut, const int* tasks,
                int nTasks, double* outValues, tervin_sensitivity_entry* entries) {
  if (const int st = checkAnalysis(p, inPoints, nIn, "input", tasks, nTasks); st != TERVIN_OK) return st;
  // Repeats the checks of the tasks and the plant, which have just passed; what it adds is the
  // check of the output points.
  if (const int st = checkAnalysis(p, outPoints, nOut, "output", tasks, nTasks); st != TERVIN_OK) return st;
  if (entries == nullptr && nIn > 0 && nOut > 0) return fail(p, TERVIN_BAD_ARGUMENT, "no array for the entries");
  const std::vector<int> in(inPoints, inPoints + nIn), out(outPoints, outPoints + nOut);
  // Run without keep, so the plant is left as it was found. No sizes are given either: an input
  // that is 0 gets its step without one.
  p->analyzer.run(p->state, in, out, taskList(tasks, nTasks), nullptr, p->sensitivities);
  for (int k = 0; k < nOut; ++k) {
    if (outValues != nullptr) outValues[k] = p->sensitivities.value[static_cast<size_t>(k)];
    // Each output has a row of nIn entries: with 3 inputs, output 1 and input 2 are at element 5.
    // The caller's array needs nOut x nIn elements.
    for (int j = 0; j < nIn; ++j) copyEntry(p->sensitivities.at(k, j), entries[static_cast<size_t>(k) * static_cast<size_t>(nIn) + static_cast<size_t>(j)]);
  }
  return ok(p);
}

int uncertainty(tervin_plant* p, const int* outPoints, int nOut, const int* tasks, int nTasks,
                tervin_uncertainty_result* results, double* contributions, tervin_sensitivity_entry* entries) {
  if (const int st = checkAnalysis(p, outPoints, nOut, "output", tasks, nTasks); st != TERVIN_OK) return st;
  if (results == nullptr && nOut > 0) return fail(p, TERVIN_BAD_ARGUMENT, "no array for the results");
  std::vector<int> inputs;
  std::vector<double> scales;
  // The inputs are the instrument table's points at the moment of the call; with an empty table
  // the uncertainties come out as 0.
  instrumentInputs(p, inputs, scales);
  const std::vector<int> out(outPoints, outPoints + nOut);
  // As in sensitivity the state is put back afterwards; only the batch asks the analyzer to keep
  // it.
  p->analyzer.run(p->state, inputs, out, taskList(tasks, nTasks), scales.data(), p->sensitivities);
  const size_t n = inputs.size();
  for (int k = 0; k < nOut; ++k) {
    analysis::OutputUncertainty& u = p->uncertainty;
    analysis::propagate(p->sensitivities, p->instruments, k, u);
    // The values are given by position, so they must follow the order of the fields of
    // tervin_uncertainty_result.
    results[k] = {u.value, u.quality, u.systematic, u.random, u.combined, u.expanded, u.crossings};
    for (size_t i = 0; i < n; ++i) {
      // Both optional arrays are laid out by output, then instrument: with 4 instruments, output 1
      // and instrument 2 are at element 6. They need nOut times the instrument count elements.
      const size_t at = static_cast<size_t>(k) * n + i;
      if (contributions != nullptr) contributions[at] = u.contribution[i];
      if (entries != nullptr) copyEntry(p->sensitivities.at(k, static_cast<int>(i)), entries[at]);
    }
  }
  return ok(p);
}

// "SWI of FWFLOW (task 3, instruction 12)": the crossing's kind, the
// statement whose instructions hold it, and where.
std::string crossingText(const State& s, const tervin_sensitivity_entry& e) {
  // The statement is looked up in the tables as they are now, so an entry should be described
  // before another compile or reload changes them.
  const auto kind = static_cast<analysis::Crossing>(e.crossing);
  if (kind == analysis::Crossing::None) return {};
  std::string text = analysis::crossingName(kind);
  // A crossing without a place, such as an input for which no step could be taken, gets its name
  // alone. The test also keeps a task number from the caller from indexing outside the table.
  if (e.task < 1 || e.task > kTasks) return text;
  const Task& t = s.tasks[static_cast<size_t>(e.task)];
  std::string what;
  // For a jump the instruction number is a jump position, so it is matched exactly with an IF
  // entry and the label jumped to is named, instead of the statement around it.
  if (kind == analysis::Crossing::Jump) {
    for (int f = 1; f <= std::clamp(t.nif, 0, kMaxIf); ++f)
      if (t.ifs[static_cast<size_t>(f)].no == e.instruction) {
        what = " to " + std::string(trimName(view(t.ifs[static_cast<size_t>(f)].label)));
        break;
      }
    return text + what + " (task " + std::to_string(e.task) + ", after instruction " + std::to_string(e.instruction) + ")";
  }
  for (int m = 1; m <= std::clamp(t.nstm, 0, kMaxStm); ++m) {
    const StatementEntry& st = t.stms[static_cast<size_t>(m)];
    // A statement owns the instructions first to last, both included: one with first 10 and last
    // 14 is named for instruction 12. If none matches, the text gives the task and instruction
    // only.
    if (st.first <= e.instruction && e.instruction <= st.last) {
      what = " in " + std::string(trimName(view(st.target)));
      break;
    }
  }
  return text + what + " (task " + std::to_string(e.task) + ", instruction " + std::to_string(e.instruction) + ")";
}

Diagnostic const* diagnosticAt(const tervin_plant* p, int i) {
  // The negative test must come before the cast to size_t, which would turn -1 into a huge number.
  if (p == nullptr || i < 0 || static_cast<size_t>(i) >= p->diagnostics.items.size()) return nullptr;
  return &p->diagnostics.items[static_cast<size_t>(i)];
}

}  // namespace
}  // namespace tervin::api

using tervin::api::fail;
using tervin::api::guarded;
using tervin::api::guardedWithConsole;
using tervin::api::ok;

extern "C" {

int tervin_open(const char* plant_dir, tervin_plant** out) {
  // Before there is a plant there is no place for an error text, so every failure here is told by
  // the status alone.
  if (out == nullptr) return TERVIN_BAD_ARGUMENT;
  *out = nullptr;
  if (plant_dir == nullptr || plant_dir[0] == '\0') return TERVIN_BAD_ARGUMENT;
  try {
    std::error_code ec;
    // The absolute path is made once, here, and the channels resolve relative names against it.
    const std::filesystem::path dir = std::filesystem::absolute(plant_dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) return TERVIN_IO_ERROR;
    auto* p = new tervin_plant;
    p->directory = dir.lexically_normal().string();
    p->state.channels.setBaseDirectory(p->directory);
    // Both pointers lead into the plant itself, so the state must not be used after the plant is
    // deleted.
    p->state.interrupt = &p->interrupt;
    p->state.runtime = &p->runtime;
    try {
      // The plant has to be in the set before it is handed out, or tervin_close would take it for
      // unknown and ignore it.
      tervin::api::openPlants().add(p);
    } catch (...) {
      // The caller never saw this plant, so it is freed here; the outer handlers then turn the
      // exception into a status.
      delete p;
      throw;
    }
    *out = p;
    return TERVIN_OK;
  } catch (const std::bad_alloc&) {
    return TERVIN_NO_MEMORY;
  } catch (...) {
    return TERVIN_INTERNAL;
  }
}

void tervin_close(tervin_plant* p) {
  // The set is asked before p is followed, so a plant closed twice is ignored. Taking it out first
  // also makes sure that one call alone goes on to delete it.
  if (p == nullptr || !tervin::api::openPlants().remove(p)) return;
  // The channels are closed while the console stream is still open; attaching nullptr then closes
  // an owned console, and the plant goes last.
  p->state.channels.closeAll();
  tervin::api::attachConsole(p, nullptr);
  delete p;
}

int tervin_compile(tervin_plant* p) { return tervin_compile_mode(p, TERVIN_COMPILE_HANDOVER); }

int tervin_compile_mode(tervin_plant* p, int mode) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  // Stops and exceptions have already become a status here, so noteCompile also learns of a
  // compile that was cut off.
  const int status = guardedWithConsole(p, [&] { return tervin::api::compileMode(p, mode); });
  tervin::api::noteCompile(p, status);
  return status;
}

int tervin_diagnostic_count(const tervin_plant* p) {
  return p == nullptr ? 0 : static_cast<int>(p->diagnostics.items.size());
}

int tervin_error_count(const tervin_plant* p) { return p == nullptr ? 0 : p->diagnostics.errors(); }

int tervin_warning_count(const tervin_plant* p) {
  if (p == nullptr) return 0;
  int n = 0;
  // The comparison gives 1 or 0, which is what is added.
  for (const auto& d : p->diagnostics.items) n += d.severity == tervin::Severity::Warning;
  return n;
}

int tervin_diagnostic_get(const tervin_plant* p, int i, tervin_diagnostic* out) {
  if (p == nullptr || out == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
  const tervin::Diagnostic* d = tervin::api::diagnosticAt(p, i);
  if (d == nullptr) return fail(p, TERVIN_NOT_FOUND, "no diagnostic " + std::to_string(i));
  // The strings are not copied: the pointers lead into the plant's list and last until the next
  // compile, instrument load or close.
  out->file = d->file.c_str();
  out->line = d->line;
  out->column = d->column;
  out->end_column = d->endColumn;
  out->severity = static_cast<int32_t>(d->severity);
  out->code = d->code.c_str();
  out->message = d->message;
  out->text = d->text.c_str();
  out->hint = d->hint.c_str();
  out->statement = d->statement.c_str();
  out->task = d->task;
  return ok(p);
  });
}

int tervin_diagnostic_text(const tervin_plant* p, int i, char* buf, int size) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    const tervin::Diagnostic* d = tervin::api::diagnosticAt(p, i);
    if (d == nullptr) return fail(p, TERVIN_NOT_FOUND, "no diagnostic " + std::to_string(i));
    return tervin::api::copyText(p, tervin::formatDiagnostic(*d), buf, size);
  });
}

int tervin_calculate(tervin_plant* p, int task) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guardedWithConsole(p, [&] {
    // A single task is a scan of its own. To count several tasks as one scan, call
    // tervin_calculate_tasks.
    p->runtime.beginScan();
    const int st = tervin::api::calculateOne(p, task);
    return st == TERVIN_OK ? ok(p) : st;
  });
}

int tervin_calculate_tasks(tervin_plant* p, const int* tasks, int n) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guardedWithConsole(p, [&] {
    if (n < 0 || (n > 0 && tasks == nullptr)) return fail(p, TERVIN_BAD_ARGUMENT, "no task list");
    // An empty list must not reach calculateList, where a null pointer would mean all seven tasks.
    // It succeeds without starting a scan.
    const int st = n == 0 ? TERVIN_OK : tervin::api::calculateList(p, tasks, n);
    return st == TERVIN_OK ? ok(p) : st;
  });
}

int tervin_reload(tervin_plant* p) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guardedWithConsole(p, [&] { return tervin::api::reload(p); });
}

void tervin_interrupt(tervin_plant* p, int on) {
  // Relaxed order is enough because the flag stands alone: no other data is passed between the
  // threads with it.
  if (p != nullptr) p->interrupt.store(on != 0, std::memory_order_relaxed);
}

int tervin_find(const tervin_plant* p, const char* tag, int* point) {
  if (p == nullptr || point == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    const int st = tervin::api::findPoint(p, tag, point);
    return st == TERVIN_OK ? ok(p) : st;
  });
}

int tervin_get(const tervin_plant* p, int point, double* value, int16_t* quality) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (!tervin::api::validPoint(point)) return tervin::api::badPoint(p, point);
    // Either pointer may be null when the caller wants just the other word.
    if (value != nullptr) *value = tervin::VGET(p->state, point);
    if (quality != nullptr) *quality = tervin::QGET(p->state, point);
    return ok(p);
  });
}

int tervin_set(tervin_plant* p, int point, double value, int16_t quality) {
  return tervin::api::setAt(p, point, [&](tervin::State& s) { tervin::api::setPoint(s, point, value, quality); });
}

int tervin_set_value(tervin_plant* p, int point, double value) {
  return tervin::api::setAt(p, point, [&](tervin::State& s) { tervin::VSET(s, point, value); });
}

int tervin_set_quality(tervin_plant* p, int point, int16_t quality) {
  return tervin::api::setAt(p, point, [&](tervin::State& s) { tervin::QSET(s, point, quality); });
}

int tervin_get_tag(const tervin_plant* p, const char* tag, double* value, int16_t* quality) {
  int point = 0;
  // tervin_find also checks the plant and the tag for null and leaves its error text, so its
  // status can be returned as it is.
  if (const int st = tervin_find(p, tag, &point); st != TERVIN_OK) return st;
  return tervin_get(p, point, value, quality);
}

int tervin_set_tag(tervin_plant* p, const char* tag, double value, int16_t quality) {
  int point = 0;
  if (const int st = tervin_find(p, tag, &point); st != TERVIN_OK) return st;
  return tervin_set(p, point, value, quality);
}

int tervin_tag(const tervin_plant* p, int point, char* buf, int size) {
  // Trailing blanks are kept, since a tag is a field of fixed width; a buffer of 13 bytes holds
  // the longest tag and its NUL.
  return tervin::api::fieldText<12>(p, point, buf, size, false, tervin::TGET);
}

int tervin_text(const tervin_plant* p, int point, char* buf, int size) {
  // The text is padded to its field, so trailing blanks are cut here; 54 characters and the NUL
  // fit 55 bytes.
  return tervin::api::fieldText<54>(p, point, buf, size, true, tervin::CGET);
}

// A negative count in the state is shown as 0.
int tervin_point_count(const tervin_plant* p) { return p == nullptr ? 0 : std::max(0, p->state.nvalue); }

int tervin_written_points(const tervin_plant* p, int* points, int capacity, int* count) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] { return tervin::api::writtenPoints(p, points, capacity, count); });
}

int tervin_input_points(const tervin_plant* p, const int* tasks, int n_tasks, int* points, int capacity,
                        int* count) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] { return tervin::api::inputPoints(p, tasks, n_tasks, points, capacity, count); });
}

int tervin_snapshot_save(const tervin_plant* p, const char* path) {
  return tervin::api::snapshotFile(p, path, tervin::DUMPImpl, "write");
}

int tervin_snapshot_load(tervin_plant* p, const char* path) {
  return tervin::api::snapshotFile(p, path, tervin::LOADImpl, "read");
}

int tervin_close_listing(tervin_plant* p) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    tervin::LUPCLS(p->state);
    return ok(p);
  });
}

int tervin_set_console(tervin_plant* p, int fd) {
  if (p == nullptr || fd < -1) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    // What was written so far goes out first, so that it stays ahead of later output when both
    // streams lead to the same place.
    std::fflush(p->console != nullptr ? p->console : stdout);
    // Descriptor 1 is not duplicated: the plant goes back to the process's own stdout stream and
    // shares its buffer, which keeps its lines in order with those of the program.
    if (fd == 1) {
      tervin::api::attachConsole(p, nullptr);
      return ok(p);
    }
    int err = 0;
    // If this fails the old console is still attached and in use, because nothing has been
    // exchanged yet.
    std::FILE* f = tervin::api::openConsole(fd, err);
    if (f == nullptr)
      return fail(p, TERVIN_IO_ERROR, "cannot use descriptor " + std::to_string(fd) + " as the console: " +
                                          tervin::io::systemError(err));
    tervin::api::attachConsole(p, f);
    return ok(p);
  });
}

int tervin_batch(tervin_plant* p, int rows, const int* in_points, int n_in, const double* in_values,
                 const int16_t* in_qualities, int gaps, const int* tasks, int n_tasks, const int* out_points,
                 int n_out, double* out_values, int16_t* out_qualities, int* rows_done) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guardedWithConsole(p, [&] {
    // The null pointer in place of the uncertainties turns the analysis off, so every row is
    // calculated by the tasks alone.
    return tervin::api::batch(p, rows, in_points, n_in, in_values, in_qualities, gaps, tasks, n_tasks,
                              out_points, n_out, out_values, out_qualities, nullptr, rows_done);
  });
}

int tervin_runtime_count(const tervin_plant* p) {
  return p == nullptr ? 0 : static_cast<int>(p->runtime.count());
}

int64_t tervin_runtime_dropped(const tervin_plant* p) { return p == nullptr ? 0 : p->runtime.dropped(); }

int tervin_runtime_get(const tervin_plant* p, int i, tervin_runtime_diagnostic* out) {
  if (p == nullptr || out == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (i < 0 || static_cast<size_t>(i) >= p->runtime.count())
      return fail(p, TERVIN_NOT_FOUND, "no run-time diagnostic " + std::to_string(i));
    // The occurrence is copied into the plant, so the strings handed out stay valid until the next
    // call of this function, even if the log is cleared in between.
    tervin::RuntimeDiagnostic& r = p->lastRuntime;
    r = p->runtime.get(static_cast<size_t>(i));
    // Set after the copy: if the copy throws, the index must not claim an occurrence that is not
    // held.
    p->lastRuntimeIndex = i;
    out->file = r.d.file.c_str();
    out->line = r.d.line;
    out->column = r.d.column;
    out->severity = static_cast<int32_t>(r.d.severity);
    out->code = r.d.code.c_str();
    out->text = r.d.text.c_str();
    out->hint = r.d.hint.c_str();
    out->statement = r.d.statement.c_str();
    out->task = r.d.task;
    out->instruction = r.instruction;
    out->symbol = r.symbol.c_str();
    out->a = r.a;
    out->b = r.b;
    out->scan = r.scan;
    return ok(p);
  });
}

int tervin_instruments_load(tervin_plant* p, const char* path) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] { return tervin::api::loadInstruments(p, path); });
}

int tervin_instrument_count(const tervin_plant* p) {
  return p == nullptr ? 0 : static_cast<int>(p->instruments.size());
}

int tervin_instrument_get(const tervin_plant* p, int i, tervin_instrument* out) {
  if (p == nullptr || out == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (i < 0 || static_cast<size_t>(i) >= p->instruments.size())
      return fail(p, TERVIN_NOT_FOUND, "no instrument " + std::to_string(i));
    // The note is handed out as a pointer into the table, so it lasts only until the instrument is
    // replaced or the table loaded or cleared.
    const tervin::analysis::Instrument& in = p->instruments[static_cast<size_t>(i)];
    *out = {in.point, in.systematic, in.systematicPercent ? 1 : 0, in.random, in.randomPercent ? 1 : 0,
            in.note.c_str()};
    return ok(p);
  });
}

int tervin_runtime_text(const tervin_plant* p, int i, char* buf, int size) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (i < 0 || static_cast<size_t>(i) >= p->runtime.count())
      return fail(p, TERVIN_NOT_FOUND, "no run-time diagnostic " + std::to_string(i));
    // The text of the occurrence just got is built from what it holds.
    const bool held = p->lastRuntimeIndex == i;
    return tervin::api::copyText(
        p, tervin::formatRuntime(held ? p->lastRuntime : p->runtime.get(static_cast<size_t>(i))), buf, size);
  });
}

int tervin_runtime_clear(tervin_plant* p) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  p->runtime.clear();
  // After clearing, number 0 will be a new occurrence; with the old index tervin_runtime_text
  // would show the old one for it.
  p->lastRuntimeIndex = -1;
  return ok(p);
}

int tervin_runtime_reset(tervin_plant* p) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  p->runtime.reset();
  // The held occurrence is given up here for the same reason as in tervin_runtime_clear.
  p->lastRuntimeIndex = -1;
  return ok(p);
}

int tervin_runtime_summary_count(const tervin_plant* p) {
  return p == nullptr ? 0 : static_cast<int>(p->runtime.summary().size());
}

int tervin_runtime_summary_get(const tervin_plant* p, int i, tervin_runtime_summary* out) {
  if (p == nullptr || out == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    const auto& rows = p->runtime.summary();
    if (i < 0 || static_cast<size_t>(i) >= rows.size())
      return fail(p, TERVIN_NOT_FOUND, "no run-time summary row " + std::to_string(i));
    const auto& row = rows[static_cast<size_t>(i)];
    // A member of its own, apart from lastRuntime, so that reading a summary row does not spoil
    // the strings of an occurrence handed out before.
    tervin::RuntimeDiagnostic& r = p->lastSummary;
    // The place and the texts come from the first occurrence of the row, while the count and the
    // scans below come from the row itself.
    r = p->runtime.first(static_cast<size_t>(i));
    out->code = r.d.code.c_str();
    out->severity = static_cast<int32_t>(r.d.severity);
    out->task = row.task;
    out->instruction = row.instruction;
    out->file = r.d.file.c_str();
    out->line = r.d.line;
    out->column = r.d.column;
    out->symbol = r.symbol.c_str();
    out->count = row.count;
    out->first_scan = row.firstScan;
    out->last_scan = row.lastScan;
    return ok(p);
  });
}

int tervin_runtime_summary_text(const tervin_plant* p, int i, char* buf, int size) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    if (i < 0 || static_cast<size_t>(i) >= p->runtime.summary().size())
      return fail(p, TERVIN_NOT_FOUND, "no run-time summary row " + std::to_string(i));
    return tervin::api::copyText(p, tervin::formatRuntime(p->runtime.first(static_cast<size_t>(i))), buf,
                                 size);
  });
}

int64_t tervin_scan_count(const tervin_plant* p) { return p == nullptr ? 0 : p->runtime.scan(); }

int tervin_set_range_messages(tervin_plant* p, int on) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  // Written out before the switch, so that messages already produced are not held back behind it.
  std::fflush(p->console != nullptr ? p->console : stdout);
  p->rangeMessages = on != 0;
  p->state.steam.out = !p->rangeMessages ? nullptr : (p->console != nullptr ? p->console : stdout);
  return ok(p);
}

int tervin_instrument_set(tervin_plant* p, const tervin_instrument* in) {
  if (p == nullptr || in == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] { return tervin::api::setInstrument(p, *in); });
}

int tervin_instruments_clear(tervin_plant* p) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  // Only the table is emptied; the diagnostics of the load stay in the list until the next load or
  // compile.
  p->instruments.clear();
  return ok(p);
}

int tervin_sensitivity(tervin_plant* p, const int* in_points, int n_in, const int* out_points, int n_out,
                       const int* tasks, int n_tasks, double* out_values, tervin_sensitivity_entry* entries) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  // Plain guarded is enough, because an analysis writes nothing to the console; the batch calls
  // calculate the plant and flush.
  return guarded(p, [&] {
    return tervin::api::sensitivity(p, in_points, n_in, out_points, n_out, tasks, n_tasks, out_values, entries);
  });
}

int tervin_uncertainty(tervin_plant* p, const int* out_points, int n_out, const int* tasks, int n_tasks,
                       tervin_uncertainty_result* results, double* contributions, tervin_sensitivity_entry* entries) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] {
    return tervin::api::uncertainty(p, out_points, n_out, tasks, n_tasks, results, contributions, entries);
  });
}

int tervin_batch_uncertainty(tervin_plant* p, int rows, const int* in_points, int n_in, const double* in_values,
                             const int16_t* in_qualities, int gaps, const int* tasks, int n_tasks,
                             const int* out_points, int n_out, double* out_values, int16_t* out_qualities,
                             double* out_uncertainties, int* rows_done) {
  if (p == nullptr) return TERVIN_BAD_ARGUMENT;
  // Unlike tervin_uncertainty this moves the plant on: each row is stored and calculated, and
  // after the call the state is that of the last row done.
  return guardedWithConsole(p, [&] {
    return tervin::api::batch(p, rows, in_points, n_in, in_values, in_qualities, gaps, tasks, n_tasks,
                              out_points, n_out, out_values, out_qualities, out_uncertainties, rows_done);
  });
}

int tervin_crossing_text(const tervin_plant* p, const tervin_sensitivity_entry* e, char* buf, int size) {
  if (p == nullptr || e == nullptr) return TERVIN_BAD_ARGUMENT;
  return guarded(p, [&] { return tervin::api::copyText(p, tervin::api::crossingText(p->state, *e), buf, size); });
}

const char* tervin_last_error(const tervin_plant* p) {
  // The pointer leads into the plant's own string and is good only until the next call that sets
  // or clears the text.
  return p == nullptr ? "no plant" : p->lastError.c_str();
}

const char* tervin_status_text(int status) {
  // The number comes from the caller, so it is checked before it indexes the table.
  if (status < 0 || status >= tervin::api::kStatusCount) return "unknown status";
  return tervin::api::kStatusTexts[status];
}

const char* tervin_version(void) { return TERVIN_VERSION_STRING; }

}  // extern "C"
