// Faults around the compile and calculate drivers: a reload flag with no
// usable image, a compiling and a calculating process sharing the image files
// for many cycles, two compiles of different plants racing for the same image
// files, a compile stopped or out of disk space halfway, output files that
// cannot be created or are no regular files, task sources that cannot be
// read, and a compiled image damaged after its first valid blocks. Each must
// leave the calculating state with complete tables only, the image files
// with one whole image, and no run may crash, hang or read outside the tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "control/calculate.h"
#include "control/compile.h"
#include "control/image.h"
#include "host/access.h"
#include "platform/stop.h"
#include "support/test_support.h"
#include "diag/diagnostics.h"

namespace tervin {
namespace {

constexpr int kSourceUnit = 20;

// The fixture plant: its tasks, inputs and the outputs they give.
constexpr std::array<int, 4> kPlantTasks = {1, 3, 5, 6};
struct PointValue {
  int point;
  double value;
};
constexpr std::array<PointValue, 3> kInputs = {{{1, 2.5}, {3, 7.0}, {6, 4.0}}};
struct Output {
  int task, point;
  double value;
};
constexpr std::array<Output, 6> kOutputs = {{
    {1, 2, 20.0},   // four passes of 2.5, doubled
    {3, 4, 71.5},   // F1(7) + 1.5
    {3, 5, 2.0},    // the branch for Y > 50
    {5, 7, 21.0},   // (4 * 2 + 3) / 0.5 - 1
    {5, 8, 21.25},  // MAX(11, 21) + 0.25
    {6, 9, 13.5},   // 2.5 + 7 + 4
}};
// Written into the output points before a cycle: a task that has no tables
// leaves it there.
constexpr double kUnset = -12345.0;

using test::flagValue;
using test::setFlag;

// Temporary files of a handover left in dir (names ending ".tmp"), one per
// line; empty when there is none.
std::string tempFilesBeside(const std::string& dir) {
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found += name + "\n";
  }
  return found;
}

// Runs body in a child process whose files cannot grow past bytes (a full
// disk stands in for it) and gives the child's exit status: what body
// returns, 4 for an exception it lets out, -1 when the child did not exit.
int exitStatusOnAFullDisk(rlim_t bytes, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int status = 4;
    try {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{bytes, bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      status = body();
    } catch (...) {
      status = 4;
    }
    _exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tables a compiled image saves for a task, equal in a and b. Symbol
// values are saved too, but executing the task changes them, so they are
// left out.
bool sameSavedTables(const Task& a, const Task& b) {
  auto eq = [](const auto& x, const auto& y, int n) {
    return std::equal(x.begin() + 1, x.begin() + 1 + n, y.begin() + 1,
                      [](const auto& u, const auto& v) { return std::memcmp(&u, &v, sizeof u) == 0; });
  };
  if (a.ncons != b.ncons || a.nsym != b.nsym || a.nif != b.nif || a.ngo != b.ngo ||
      a.nlab != b.nlab || a.nc != b.nc || a.np != b.np || a.npt != b.npt || a.nf1 != b.nf1 ||
      a.funcState != b.funcState)
    return false;
  for (int j = 1; j <= a.np; ++j) {
    const Instruction &x = a.inst[j], &y = b.inst[j];
    if (x.a != y.a || x.op != y.op || x.b != y.b || x.r != y.r) return false;
  }
  return eq(a.consName, b.consName, a.ncons) && eq(a.consValue, b.consValue, a.ncons) &&
         eq(a.symName, b.symName, a.nsym) && eq(a.tcon, b.tcon, a.nc) &&
         eq(a.ifs, b.ifs, a.nif) && eq(a.gotos, b.gotos, a.ngo) &&
         eq(a.labels, b.labels, a.nlab) && eq(a.funcName, b.funcName, a.nf1) &&
         eq(a.funcFirst, b.funcFirst, a.nf1) && eq(a.funcLast, b.funcLast, a.nf1) &&
         (a.nf1 == 0 || (eq(a.funcX, b.funcX, kMaxFuncD) && eq(a.funcY, b.funcY, kMaxFuncD)));
}

// Which tasks had tables when they were calculated: any CALCULATE may
// reload every task, so a task calculated early in a cycle may have been
// given its tables only by a later one.
using TasksRun = std::array<bool, kTasks + 1>;

// Sets the inputs, clears the outputs and calculates every task once.
TasksRun calculateAll(State& s, const CalculateOptions& options = {}) {
  for (const PointValue& in : kInputs) s.store.value[in.point] = in.value;
  for (const Output& out : kOutputs) s.store.value[out.point] = kUnset;
  TasksRun ran{};
  for (int k = 1; k <= kTasks; ++k) {
    CALCULATE(s, k, options);
    ran[k] = s.tasks[k].npt != 0;
  }
  return ran;
}

// Checks every task of a calculating state against the state that compiled
// the plant itself: a task has either no tables or exactly the compiled ones,
// and the outputs of a task that ran are exactly those of the plant. Empty
// when all holds, else what did not.
std::string completeBlocksOnly(const State& calc, const State& ref, const TasksRun& ran) {
  std::ostringstream bad;
  for (int k = 1; k <= kTasks; ++k) {
    const Task& t = calc.tasks[k];
    if (t.npt != 0 && !sameSavedTables(t, ref.tasks[k])) bad << " task " << k << " tables differ;";
    for (const Output& out : kOutputs) {
      if (out.task != k) continue;
      const double want = ran[k] ? out.value : kUnset;
      if (calc.store.value[out.point] != want)
        bad << " task " << k << " point " << out.point << " = " << calc.store.value[out.point]
            << ", not " << want << ";";
    }
  }
  return bad.str();
}

// Runs in a temporary copy of the fault plant.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : dir(true) { test::copyFixture("faults", dir.path()); }
  static void useList(const std::string& list) { test::writeFile("EXFORM.DAT", list + "\n"); }

  // A state that compiled the plant in its own process (no image files).
  static std::unique_ptr<State> compiledHere() {
    auto s = test::freshState();
    useList("plant.lst");
    COMPILE(*s, kSourceUnit);
    return s;
  }
  // Compiles the plant into the image files, as a separate compiling
  // process does: the run ends with the image written.
  static void compileImage() {
    auto s = test::freshState();
    useList("plant-image.lst");
    try {
      COMPILE(*s, kSourceUnit);
      ADD_FAILURE() << "the compile returned without writing the image";
    } catch (const ProgramStop& stop) {
      EXPECT_EQ(stop.reason, ProgramStop::Reason::ImageWritten);
    }
  }
  // A calculating state: set up from the image source list, no task compiled.
  static std::unique_ptr<State> calculating() {
    auto s = test::freshState();
    useList("plant-image.lst");
    COMPILE(*s, 0);
    return s;
  }
  // Writes the image bytes with the damage done to them, raises the reload
  // flag and lets a new calculating state check it.
  struct Reload {
    std::unique_ptr<State> calc;
    ReloadReport rep;
  };
  static Reload reloadDamaged(std::string bytes, const std::function<void(std::string&)>& damage) {
    damage(bytes);
    test::writeFile("image.dat", bytes);
    setFlag("flag.dat", 1);
    Reload r{calculating(), {}};
    r.rep = reloadCheck(*r.calc);
    return r;
  }

  test::TempDir dir;
};

// ---- the reload flag without a usable image --------------------------------

TEST_F(FaultTest, FlagWithoutAUsableImageClearsTheFlagAndKeepsTheTables) {
  const auto ref = compiledHere();
  compileImage();
  const std::string image = test::readFile("image.dat");
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"image missing", [] { std::filesystem::remove("image.dat"); }},
      {"image is a directory",
       [] {
         std::filesystem::remove("image.dat");
         std::filesystem::create_directory("image.dat");
       }},
      {"image empty", [] { test::writeFile("image.dat", ""); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all("image.dat");
    test::writeFile("image.dat", image);
    setFlag("flag.dat", 1);
    auto calc = calculating();
    ASSERT_EQ(completeBlocksOnly(*calc, *ref, calculateAll(*calc)), "") << c.name;  // loads the image
    ASSERT_GT(calc->tasks[1].npt, 0) << c.name;

    c.spoil();
    setFlag("flag.dat", 1);
    calc->flagWatch.nextLookMs = 0;  // raised by other means: seen at the next look
    const TasksRun ran = calculateAll(*calc);
    EXPECT_EQ(flagValue("flag.dat"), 0) << c.name;
    for (int k : kPlantTasks) EXPECT_TRUE(sameSavedTables(calc->tasks[k], ref->tasks[k])) << c.name << k;
    EXPECT_EQ(completeBlocksOnly(*calc, *ref, ran), "") << c.name;
  }
}

// ---- a compiling and a calculating process at the same time ----------------

// The other process: compiles the plant over and over until the stop file
// appears. A run either writes the image (and ends with its program stop) or
// returns early because the previous image has not been loaded yet. Exit
// status 0 when at least one image was written, else a failure code.
[[noreturn]] void compileUntilStopped() {
  int written = 0;
  int status = 0;
  try {
    auto w = test::freshState();
    while (!test::fileExists("stop")) {
      try {
        COMPILE(*w, kSourceUnit);
      } catch (const ProgramStop& stop) {
        if (stop.reason != ProgramStop::Reason::ImageWritten) {
          status = 3;
          break;
        }
        ++written;
      }
      w->channels.closeAll();
    }
  } catch (...) {
    status = 4;
  }
  _exit(status != 0 ? status : written > 0 ? 0 : 2);
}

// Stops and reaps the compiling process however the test ends.
struct Compiler {
  pid_t pid = -1;
  int status = -1;
  int stop() {
    if (pid > 0) {
      test::writeFile("stop", "");
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    return status;
  }
  ~Compiler() { stop(); }
};

TEST_F(FaultTest, CompilingAndCalculatingProcessesShareTheImage) {
  // At least this many cycles, and on until this many reloads were seen and
  // this many blocks loaded.
  constexpr int kCycles = 2000, kReloads = 25, kCycleLimit = 100000;
  const auto ref = compiledHere();
  auto calc = calculating();  // leaves EXFORM.DAT on the image source list

  Compiler child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) compileUntilStopped();

  // The writer sets the flag before it writes the first block, so a reader
  // that polls as fast as this one mostly meets an image not yet written. On
  // every other cycle the flag is therefore set here as well: those reloads
  // meet the image at every stage of its writing.
  int cycles = 0, reloads = 0, blocks = 0, cutShort = 0;
  std::string fault;
  for (; fault.empty() && cycles < kCycleLimit &&
         (cycles < kCycles || reloads < kReloads || blocks < kReloads);
       ++cycles) {
    if (cycles % 2 == 1) setFlag("flag.dat", 1);
    // Checked here as the command-line host does, to count the reloads;
    // CALCULATE's own check may reload as well.
    const ReloadReport r = reloadCheck(*calc);
    reloads += r.flagSeen;
    blocks += r.blocksLoaded;
    cutShort += r.damaged;
    fault = completeBlocksOnly(*calc, *ref, calculateAll(*calc));
  }
  const int status = child.stop();
  EXPECT_EQ(fault, "") << "after cycle " << cycles;
  EXPECT_GE(reloads, kReloads) << cycles << " cycles";
  EXPECT_GE(blocks, kReloads) << cycles << " cycles";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  RecordProperty("cycles", cycles);
  RecordProperty("reloads", reloads);
  RecordProperty("blocks_loaded", blocks);
  RecordProperty("cut_short", cutShort);

  // The compiling process ends between runs: its last image is complete.
  setFlag("flag.dat", 1);
  calc->flagWatch.nextLookMs = 0;  // raised by other means: seen at the next look
  EXPECT_EQ(reloadCheck(*calc).blocksLoaded, static_cast<int>(kPlantTasks.size()));
  for (int k : kPlantTasks) EXPECT_GT(calc->tasks[k].npt, 0) << k;
  EXPECT_EQ(completeBlocksOnly(*calc, *ref, calculateAll(*calc)), "");
}

// ---- output files that cannot be created -----------------------------------

// A one-task-per-slot plant written by the test: task 1 uses a name that is
// not defined (message 18, fatal with a listing open), task 2 is clean.
class OutputFaultTest : public FaultTest {
 protected:
  void plant(const std::string& extraSlots) {
    test::writeFile("one.for", "*FORM\n! a comment for the trace\nVALUE002 = NOSUCH + 1\nVALUE003 = 4\n");
    test::writeFile("two.for", "*FORM\nVALUE004 = 5   ! another\n");
    test::writeFile("ctl.dat", "18:UNDEFINED NAME\nEND\nVALUE 20\nEND\n");
    test::writeFile("out.lst", "151 ctl.dat\n154 one.for\n155 two.for\n" + extraSlots);
    useList("out.lst");
  }
};

TEST_F(OutputFaultTest, ListingOrTraceThatCannotBeCreated) {
  std::filesystem::create_directory("adir");
  const struct {
    const char* name;
    const char* slots;
  } cases[] = {
      {"listing names a directory", "153 adir\n"},
      {"listing in a missing directory", "153 nodir/listing.txt\n"},
      {"trace names a directory", "168 adir\n"},
      {"trace in a missing directory", "168 nodir/trace.txt\n"},
      {"both cannot be created", "153 adir\n168 nodir/trace.txt\n"},
  };
  for (const auto& c : cases) {
    plant(c.slots);
    auto s = test::freshState();
    // Without a listing the undefined name abandons its statement only.
    ASSERT_NO_THROW(COMPILE(*s, kSourceUnit)) << c.name;
    EXPECT_EQ(s->listingUnit, 0) << c.name;
    if (std::string(c.slots).find("168") != std::string::npos) {
      EXPECT_EQ(s->traceUnit, 0) << c.name;
    }
    EXPECT_GT(s->tasks[1].npt, 0) << c.name;
    EXPECT_GT(s->tasks[2].npt, 0) << c.name;
    CALCULATE(*s, 1);
    CALCULATE(*s, 2);
    EXPECT_EQ(s->store.value[3], 4.0) << c.name;
    EXPECT_EQ(s->store.value[4], 5.0) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory("adir")) << c.name;
    EXPECT_FALSE(std::filesystem::exists("nodir")) << c.name;
  }
}

// An image file or a flag file that cannot be created: the compile stops
// with a failed write naming the file, and leaves the previous image and
// flag exactly as they were, with no temporary file beside them.
TEST_F(OutputFaultTest, ImageFilesThatCannotBeCreated) {
  std::filesystem::create_directory("adir");
  const struct {
    const char* name;
    const char* slots;
    const char* named;  // the file the failure names
  } cases[] = {
      {"image names a directory", "169 flag.dat\n170 adir\n", "adir: "},
      {"image in a missing directory", "169 flag.dat\n170 nodir/image.dat\n", "nodir/image.dat: "},
      {"flag names a directory", "169 adir\n170 image.dat\n", "adir"},
  };
  for (const auto& c : cases) {
    test::writeFile("image.dat", "old image");
    setFlag("flag.dat", 0);
    plant(c.slots);
    auto s = test::freshState();
    try {
      COMPILE(*s, kSourceUnit);
      ADD_FAILURE() << c.name << ": the compile returned";
    } catch (const ProgramStop& stop) {
      EXPECT_EQ(stop.reason, ProgramStop::Reason::WriteFailed) << c.name;
      EXPECT_EQ(stop.detail.rfind(c.named, 0), 0u) << c.name << ": " << stop.detail;
    }
    EXPECT_EQ(test::readFile("image.dat"), "old image") << c.name;
    EXPECT_EQ(flagValue("flag.dat"), 0) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory("adir")) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty("adir")) << c.name;
    EXPECT_FALSE(std::filesystem::exists("nodir")) << c.name;
    EXPECT_FALSE(s->channels.locked()) << c.name;
    EXPECT_EQ(tempFilesBeside("."), "") << c.name;

    auto calc = test::freshState();
    COMPILE(*calc, 0);
    const ReloadReport rep = reloadCheck(*calc);
    EXPECT_EQ(rep.blocksLoaded, 0) << c.name;
    EXPECT_EQ(calc->tasks[1].npt, 0) << c.name;
  }
}

// ---- task sources that cannot be read --------------------------------------

TEST_F(OutputFaultTest, SourceThatCannotBeRead) {
  const struct {
    const char* name;
    std::function<void()> spoil;
    bool needsNonRoot;  // file modes do not keep the superuser out
  } cases[] = {
      {"source is a directory",
       [] {
         std::filesystem::remove("one.for");
         std::filesystem::create_directory("one.for");
       },
       false},
      {"source unreadable", [] { ::chmod("one.for", 0); }, true},
  };
  for (const auto& c : cases) {
    if (c.needsNonRoot && ::geteuid() == 0) continue;
    std::filesystem::remove_all("one.for");
    plant("153 listing.txt\n");
    c.spoil();
    auto s = test::freshState();
    ASSERT_NO_THROW(COMPILE(*s, kSourceUnit)) << c.name;
    s->channels.flush(kUnitListing);
    const auto lines = test::readLines("listing.txt");
    const std::string nothing = (io::ListRecord() << " SOURCE FILE NOTHING" << 1 << 154).str();
    EXPECT_NE(std::find(lines.begin(), lines.end(), nothing), lines.end()) << c.name;
    EXPECT_EQ(s->slotFlag[154], 0) << c.name;
    EXPECT_EQ(s->tasks[1].npt, 0) << c.name;
    EXPECT_GT(s->tasks[2].npt, 0) << c.name;
    ::chmod("one.for", 0644);
  }
}

// ---- a compiled image damaged after its first valid blocks -----------------

// One framed record of the image: payload offset and length.
struct Frame {
  size_t offset;
  uint32_t length;
};

int32_t int32At(const std::string& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
void putInt32(std::string& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
void putInt16(std::string& b, size_t at, int16_t v) { std::memcpy(&b[at], &v, 2); }

// Which count of record 2 decides whether each record 3..24 of a block is
// present (index into record 2; -1: NVALUE of record 1).
constexpr std::array<int, 25> kPresentBy = {
    0, 0, 0,                 // records 1 and 2 are always there
    -1, -1,                  // 3, 4: NVALUE
    0, 1, 2, 3, 4, 8,        // 5..10: CONS, SYM, IF, GO TO, label and FUNCN names
    0, 1,                    // 11, 12: CONS and SYM values
    2, 2, 2, 2, 2,           // 13..17: IF words
    3, 3, 4,                 // 18, 19: GO TO words; 20: label positions
    5, 6, 8, 8,              // 21 TCON, 22 instructions, 23 and 24 functions
};

// The blocks of an image by task: record number to frame.
std::map<int, std::map<int, Frame>> imageBlocks(const std::string& b) {
  std::map<int, std::map<int, Frame>> blocks;
  size_t at = 0;
  auto next = [&] {
    const uint32_t len = static_cast<uint32_t>(int32At(b, at));
    const Frame f{at + 4, len};
    at += 8 + len;
    return f;
  };
  while (at + 4 <= b.size()) {
    const Frame head = next(), counts = next();
    auto& block = blocks[int32At(b, head.offset)];
    block[1] = head;
    block[2] = counts;
    for (int r = 3; r <= 24; ++r) {
      const int by = kPresentBy[static_cast<size_t>(r)];
      const int32_t n = by < 0 ? int32At(b, head.offset + 4) : int32At(b, counts.offset + 4 * by);
      if (n > 0) block[r] = next();
    }
  }
  return blocks;
}

// Damage in a later block: the image is not applied at all, so the follower
// never calculates old tables of one task beside new ones of another.
TEST_F(FaultTest, DamageInALaterBlockLoadsNoBlock) {
  const auto ref = compiledHere();
  compileImage();
  const std::string bytes = test::readFile("image.dat");
  auto blocks = imageBlocks(bytes);
  ASSERT_EQ(blocks.size(), kPlantTasks.size());
  auto& b5 = blocks[5];
  const Frame counts = b5[2], inst = b5[22];
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"NCONS one more", [&](std::string& b) { putInt32(b, counts.offset, int32At(b, counts.offset) + 1); }},
      {"NP one less", [&](std::string& b) { putInt32(b, counts.offset + 24, int32At(b, counts.offset + 24) - 1); }},
      {"NPT above NP", [&](std::string& b) { putInt32(b, counts.offset + 28, kMaxInst); }},
      {"instructions record one instruction short",
       [&](std::string& b) {
         const uint32_t len = inst.length - 8;
         b.erase(inst.offset + len, 8);
         putInt32(b, inst.offset - 4, static_cast<int32_t>(len));
         putInt32(b, inst.offset + len, static_cast<int32_t>(len));
       }},
      {"symbol past the SYM table", [&](std::string& b) { putInt16(b, inst.offset, 7000 + kMaxSym); }},
      {"constant past the CONS table", [&](std::string& b) { putInt16(b, inst.offset + 4, 6000 + kMaxCons); }},
      {"user function past FUNCN", [&](std::string& b) { putInt16(b, inst.offset + 2, 100 + kMaxFuncN + 1); }},
  };
  for (const auto& c : cases) {
    const auto [calc, rep] = reloadDamaged(bytes, c.damage);
    EXPECT_TRUE(rep.damaged) << c.name;
    EXPECT_EQ(rep.blocksLoaded, 0) << c.name;
    EXPECT_EQ(rep.damagedBlock, 3) << c.name;  // after the blocks of tasks 1 and 3
    for (int k : {1, 3, 5, 6}) EXPECT_EQ(calc->tasks[k].npt, 0) << c.name << k;
    EXPECT_EQ(completeBlocksOnly(*calc, *ref, calculateAll(*calc)), "") << c.name;
  }
}

// Damage the reader cannot tell from a plant's own tables is loaded; the
// tasks then run over it without leaving their tables.
TEST_F(FaultTest, AcceptedDamageRunsWithinTheTables) {
  compileImage();
  const std::string bytes = test::readFile("image.dat");
  auto blocks = imageBlocks(bytes);
  auto& b3 = blocks[3];
  const Frame inst = b3[22], ifJm = b3[17], ifIp = b3[15], goJm = b3[19], func = b3[23];
  const size_t last = inst.offset + inst.length - 8;  // words of the last instruction
  const struct {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"IF target past the end", [&](std::string& b) { putInt32(b, ifJm.offset, kMaxInst); }},
      {"IF target negative", [&](std::string& b) { putInt32(b, ifJm.offset, -7); }},
      {"IF relation unknown", [&](std::string& b) { putInt32(b, ifIp.offset, 99); }},
      {"GO TO target far past the end", [&](std::string& b) { putInt32(b, goJm.offset, 1 << 20); }},
      {"function starting past FUNCD", [&](std::string& b) { putInt32(b, func.offset, kMaxFuncD + 1); }},
      {"function range reversed",
       [&](std::string& b) { putInt32(b, func.offset, 2), putInt32(b, func.offset + 4, 1); }},
      {"function range to the end of FUNCD", [&](std::string& b) { putInt32(b, func.offset + 4, kMaxFuncD); }},
      {"opcode that is no instruction", [&](std::string& b) { putInt16(b, last + 2, 57); }},
      {"opcode negative", [&](std::string& b) { putInt16(b, last + 2, -32768); }},
      {"operands outside every range",
       [&](std::string& b) { putInt16(b, last, -32768), putInt16(b, last + 4, 32767), putInt16(b, last + 6, 999); }},
      {"result into the last point", [&](std::string& b) { putInt16(b, last + 6, 5999); }},
  };
  for (const auto& c : cases) {
    const auto [calc, rep] = reloadDamaged(bytes, c.damage);
    EXPECT_FALSE(rep.damaged) << c.name;
    EXPECT_EQ(rep.blocksLoaded, 4) << c.name;
    calculateAll(*calc);
    // The undamaged tasks still give their outputs.
    for (const Output& out : kOutputs) {
      if (out.task == 3) continue;
      EXPECT_EQ(calc->store.value[out.point], out.value) << c.name << out.point;
    }
  }
}

// ---- the handover: atomic, serialised, and never left half done ----------

// Two plants in sub-directories a and b of the test directory, each compiled
// from its own working directory into the shared ../flag.dat and
// ../image.dat. Plant b computes task 6 differently, so its image differs.
class HandoverTest : public FaultTest {
 protected:
  void SetUp() override {
    for (const char* sub : {"a", "b"}) {
      test::copyFixture("faults", sub);
      std::string list = test::readFile(std::string(sub) + "/plant-image.lst");
      for (const char* f : {"flag.dat", "image.dat"}) {
        const size_t at = list.find(f);
        ASSERT_NE(at, std::string::npos);
        list.insert(at, "../");
      }
      test::writeFile(std::string(sub) + "/plant-image.lst", list);
      test::writeFile(std::string(sub) + "/EXFORM.DAT", "plant-image.lst\n");
    }
    test::writeFile("b/task6.for", "*FORM\nVALUE009 = VALUE001 + VALUE003 + VALUE006 + 1\n");
    for (const char* sub : {"a", "b"}) {
      setFlag("flag.dat", 0);
      std::filesystem::current_path(sub);
      const auto t0 = std::chrono::steady_clock::now();
      auto s = test::freshState();
      EXPECT_THROW(COMPILE(*s, kSourceUnit), ProgramStop);
      compileMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - t0).count();
      std::filesystem::current_path("..");
      (std::string(sub) == "a" ? imageA : imageB) = test::readFile("image.dat");
      ref[std::string(sub) == "a" ? 0 : 1] = std::move(s);
    }
    ASSERT_FALSE(imageA.empty());
    ASSERT_NE(imageA, imageB);
    test::writeFile("image.dat", imageA);
    setFlag("flag.dat", 0);
  }
  // Which plant the image bytes are: 0 a, 1 b, -1 neither.
  int whichImage(const std::string& bytes) const { return bytes == imageA ? 0 : bytes == imageB ? 1 : -1; }
  // Which plant the loaded tables of every plant task are: 0, 1 or -1.
  int whichTables(const State& calc) const {
    for (int p : {0, 1}) {
      bool all = true;
      for (int k : kPlantTasks) all = all && sameSavedTables(calc.tasks[k], ref[p]->tasks[k]);
      if (all) return p;
    }
    return -1;
  }

  std::string imageA, imageB;
  std::unique_ptr<State> ref[2];  // the compiling states, tables as compiled
  long long compileMicros = 0;     // a fresh state and one compile of plant b, here
};

// Compiles the plant of sub-directory sub until it has written `images`
// images; a compile refused because the previous image is not loaded yet is
// tried again. Exit status 0, or the failure seen.
[[noreturn]] void compileImages(const char* sub, int images) {
  int status = 0;
  try {
    std::filesystem::current_path(sub);
    auto w = test::freshState();
    for (int written = 0; written < images && status == 0;) {
      try {
        COMPILE(*w, kSourceUnit);
        ::usleep(200);
      } catch (const ProgramStop& stop) {
        if (stop.reason != ProgramStop::Reason::ImageWritten) status = 3;
        ++written;
      }
      w->channels.closeAll();
    }
  } catch (...) {
    status = 4;
  }
  _exit(status);
}

int raceRounds() {
  const char* env = std::getenv("TERVIN_RACE_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 25;
}

// Two compiles of different plants racing for one image and flag, with a
// follower reloading whenever the flag is up: every image on disk at any
// moment, and every image loaded, is exactly one of the two compiles.
TEST_F(HandoverTest, RacingCompilesOfTwoPlantsNeverMixTheirImages) {
  const int rounds = raceRounds();
  auto calc = calculating();
  pid_t pids[2];
  for (int p : {0, 1}) {
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) compileImages(p == 0 ? "a" : "b", rounds);
  }
  int running = 2, statuses[2] = {-1, -1}, loaded[2] = {0, 0}, seen[2] = {0, 0};
  std::string fault;
  while (running > 0 && fault.empty()) {
    const int onDisk = whichImage(test::readFile("image.dat"));
    if (onDisk < 0) fault = "an image on disk is neither compile";
    else ++seen[onDisk];
    const ReloadReport r = reloadCheck(*calc);
    if (r.flagSeen) {
      const int p = whichTables(*calc);
      if (r.damaged || r.blocksLoaded != static_cast<int>(kPlantTasks.size()) || p < 0)
        fault = "a reload loaded " + std::to_string(r.blocksLoaded) + " blocks, not one whole image";
      else ++loaded[p];
    }
    for (int p : {0, 1}) {
      if (pids[p] > 0 && ::waitpid(pids[p], &statuses[p], WNOHANG) == pids[p]) {
        pids[p] = -1;
        --running;
      }
    }
  }
  for (int p : {0, 1})
    if (pids[p] > 0) ::kill(pids[p], SIGKILL), ::waitpid(pids[p], &statuses[p], 0);
  ASSERT_EQ(fault, "") << "after " << loaded[0] + loaded[1] << " reloads";
  for (int p : {0, 1}) {
    ASSERT_TRUE(WIFEXITED(statuses[p])) << p;
    EXPECT_EQ(WEXITSTATUS(statuses[p]), 0) << p;
  }
  // Every image raised the flag once and every flag was consumed by one
  // reload: none was written over before its flag was seen. (The image a
  // reload opens may already be the other compile's next one, written just
  // after the flag was lowered: the reload then takes that newer whole image.)
  const ReloadReport last = reloadCheck(*calc);
  if (last.flagSeen) ++loaded[std::max(whichTables(*calc), 0)];
  EXPECT_EQ(loaded[0] + loaded[1], 2 * rounds);
  for (int p : {0, 1}) EXPECT_GT(loaded[p], 0) << p;
  for (int p : {0, 1}) EXPECT_GT(seen[p], 0) << p;
  EXPECT_EQ(tempFilesBeside("."), "");
  RecordProperty("reloads_a", loaded[0]);
  RecordProperty("reloads_b", loaded[1]);
}

// A compile ended by SIGTERM at any moment of its run leaves the image of
// the previous compile or its own, whole, never a part.
TEST_F(HandoverTest, CompileKilledHalfwayLeavesAWholeImage) {
  constexpr int kRounds = 40;
  int midway = 0, kept = 0, replaced = 0;
  for (int round = 0; round < kRounds; ++round) {
    test::writeFile("image.dat", imageA);
    setFlag("flag.dat", 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Compiles plant b over and over, lowering the flag after each image.
      std::filesystem::current_path("b");
      auto w = test::freshState();
      for (;;) {
        try {
          COMPILE(*w, kSourceUnit);
        } catch (const ProgramStop&) {
        }
        w->channels.closeAll();
        setFlag("../flag.low", 0);  // lowered by rename: never seen half written
        std::filesystem::rename("../flag.low", "../flag.dat");
      }
    }
    // Kills spread over the first three compiles of the child, whatever the
    // speed of this build.
    const long long span = 3 * std::max(compileMicros, 1000LL);
    ::usleep(static_cast<useconds_t>(200 + (round * 7919LL) % span));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << round;
    const int onDisk = whichImage(test::readFile("image.dat"));
    ASSERT_GE(onDisk, 0) << "round " << round << ": the image is neither the old nor the new one";
    ++(onDisk == 0 ? kept : replaced);
    const int32_t flag = flagValue("flag.dat");
    EXPECT_TRUE(flag == 0 || flag == 1) << round;
    // A kill within a handover leaves its temporary files (never read by
    // anyone: they are not the image); they go before the next round.
    const std::string temps = tempFilesBeside(".");
    if (!temps.empty()) ++midway;
    for (const auto& e : std::filesystem::directory_iterator("."))
      if (e.path().extension() == ".tmp") std::filesystem::remove(e.path());
  }
  EXPECT_GT(midway, 0) << "no kill fell within a handover";
  EXPECT_GT(replaced, 0);
  RecordProperty("killed_within_a_handover", midway);
  RecordProperty("old_image_kept", kept);
}

// A disk that fills up while the image is written (a file size limit stands
// in for it): the compile stops with a failed write naming the image, and
// the previous image and flag stay, with no flag raised and no temporary
// file left.
TEST_F(HandoverTest, ImageOnAFullDiskStopsTheCompileAndKeepsTheOldImage) {
  setFlag("flag.dat", 0);
  const int status = exitStatusOnAFullDisk(20000, [] {  // well below one block of 5000 name records
    std::filesystem::current_path("b");
    auto w = test::freshState();
    try {
      COMPILE(*w, kSourceUnit);
    } catch (const ProgramStop& stop) {
      if (stop.reason != ProgramStop::Reason::WriteFailed) return 3;
      // The system's own reason, not a generic one.
      const bool namesImage = stop.detail == "../image.dat: File too large";
      if (!namesImage) std::fprintf(stderr, "detail: %s\n", stop.detail.c_str());
      return namesImage ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0) << "1 returned, 2 wrong detail, 3 other stop, 4 other exception";
  EXPECT_EQ(whichImage(test::readFile("image.dat")), 0);
  EXPECT_EQ(flagValue("flag.dat"), 0);
  EXPECT_EQ(tempFilesBeside("."), "");
}

// An image and a flag named through symbolic links (absolute and relative,
// one a chain of two) are replaced where the links point: the links stay, and
// a reader of either the links or their targets sees the new image.
TEST_F(FaultTest, ImageAndFlagThroughSymbolicLinksReplaceTheirTargets) {
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::create_directory("real");
  std::filesystem::create_symlink(here + "/real/image.dat", "image.dat");
  std::filesystem::create_symlink("real/flag-link", "flag.dat");
  std::filesystem::create_symlink("flag.dat", "real/flag-link");  // relative to real/
  setFlag("real/flag.dat", 0);
  compileImage();
  EXPECT_TRUE(std::filesystem::is_symlink("image.dat"));
  EXPECT_TRUE(std::filesystem::is_symlink("flag.dat"));
  EXPECT_TRUE(std::filesystem::is_symlink("real/flag-link"));
  EXPECT_EQ(flagValue("real/flag.dat"), 1);
  EXPECT_EQ(tempFilesBeside("."), "");
  EXPECT_EQ(tempFilesBeside("real"), "");
  const auto ref = compiledHere();
  auto calc = calculating();
  const ReloadReport r = reloadCheck(*calc);
  EXPECT_TRUE(r.flagSeen);
  EXPECT_EQ(r.blocksLoaded, static_cast<int>(kPlantTasks.size()));
  EXPECT_EQ(flagValue("real/flag.dat"), 0);
  EXPECT_EQ(completeBlocksOnly(*calc, *ref, calculateAll(*calc)), "");
}

// A compile refused because the previous image is not loaded yet leaves the
// lock free for the next one, and the next compile after a reload writes.
TEST_F(HandoverTest, RefusedCompileFreesTheLock) {
  setFlag("flag.dat", 1);
  std::filesystem::current_path("b");
  auto w = test::freshState();
  EXPECT_NO_THROW(COMPILE(*w, kSourceUnit));
  EXPECT_FALSE(w->channels.locked());
  std::filesystem::current_path("..");
  EXPECT_EQ(whichImage(test::readFile("image.dat")), 0);
  EXPECT_EQ(flagValue("flag.dat"), 1);
  setFlag("flag.dat", 0);
  std::filesystem::current_path("b");
  try {
    COMPILE(*w, kSourceUnit);
    ADD_FAILURE() << "no image written";
  } catch (const ProgramStop& stop) {
    EXPECT_EQ(stop.reason, ProgramStop::Reason::ImageWritten);
  }
  std::filesystem::current_path("..");
  EXPECT_EQ(whichImage(test::readFile("image.dat")), 1);
  EXPECT_EQ(flagValue("flag.dat"), 1);
}

// ---- the reload flag read only when its file changed -----------------------

// Sets the flag file's modification time back, as for a flag written long
// ago (a stamp is trusted only when older than the timestamp tick).
void ageFile(const std::string& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A flag changed by other means than a compile of this library is seen at
// the next look at the flag file, at most a second later (the look is made
// due here, as if the second had passed).
TEST_F(FaultTest, ReloadFlagChangedBetweenCalculatesIsSeen) {
  compileImage();  // raises the flag
  const struct {
    const char* name;
    std::function<void()> raise;  // raises the flag again, as a writer does
  } cases[] = {
      {"written in place", [] { setFlag("flag.dat", 1); }},
      {"written in place with the same size and time",
       [] {
         setFlag("flag.dat", 1);
         ageFile("flag.dat");
       }},
      {"renamed into place with the same size and time",
       [] {
         setFlag("flag.new", 1);
         ageFile("flag.new");
         std::filesystem::rename("flag.new", "flag.dat");
       }},
  };
  for (const auto& c : cases) {
    auto calc = calculating();
    setFlag("flag.dat", 0);
    ageFile("flag.dat");
    EXPECT_FALSE(reloadCheck(*calc).flagSeen) << c.name;
    EXPECT_TRUE(calc->flagWatch.stamped) << c.name;  // the answer is kept
    calc->flagWatch.nextLookMs = 0;
    EXPECT_FALSE(reloadCheck(*calc).flagSeen) << c.name;
    c.raise();
    calc->flagWatch.nextLookMs = 0;
    const ReloadReport r = reloadCheck(*calc);
    EXPECT_TRUE(r.flagSeen) << c.name;
    EXPECT_EQ(r.blocksLoaded, static_cast<int>(kPlantTasks.size())) << c.name;
    EXPECT_EQ(flagValue("flag.dat"), 0) << c.name;
    // Our own lowering changed the file: read again at the next look, and
    // not trusted while it is recent.
    calc->flagWatch.nextLookMs = 0;
    EXPECT_FALSE(reloadCheck(*calc).flagSeen) << c.name;
    EXPECT_FALSE(calc->flagWatch.stamped) << c.name;
  }
}

// A compile through this library raises the generation counter beside the
// flag (its own file, not the lock file peers open): the very next calculation of a watching process sees it, with no
// look at the flag file due; a flag raised by other means waits for the look.
TEST_F(FaultTest, CompileThroughTheLibraryIsSeenByTheNextCalculate) {
  compileImage();
  auto calc = calculating();
  EXPECT_TRUE(reloadCheck(*calc).flagSeen);
  ASSERT_TRUE(calc->flagWatch.generation.mapped());
  calc->flagWatch.nextLookMs = UINT64_MAX;
  EXPECT_FALSE(reloadCheck(*calc).flagSeen);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    compileImage();
    const ReloadReport r = reloadCheck(*calc);
    EXPECT_TRUE(r.flagSeen);
    EXPECT_EQ(r.blocksLoaded, static_cast<int>(kPlantTasks.size()));
    EXPECT_FALSE(reloadCheck(*calc).flagSeen);
  }
  setFlag("flag.dat", 1);
  EXPECT_FALSE(reloadCheck(*calc).flagSeen);
  calc->flagWatch.nextLookMs = 0;
  EXPECT_TRUE(reloadCheck(*calc).flagSeen);
  // A peer that opens the lock file as it pleases (here: cuts it to nothing)
  // changes nothing for the watch.
  ASSERT_EQ(::truncate("flag.dat.lock", 0), 0);
  EXPECT_FALSE(reloadCheck(*calc).flagSeen);
  compileImage();
  EXPECT_TRUE(reloadCheck(*calc).flagSeen);
  // The counter's file removed is made and mapped again at the next look.
  std::filesystem::remove("flag.dat.generation");
  calc->flagWatch.nextLookMs = 0;
  EXPECT_FALSE(reloadCheck(*calc).flagSeen);
  compileImage();
  EXPECT_TRUE(reloadCheck(*calc).flagSeen);
}

TEST_F(FaultTest, CalculatingWithoutHandoverNeverTouchesTheFlag) {
  compileImage();
  auto calc = calculating();
  calculateAll(*calc, {.handover = false});
  EXPECT_EQ(flagValue("flag.dat"), 1);
  for (int k : kPlantTasks) EXPECT_EQ(calc->tasks[k].npt, 0) << k;
  EXPECT_TRUE(reloadCheck(*calc).flagSeen);
}

// ---- output files that are no regular files or cannot be written ----------

// A listing or trace that cannot be opened is a warning of an attached
// sink, naming the file and the reason; nothing blocks on a FIFO.
TEST_F(OutputFaultTest, ListingOrTraceNotOpenedIsAWarning) {
  std::filesystem::create_directory("adir");
  std::filesystem::create_directory("rodir");
  ::chmod("rodir", 0555);
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  const bool root = ::geteuid() == 0;  // file modes do not keep the superuser out
  const struct {
    const char* name;
    const char* slots;
    const char* code;
    const char* file;
    const char* reason;
  } cases[] = {
      {"listing names a directory", "153 adir\n", "output-not-writable", "adir", "directory"},
      {"listing is a FIFO without a reader", "153 fifo\n", "output-not-writable", "fifo",
       "a FIFO without a reader"},
      {"listing in a read-only directory", "153 rodir/listing.txt\n", "output-not-writable",
       "rodir/listing.txt", "ermission denied"},
      {"trace is a FIFO without a reader", "168 fifo\n", "output-not-writable", "fifo",
       "a FIFO without a reader"},
      {"trace in a missing directory", "168 nodir/trace.txt\n", "output-not-writable", "nodir/trace.txt",
       "No such file"},
  };
  ::alarm(20);  // a blocking open would hang the test: end it instead
  for (const auto& c : cases) {
    if (root && std::string(c.file).rfind("rodir", 0) == 0) continue;
    plant(c.slots);
    auto s = test::freshState();
    DiagnosticList sink;
    ASSERT_NO_THROW(COMPILE(*s, kSourceUnit, {.diagnostics = &sink})) << c.name;
    const auto warning = std::find_if(sink.items.begin(), sink.items.end(),
                                      [&](const Diagnostic& d) { return d.code == c.code; });
    ASSERT_NE(warning, sink.items.end()) << c.name;
    EXPECT_EQ(warning->severity, Severity::Warning) << c.name;
    EXPECT_GT(warning->line, 0) << c.name;  // the source list line naming the slot
    EXPECT_NE(warning->text.find(c.file), std::string::npos) << c.name << ": " << warning->text;
    EXPECT_NE(warning->text.find(c.reason), std::string::npos) << c.name << ": " << warning->text;
    EXPECT_GT(s->tasks[2].npt, 0) << c.name;
    // Without a sink nothing is recorded, and the compile is the same.
    auto quiet = test::freshState();
    ASSERT_NO_THROW(COMPILE(*quiet, kSourceUnit)) << c.name;
    EXPECT_EQ(quiet->tasks[2].npt, s->tasks[2].npt) << c.name;
  }
  ::alarm(0);
  ::chmod("rodir", 0755);
  EXPECT_TRUE(std::filesystem::is_fifo("fifo"));
}

// A listing or trace on a character device or on a FIFO that has a reader
// is opened as the system always opened it: dLUPCLS finds it open, a fatal
// message ends the compile, and the test execution runs.
TEST_F(OutputFaultTest, ListingOnADeviceOrAFifoWithAReaderIsWritten) {
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ::alarm(20);  // a blocking open would hang the test: end it instead
  for (const char* slots : {"153 /dev/null\n", "153 fifo\n", "153 /dev/null\n168 fifo\n"}) {
    SCOPED_TRACE(slots);
    // A reader that drains the FIFO on a thread of its own.
    const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string drained;
    std::atomic<bool> written{false};
    std::thread drain([&] {
      char buf[4096];
      for (;;) {
        const bool last = written.load();
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
          drained.append(buf, static_cast<size_t>(n));
        } else if (last) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    plant(slots);
    test::writeFile("ctl.dat", "18:UNDEFINED NAME\nEND\nVALUE 20\nINDX 16,1\nEND\n");
    test::writeFile("one.for", "*FORM\n! a comment for the trace\nVALUE003 = 4\nVALUE002 = NOSUCH + 1\n");
    auto s = test::freshState();
    try {
      COMPILE(*s, kSourceUnit);
      ADD_FAILURE() << "the undefined name did not end the compile";
    } catch (const ProgramStop& stop) {
      EXPECT_EQ(stop.reason, ProgramStop::Reason::FatalMessage);
      EXPECT_EQ(stop.message, 18);
    }
    EXPECT_GT(s->listingUnit, 0);
    EXPECT_EQ(s->store.value[3], 4.0);  // the test execution stored it
    EXPECT_EQ(LUPCLS(*s), 1);
    s->channels.closeAll();
    written = true;
    drain.join();
    ::close(reader);
    if (std::string(slots) == "153 fifo\n") EXPECT_NE(drained.find("UNDEFINED NAME"), std::string::npos);
    if (std::string(slots).find("168 fifo") != std::string::npos)
      EXPECT_NE(drained.find("a comment for the trace"), std::string::npos);
  }
  ::alarm(0);
}

// Snapshots and the image files on a FIFO or a device: refused at once.
TEST_F(OutputFaultTest, FifoOrDeviceIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ::alarm(20);
  auto s = test::freshState();
  for (const char* path : {"fifo", "/dev/null", "/dev/full"}) {
    EXPECT_EQ(LOADImpl(*s, path), -1) << path;
    EXPECT_EQ(DUMPImpl(*s, path), -1) << path;
    for (const char* slots : {"169 flag.dat\n170 ", "169 "}) {
      const std::string list = slots == std::string("169 ") ? std::string("169 ") + path + "\n170 image.dat\n"
                                                             : std::string(slots) + path + "\n";
      plant(list);
      auto w = test::freshState();
      try {
        COMPILE(*w, kSourceUnit);
        ADD_FAILURE() << path << ": the compile returned";
      } catch (const ProgramStop& stop) {
        EXPECT_EQ(stop.reason, ProgramStop::Reason::WriteFailed) << path;
        EXPECT_EQ(stop.detail, std::string(path) + ": not a regular file") << list;
      }
    }
  }
  ::alarm(0);
  EXPECT_TRUE(std::filesystem::is_fifo("fifo"));
  EXPECT_FALSE(test::fileExists("image.dat"));
}

// A listing or trace on a disk that fills up (a file size limit stands in
// for it) is a warning at the end of the compile, naming the file.
TEST_F(OutputFaultTest, ListingOnAFullDiskIsAWarning) {
  plant("153 listing.txt\n168 trace.txt\n");
  test::writeFile("ctl.dat", "END\nEND\n");  // no message stops the compile
  const int status = exitStatusOnAFullDisk(64, [] {  // the start-up listing alone is longer
    auto s = test::freshState();
    DiagnosticList sink;
    COMPILE(*s, kSourceUnit, {.diagnostics = &sink});
    for (const Diagnostic& d : sink.items)
      if (d.code == "listing-not-written" && d.file == "listing.txt" && d.severity == Severity::Warning &&
          d.text.find("listing.txt: File too large") != std::string::npos)
        return 0;
    return 2;
  });
  EXPECT_EQ(status, 0) << "2: no warning naming the listing, 4: an exception";
}

}  // namespace
}  // namespace tervin
