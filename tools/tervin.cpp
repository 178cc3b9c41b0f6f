// tervin: the command-line host for plant engineers. It does what a plant's
// monitoring host does through the exports, on a State of its own: compile
// the plant directory's sources, calculate tasks, and show the points.
//
//   tervin run [DIR] [--cycles N] [--tasks LIST] [--show TAGS] [--format F]
//              [--load FILE] [--dump FILE] [--follow [--interval S]]
//   tervin compile [DIR]
//
// Where the library would end a host process (a fatal message, an unreadable
// source list), the host says why in one line and exits with status 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cli.h"
#include "control/calculate.h"
#include "control/compile.h"
#include "control/image.h"
#include "host/access.h"
#include "platform/stop.h"
#include "tervin/state.h"

namespace tervin::cli {

namespace {

// Channel on which the task sources are opened; clear of the library's own.
constexpr int kSourceUnit = 21;

std::atomic<bool> interrupted{false};
extern "C" void onInterrupt(int) { interrupted = true; }

std::string slotName(const State& s, int slot) {
  if (s.slotFlag[slot] <= 0) return "";
  const auto& name = s.bfname[slot];
  size_t n = name.size();
  while (n > 0 && name[n - 1] == ' ') --n;
  return std::string(name.data(), n);
}

std::string messageText(const State& s, int n) {
  if (n < 1 || n > kMessages) return "";
  const int len = std::clamp(s.messages.length[n], 0, kLineWidth);
  std::string t(s.messages.text[n].data(), static_cast<size_t>(len));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

bool imageSlotsNamed(const State& s) {
  return s.slotFlag[kSlotFlag] > 0 && s.slotFlag[kSlotImage] > 0;
}

// One line for a stop the library raised; false when it ends the run.
bool reportStop(const State& s, const ProgramStop& stop, const char* during) {
  switch (stop.reason) {
    case ProgramStop::Reason::SourceList:
      std::fprintf(stderr,
                   "tervin: EXFORM.DAT or the source list it names could not be read "
                   "(missing, empty, a slot above 210, or a wrong check total)\n");
      return false;
    case ProgramStop::Reason::FatalMessage: {
      const std::string text = messageText(s, stop.message);
      const std::string where =
          stop.task > 0 ? "in task " + std::to_string(stop.task) : std::string("at start-up");
      const std::string listing = slotName(s, kSlotListing);
      std::fprintf(stderr, "tervin: %s stopped by message %d (%s) %s; see the listing %s\n",
                   during, stop.message, text.empty() ? "no text" : text.c_str(), where.c_str(),
                   listing.empty() ? "(none)" : listing.c_str());
      return false;
    }
    case ProgramStop::Reason::ImageWritten:
      return true;
  }
  return false;
}

enum class Outcome { Returned, ImageWritten, Failed };

// Runs body, turning a library stop or an internal fault into an outcome.
template <typename Body>
Outcome guarded(State& s, const char* during, Body body) {
  try {
    body();
    return Outcome::Returned;
  } catch (const ProgramStop& stop) {
    return reportStop(s, stop, during) ? Outcome::ImageWritten : Outcome::Failed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tervin: internal error while %s: %s\n", during, e.what());
    return Outcome::Failed;
  }
}

bool enterPlant(const std::string& dir) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  if (ec) {
    std::fprintf(stderr, "tervin: cannot enter the plant directory '%s': %s\n", dir.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

// A snapshot path given on the command line is taken relative to where the
// command was started, not to the plant directory.
std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

void reportImage(const State& s) {
  std::fprintf(stderr,
               "tervin: the compile wrote the compiled image file %s and set the reload flag "
               "file %s\n",
               slotName(s, kSlotImage).c_str(), slotName(s, kSlotFlag).c_str());
}

void reportReload(const State& s, const ReloadReport& r, int cycle) {
  if (!r.flagSeen) return;
  const std::string image = slotName(s, kSlotImage);
  if (!r.imageOpened) {
    std::fprintf(stderr, "tervin: cycle %d: reload flag was set but the image file %s "
                 "could not be opened; tables unchanged\n", cycle, image.c_str());
  } else {
    std::fprintf(stderr, "tervin: cycle %d: reloaded %d task block(s) from %s%s\n", cycle,
                 r.blocksLoaded, image.c_str(),
                 r.damaged ? " (the image is damaged: a block was cut short and not applied)" : "");
  }
}

void summarize(const State& s) {
  for (int k = 1; k <= kTasks; ++k) {
    if (s.tasks[k].npt <= 0) continue;
    std::printf("task %d  %-20s %4d instructions\n", k, slotName(s, kSlotListing + k).c_str(),
                s.tasks[k].npt);
  }
  const std::string listing = slotName(s, kSlotListing);
  if (!listing.empty()) std::printf("listing: %s\n", listing.c_str());
}

// Resolves --show tags, or picks the points worth showing.
bool choosePoints(const State& s, const Options& o, std::vector<int>& points) {
  points.clear();
  if (o.show.empty()) {
    points = interestingPoints(s);
    return true;
  }
  for (const std::string& tag : o.show) {
    const int32_t p = findTag(s, tag.c_str());
    if (p <= 0) {
      std::fprintf(stderr, "tervin: no point has the tag '%s'\n", tag.c_str());
      return false;
    }
    points.push_back(p);
  }
  return true;
}

void printPoints(const State& s, const Options& o, const std::vector<int>& points, int cycle) {
  std::vector<Row> rows;
  for (int p : points) rows.push_back(makeRow(s, p));
  writeRows(stdout, o.format, rows, cycle);
}

bool calculateTasks(State& s, const Options& o) {
  for (int t : o.tasks) {
    if (guarded(s, "calculating", [&] { CALCULATE(s, t); }) == Outcome::Failed) return false;
  }
  return true;
}

void sleepInterval(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!interrupted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int runCommand(State& s, const Options& o) {
  const std::string load = absolutePath(o.load), dump = absolutePath(o.dump);
  if (!enterPlant(o.dir)) return 1;
  const Outcome compiled = guarded(s, "compiling", [&] { COMPILE(s, kSourceUnit); });
  if (compiled == Outcome::Failed) return 1;
  if (compiled == Outcome::ImageWritten) reportImage(s);

  if (!load.empty() && LOADImpl(s, load.c_str()) != 0) {
    std::fprintf(stderr, "tervin: cannot read the snapshot '%s'\n", load.c_str());
    return 1;
  }
  std::vector<int> points;
  if (!choosePoints(s, o, points)) return 1;

  if (!o.follow) {
    for (int c = 0; c < o.cycles; ++c)
      if (!calculateTasks(s, o)) return 1;
    printPoints(s, o, points, 0);
  } else {
    // The reload check runs here first so that a reload can be reported;
    // CALCULATE's own check then finds the flag cleared.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    for (int cycle = 1; !interrupted && (!o.cyclesGiven || cycle <= o.cycles); ++cycle) {
      const ReloadReport r = reloadCheck(s);
      reportReload(s, r, cycle);
      if (r.blocksLoaded > 0 && o.show.empty()) points = interestingPoints(s);
      if (!calculateTasks(s, o)) return 1;
      printPoints(s, o, points, cycle);
      if (!o.cyclesGiven || cycle < o.cycles) sleepInterval(o.interval);
    }
  }

  if (!dump.empty() && DUMPImpl(s, dump.c_str()) != 0) {
    std::fprintf(stderr, "tervin: cannot write the snapshot '%s'\n", dump.c_str());
    return 1;
  }
  return 0;
}

int compileCommand(State& s, const Options& o) {
  if (!enterPlant(o.dir)) return 1;
  const Outcome compiled = guarded(s, "compiling", [&] { COMPILE(s, kSourceUnit); });
  if (compiled == Outcome::Failed) return 1;
  summarize(s);
  if (compiled == Outcome::ImageWritten) {
    std::printf("image: %s written, reload flag %s set\n", slotName(s, kSlotImage).c_str(),
                slotName(s, kSlotFlag).c_str());
    return 0;
  }
  if (!imageSlotsNamed(s)) {
    std::printf("image: none (the source list names no reload flag and image file, "
                "slots 169 and 170)\n");
    return 0;
  }
  bool anyTask = false;
  for (int k = 1; k <= kTasks; ++k) anyTask = anyTask || s.tasks[k].npt > 0;
  if (anyTask && reloadFlag(s) > 0) {
    std::fprintf(stderr, "tervin: image not written: the reload flag %s is still set "
                 "(the previous image has not been loaded yet)\n", slotName(s, kSlotFlag).c_str());
  } else if (anyTask) {
    std::fprintf(stderr, "tervin: image not written: the image file %s could not be created\n",
                 slotName(s, kSlotImage).c_str());
  } else {
    std::fprintf(stderr, "tervin: image not written: no task compiled any instruction\n");
  }
  return 1;
}

}  // namespace

}  // namespace tervin::cli

int main(int argc, char** argv) {
  using namespace tervin::cli;
  const Parsed parsed = parseArguments(argc, argv);
  if (parsed.kind == Parsed::Kind::Help) {
    printUsage(stdout);
    return 0;
  }
  if (parsed.kind == Parsed::Kind::Error) {
    std::fprintf(stderr, "tervin: %s\nTry 'tervin --help' for more information.\n",
                 parsed.error.c_str());
    return 2;
  }
  auto state = std::make_unique<tervin::State>();
  const Options& o = parsed.options;
  const int status = o.command == "compile" ? compileCommand(*state, o) : runCommand(*state, o);
  state->channels.closeAll();
  std::fflush(stdout);
  return status;
}
