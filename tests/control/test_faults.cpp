// Faults around the compile and calculate drivers: a reload flag with no
// usable image, a compiling and a calculating process sharing the image files
// for many cycles, output files that cannot be created, task sources that
// cannot be read, and a compiled image damaged after its first valid blocks.
// Each must leave the calculating state with complete tables only, and no
// run may crash or read outside the tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "control/calculate.h"
#include "control/compile.h"
#include "control/image.h"
#include "platform/stop.h"
#include "support/test_support.h"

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
TasksRun calculateAll(State& s) {
  for (const PointValue& in : kInputs) s.store.value[in.point] = in.value;
  for (const Output& out : kOutputs) s.store.value[out.point] = kUnset;
  TasksRun ran{};
  for (int k = 1; k <= kTasks; ++k) {
    CALCULATE(s, k);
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
    EXPECT_EQ(s->lunit, 0) << c.name;
    if (std::string(c.slots).find("168") != std::string::npos) {
      EXPECT_EQ(s->ctrace, 0) << c.name;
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

// An image file or a flag file that cannot be created: the compile goes on
// over every task, and no image is reported written that was not.
TEST_F(OutputFaultTest, ImageFilesThatCannotBeCreated) {
  std::filesystem::create_directory("adir");
  const struct {
    const char* name;
    const char* slots;
    bool imageWritten;
  } cases[] = {
      {"image names a directory", "169 flag.dat\n170 adir\n", false},
      {"image in a missing directory", "169 flag.dat\n170 nodir/image.dat\n", false},
      // The image is written, but no reader ever finds a flag to act on.
      {"flag names a directory", "169 adir\n170 image.dat\n", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("image.dat");
    std::filesystem::remove("flag.dat");
    plant(c.slots);
    auto s = test::freshState();
    bool stopped = false;
    try {
      COMPILE(*s, kSourceUnit);
    } catch (const ProgramStop& stop) {
      stopped = true;
      EXPECT_EQ(stop.reason, ProgramStop::Reason::ImageWritten) << c.name;
    }
    EXPECT_EQ(stopped, c.imageWritten) << c.name;
    EXPECT_GT(s->tasks[1].npt, 0) << c.name;
    EXPECT_GT(s->tasks[2].npt, 0) << c.name;
    EXPECT_EQ(test::fileExists("image.dat"), c.imageWritten) << c.name;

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

TEST_F(FaultTest, DamageInALaterBlockKeepsTheBlocksBeforeIt) {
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
    EXPECT_EQ(rep.blocksLoaded, 2) << c.name;  // tasks 1 and 3
    for (int k : {1, 3}) EXPECT_TRUE(sameSavedTables(calc->tasks[k], ref->tasks[k])) << c.name << k;
    for (int k : {5, 6}) EXPECT_EQ(calc->tasks[k].npt, 0) << c.name << k;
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

}  // namespace
}  // namespace tervin
