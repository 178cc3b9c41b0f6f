// The generated code against the interpreter: random plants calculated both
// ways agree bit for bit; code is never run for instructions it was not
// generated from; the interpreter takes over when no code can be had; an
// interrupt request ends a looping task at a backward jump; and the code's
// pages are never writable and executable at once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "control/calculate.h"
#include "control/compile.h"
#include "executor/jit.h"
#include "platform/stop.h"
#include "state/tables.h"
#include "support/jit_diff.h"
#include "support/test_support.h"

namespace tervin::test {
namespace {

TEST(JitDifferential, RandomPlantsAgreeBitForBit) {
  TempDir dir(true);
  int plants = 0, codeRuns = 0;
  for (uint64_t seed = 1; seed <= 250; ++seed) {
    Choices c(seed);
    const RandomPlant plant = randomPlant(c);
    int runs = 0;
    const std::string difference = runBothWays(plant, c, 4, &runs);
    EXPECT_EQ(difference, "") << "seed " << seed << "\n" << plant.source[1];
    if (!difference.empty()) break;
    ++plants;
    codeRuns += runs;
  }
  EXPECT_EQ(plants, 250);
  if (exec::jitAvailable()) {
    EXPECT_GT(codeRuns, 500);
  }
}

// Compiles one task from source in the current directory.
std::unique_ptr<State> compiled(const std::string& source) {
  writeFile("task1.f", source);
  writeFile("plant.lst", "154,task1.f\n");
  writeFile("EXFORM.DAT", "plant.lst\n");
  auto s = freshState();
  COMPILE(*s, 20);
  return s;
}

TEST(JitCode, InstructionsEditedInPlaceNeverRunStaleCode) {
  TempDir dir(true);
  auto s = compiled("*FORM\nVALUE003 = VALUE001 + VALUE002\nVALUE004 = VALUE003 * 2\n");
  ASSERT_EQ(s->tasks[1].npt, 2);
  s->store.value[1] = 6.0;
  s->store.value[2] = 4.0;
  CALCULATE(*s, 1);
  EXPECT_EQ(s->store.value[4], 20.0);
  EXPECT_EQ(generateCode(*s, 1), exec::jitAvailable());
  const struct {
    int16_t op;
    double expected;
  } rows[] = {{2, 4.0}, {3, 48.0}, {4, 3.0}, {24, 12.0}, {25, 8.0}, {1, 20.0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    s->tasks[1].inst[1].op = row.op;
    noteTablesChanged(*s);
    CALCULATE(*s, 1);
    EXPECT_EQ(s->store.value[4], row.expected);
  }
  // A statement marker edited in place: the accumulator is reset, or not.
  s->store.quality[1] = 5;
  for (const auto& [mark, quality] : {std::pair{1, 10}, std::pair{0, 210}, std::pair{1, 10}}) {
    SCOPED_TRACE(mark);
    s->tasks[1].inst[1].mark = static_cast<int16_t>(mark);
    noteTablesChanged(*s);
    s->qacc = 100;
    CALCULATE(*s, 1);
    EXPECT_EQ(s->store.quality[4], quality);
  }
}

// The interpreter runs when no code can be had, with the same results.
TEST(JitCode, InterpreterRunsWhenNoCodeCanBeHad) {
  TempDir dir(true);
  const std::string source = "*FORM\nK = 0\nL: K = K + 1\nVALUE002 = VALUE001 ** 3 / K\nIF (K.LT.5) GOTO L\n";
  auto reference = compiled(source);
  exec::setJitEnabled(*reference, false);
  EXPECT_FALSE(generateCode(*reference, 1));

  auto limited = compiled(source);
  exec::setJitCodeLimit(*limited, 100);  // not even a page: the generation fails
  EXPECT_FALSE(generateCode(*limited, 1));

  ::setenv("TERVIN_NO_JIT", "1", 1);
  auto off = compiled(source);
  EXPECT_FALSE(generateCode(*off, 1));
  ::unsetenv("TERVIN_NO_JIT");

  auto on = compiled(source);
  EXPECT_EQ(generateCode(*on, 1), exec::jitAvailable());
  for (State* s : {reference.get(), limited.get(), off.get(), on.get()}) {
    s->store.value[1] = 1.5;
    s->store.quality[1] = 2;
    CALCULATE(*s, 1);
  }
  EXPECT_EQ(reference->store.value[2], 1.5 * 1.5 * 1.5 / 5.0);
  for (State* s : {limited.get(), off.get(), on.get()}) EXPECT_EQ(firstDifference(*reference, *s), "");
}

// The variant without quality additions is entered only when every quality
// word it would skip and the accumulator are 0, and hands over (to the
// interpreter, then to the general variant) wherever the accumulator would
// change: the words agree with the interpreter's in each case, and with
// what the rules give.
TEST(JitCode, QualityWordsAsTheInterpreterGivesThem) {
  TempDir dir(true);
  const double nan = std::nan("");
  const struct {
    const char* what;
    const char* source;
    double value1;
    int16_t quality3;  // VALUE003's word before the call
    int32_t qacc;      // the accumulator before the call
    int16_t quality4;  // VALUE004's word after the call
  } rows[] = {
      {"all good", "VALUE003 = VALUE001 * 2\nVALUE004 = VALUE003 + VALUE002\n", 1.0, 0, 0, 0},
      {"accumulator carried in", "VALUE004 = VALUE001 + VALUE002\n", 1.0, 0, 9, 9},
      {"a bad word stored over before it is read", "VALUE003 = VALUE001 * 2\nVALUE004 = VALUE003 + 1\n",
       1.0, 5, 0, 0},
      {"ALOG10 fails, stores nothing, its old word is read",
       "VALUE003 = ALOG10(VALUE001)\nVALUE004 = VALUE003 + 1\n", 0.0, 7, 0, 7},
      {"division by zero", "VALUE003 = 2 / VALUE001\nVALUE004 = VALUE002 + 1\n", 0.0, 0, 0, 1},
      {"square root of a negative value", "VALUE003 = SQRT(VALUE001)\nVALUE004 = VALUE002 + 1\n", -1.0, 0,
       0, 5},
      {"steam inputs out of reach", "VALUE003 = HPT(VALUE001, VALUE002)\nVALUE004 = VALUE003 * 2\n", nan,
       0, 0, 12},
      {"logarithm of 0", "VALUE003 = ALOG(VALUE001)\nVALUE004 = VALUE002 + 1\n", 0.0, 0, 0, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto reference = compiled(std::string("*FORM\n") + row.source);
    exec::setJitEnabled(*reference, false);
    auto generated = compiled(std::string("*FORM\n") + row.source);
    ASSERT_EQ(generateCode(*generated, 1), exec::jitAvailable());
    // The first call with the clean variant alone (a run it cannot serve
    // goes on in the interpreter), the second with both variants where the
    // first wanted them.
    for (int call = 1; call <= 2; ++call) {
      SCOPED_TRACE(call);
      for (State* s : {reference.get(), generated.get()}) {
        s->store.value[1] = row.value1;
        s->store.value[2] = 3.0;
        s->store.quality[3] = row.quality3;
        s->store.quality[4] = 0;
        s->qacc = row.qacc;
        CALCULATE(*s, 1);
      }
      EXPECT_EQ(reference->store.quality[4], row.quality4);
      EXPECT_EQ(firstDifference(*reference, *generated), "");
    }
  }
}

// A task that loops without end, ended by a flag another thread sets, with
// and without generated code; a flag set before the call ends it at the
// first backward jump, after exactly one pass.
TEST(JitCode, InterruptEndsALoopAtABackwardJump) {
  TempDir dir(true);
  for (bool code : {false, true}) {
    SCOPED_TRACE(code);
    auto s = compiled("*FORM\nN = 0\nL: N = N + 1\nVALUE002 = N * 2\nGOTO L\n");
    exec::setJitEnabled(*s, code);
    std::atomic<bool> stop{false};
    s->interrupt = &stop;
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop.store(true);
    });
    bool interrupted = false;
    try {
      CALCULATE(*s, 1);
    } catch (const ProgramStop& e) {
      interrupted = e.reason == ProgramStop::Reason::Interrupted && e.task == 1;
    }
    setter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_GT(s->tasks[1].symValue[1], 1.0);
    EXPECT_EQ(s->store.value[2], s->tasks[1].symValue[1] * 2);

    // Already set: one pass, then the stop.
    EXPECT_THROW(CALCULATE(*s, 1), ProgramStop);
    EXPECT_EQ(s->tasks[1].symValue[1], 1.0);
    // Forward jumps and straight runs never look at the flag.
    auto straight = compiled("*FORM\nIF (VALUE001.GT.0) GOTO E\nVALUE002 = 1\nE: VALUE003 = 7\n");
    straight->interrupt = &stop;
    straight->store.value[1] = 1.0;
    EXPECT_NO_THROW(CALCULATE(*straight, 1));
    EXPECT_EQ(straight->store.value[3], 7.0);
  }
}

// No mapping of the process is writable and executable at once after code
// was generated (the pages are copied while writable, then made executable).
TEST(JitCode, CodePagesAreNeverWritableAndExecutable) {
  TempDir dir(true);
  auto s = compiled("*FORM\nVALUE002 = VALUE001 * 3 + 1\n");
  EXPECT_EQ(generateCode(*s, 1), exec::jitAvailable());
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::string perms = line.substr(line.find(' ') + 1, 4);
    EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
  }
}

}  // namespace
}  // namespace tervin::test
