// The differential proof of the code generator, shared by its test and its
// fuzz target: random plants (formula sources with every opcode, every
// operand kind, failing operations, forward jumps and counted backward loops)
// compiled into two states, one calculating through the interpreter and one
// through generated code, then compared bit for bit after every calculation:
// values, quality words, status words, the executor registers and display
// names, the saved arguments, the steam library's counters and the listing.
// Between the calls the point values change, instructions are edited in
// place and the atmospheric setting moves, so that stale code would show.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/calculate.h"
#include "control/compile.h"
#include "executor/jit.h"
#include "state/tables.h"
#include "platform/stop.h"
#include "support/test_support.h"
#include "state/state.h"

namespace tervin::test {

// A source of choices: the bytes of a fuzz input while they last, then a
// generator seeded by them (or by a seed).
class Choices {
 public:
  explicit Choices(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size), state_(size + 7) {
    for (size_t i = 0; i < size; ++i) state_ = state_ * 131 + data[i];
  }
  // A number in 0..n-1 (n > 0).
  unsigned next(unsigned n) {
    if (pos_ < size_) return data_[pos_++] % n;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<unsigned>(state_ % n);
  }
  bool chance(unsigned percent) { return next(100) < percent; }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next(static_cast<unsigned>(N))];
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0, pos_ = 0;
  uint64_t state_;
};

// Formula sources of tasks 1..tasks.
struct RandomPlant {
  int tasks = 1;
  std::string source[kTasks + 1];
};

namespace diff {

inline std::string pointTag(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "VALUE%03d", n);
  return buf;
}

// Writes one task's source: constants, a table function, statements.
class TaskWriter {
 public:
  explicit TaskWriter(Choices& c) : c_(c) {}

  std::string write() {
    std::string src = "*CONS\nK1=1.5, K2=-0.25\nK3=1.0E30\n*FUNC\nFT/0,10,20/\n=/0,100,150/\n*FORM\n";
    const int statements = 4 + static_cast<int>(c_.next(18));
    int forwardLabels = 0, loops = 0;
    std::vector<std::string> open;  // forward labels still to be placed
    for (int k = 0; k < statements; ++k) {
      const unsigned kind = c_.next(100);
      if (kind < 8 && loops < 2) {
        // A counted loop: at most three passes whatever the body does.
        const std::string n = "N" + std::to_string(++loops), l = "LP" + std::to_string(loops);
        src += n + " = 0\n" + l + ": " + statement() + "\n" + statement() + "\n" + n + " = " + n +
               " + 1\nIF (" + n + ".LT.3) GOTO " + l + "\n";
      } else if (kind < 16) {
        const std::string l = "FW" + std::to_string(++forwardLabels);
        if (c_.chance(50))
          src += "IF (" + operand() + c_.pick(kRelations) + operand() + ") GOTO " + l + "\n";
        else
          src += "GOTO " + l + "\n";
        open.push_back(l);
      } else if (kind < 24 && !open.empty()) {
        src += open.back() + ": " + statement() + "\n";
        open.pop_back();
      } else {
        src += statement() + "\n";
      }
    }
    // Labels left open go after the last statement: their jumps end the task.
    for (const std::string& l : open) src += l + ":\n";
    return src;
  }

 private:
  static constexpr const char* kRelations[] = {".GT.", ".GE.", ".EQ.", ".LE.", ".LT."};

  std::string statement() {
    std::string target;
    const unsigned t = c_.next(10);
    if (t < 5) {
      target = "S" + std::to_string(1 + c_.next(6));
      defined_.push_back(target);
    } else if (t < 9) {
      target = pointTag(13 + static_cast<int>(c_.next(8)));
    } else {
      target = pointTag(1 + static_cast<int>(c_.next(12)));
    }
    return target + " = " + expression(2 + static_cast<int>(c_.next(2)));
  }

  std::string literal() {
    static constexpr const char* kLiterals[] = {"0", "1", "2", "3", "0.5", "2.5", "10", "100",
                                                "1.0E30", "1.0E300", "0.001", "7", "300", "16"};
    return c_.pick(kLiterals);
  }

  // A name or a number, as the multi-argument calls take them.
  std::string operand() {
    const unsigned k = c_.next(100);
    if (k < 40) return pointTag(1 + static_cast<int>(c_.next(k < 4 ? 20 : 12)));
    if (k < 55 && !defined_.empty()) return defined_[c_.next(static_cast<unsigned>(defined_.size()))];
    if (k < 65) return "K" + std::to_string(1 + c_.next(3));
    return literal();
  }
  std::string argument() { return (c_.chance(15) ? "-" : "") + operand(); }
  std::string arguments(int n) {
    std::string s = argument();
    for (int i = 1; i < n; ++i) s += "," + argument();
    return s;
  }

  std::string expression(int depth) {
    if (depth <= 0) return operand();
    static constexpr const char* kBinary[] = {"+", "-", "*", "/", "**", "+", "-", "*", "/"};
    static constexpr const char* kOneArg[] = {"ABS", "SIN", "COS", "TAN", "SQRT", "ALOG", "EXP", "ATAN",
                                              "HSLP", "HSVP", "PSLT", "TSLP", "ALOG10", "FT", "sqrt"};
    static constexpr const char* kTwoArg[] = {"MAX", "MIN", "HPT", "max"};
    const unsigned k = c_.next(100);
    if (k < 45) {
      const std::string op = c_.pick(kBinary);
      std::string right = op == std::string("**") && c_.chance(70) ? c_.pick(kExponents) : expression(depth - 1);
      return "(" + expression(depth - 1) + ")" + op + "(" + right + ")";
    }
    if (k < 52) return "-(" + expression(depth - 1) + ")";
    if (k < 67) return std::string(c_.pick(kOneArg)) + "(" + expression(depth - 1) + ")";
    if (k < 77) return std::string(c_.pick(kTwoArg)) + "(" + arguments(2) + ")";
    if (k < 81) return "SWI(" + arguments(3) + ")";
    if (k < 85) {
      static constexpr const char* kWords[] = {"GT", "GE", "EQ", "LE", "LT", "gt"};
      return "IF(" + argument() + "," + c_.pick(kWords) + "," + argument() + ")";
    }
    if (k < 88) return "HGAST(" + arguments(6) + ")";
    if (k < 91) return "INTER(" + arguments(8) + ")";
    if (k < 94) {
      static constexpr const char* kCurves[] = {"1", "2", "6", "35", "999"};
      return std::string("FUNC3(") + c_.pick(kCurves) + "," + arguments(2) + ")";
    }
    return operand();
  }
  static constexpr const char* kExponents[] = {"2", "3", "0", "1", "-2", "2.5", "0.5", "16", "17", "-3", "4"};

  Choices& c_;
  std::vector<std::string> defined_;
};

// Values that test the arithmetic's corners.
inline double randomValue(Choices& c) {
  static constexpr uint64_t kBits[] = {
      0x0000000000000000ull,  // +0
      0x8000000000000000ull,  // -0
      0x7FF0000000000000ull,  // +inf
      0xFFF0000000000000ull,  // -inf
      0x7FF8000000000000ull,  // NaN
      0xFFF8000000000000ull,  // NaN with the sign set
      0x7FF8000000000123ull,  // NaN with a payload
      0x7FF0000000000001ull,  // signalling NaN
      0x0000000000000001ull,  // smallest subnormal
  };
  static constexpr double kValues[] = {1.0,  -1.0, 2.5,    -7.25, 100.0, 300.0, 540.0, 1e10,
                                       1e30, 1e300, -1e300, 0.001, 16.0,  3.0,   0.5,   -0.5};
  const unsigned k = c.next(100);
  double v;
  if (k < 15) {
    const uint64_t bits = c.pick(kBits);
    std::memcpy(&v, &bits, sizeof v);
  } else if (k < 60) {
    v = c.pick(kValues);
  } else {
    v = (static_cast<double>(c.next(200001)) - 100000.0) / 128.0;
  }
  return v;
}

inline int16_t randomQuality(Choices& c) {
  static constexpr int16_t kQualities[] = {0, 0, 0, 1, 3, -2, 30000, -30000, 32767, -32768};
  return c.pick(kQualities);
}

template <typename T>
bool sameBits(const T& x, const T& y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

}  // namespace diff

inline RandomPlant randomPlant(Choices& c) {
  RandomPlant p;
  p.tasks = 1 + static_cast<int>(c.next(3));
  for (int k = 1; k <= p.tasks; ++k) p.source[k] = diff::TaskWriter(c).write();
  return p;
}

// Everything a calculation may touch, compared bit for bit: "" when equal,
// else what differs first. INDX(26) and INDX(30) belong to the driver.
// Each table is compared whole first (one memcmp, cheap under a fuzzer's
// instrumentation); only a table that differs is searched for what differs.
inline std::string firstDifference(const State& x, const State& y) {
  using diff::sameBits;
  if (!sameBits(x.store.value, y.store.value) || !sameBits(x.store.quality, y.store.quality))
    for (int n = 1; n <= kPoints; ++n) {
      if (!sameBits(x.store.value[n], y.store.value[n])) return "value of point " + std::to_string(n);
      if (x.store.quality[n] != y.store.quality[n]) return "quality of point " + std::to_string(n);
    }
  for (int k = 1; k <= kTasks; ++k) {
    const Task &a = x.tasks[k], &b = y.tasks[k];
    const auto task = [k] { return "task " + std::to_string(k) + ": "; };
    if (!sameBits(a.symValue, b.symValue) || !sameBits(a.symQuality, b.symQuality))
      for (int j = 1; j <= kMaxSym; ++j) {
        if (!sameBits(a.symValue[j], b.symValue[j])) return task() + "value of symbol " + std::to_string(j);
        if (a.symQuality[j] != b.symQuality[j]) return task() + "quality of symbol " + std::to_string(j);
      }
    if (!sameBits(a.consValue, b.consValue) || !sameBits(a.tcon, b.tcon)) return task() + "constants";
    if (!sameBits(a.inst, b.inst))
      for (int i = 1; i <= kMaxInst; ++i)
        if (!sameBits(a.inst[i], b.inst[i])) return task() + "instruction " + std::to_string(i);
  }
  if (!sameBits(x.tval, y.tval) || !sameBits(x.tvalQuality, y.tvalQuality))
    for (int j = 1; j <= kMaxTval; ++j) {
      if (!sameBits(x.tval[j], y.tval[j])) return "value of temporary " + std::to_string(j);
      if (x.tvalQuality[j] != y.tvalQuality[j]) return "quality of temporary " + std::to_string(j);
    }
  if (x.qacc != y.qacc) return "quality accumulator";
  if (x.qneg != y.qneg) return "negative word since the reset";
  if (!sameBits(x.a, y.a) || !sameBits(x.b, y.b)) return "operand registers";
  if (!sameBits(x.r, y.r)) return "result register";
  if (x.nameA != y.nameA || x.nameB != y.nameB) return "display names";
  if (!sameBits(x.savedFirst, y.savedFirst)) return "saved first argument";
  if (!sameBits(x.g1, y.g1) || !sameBits(x.g2, y.g2) || !sameBits(x.g3, y.g3) || !sameBits(x.g4, y.g4))
    return "gas arguments";
  const double xi[] = {x.im, x.ix, x.ix1, x.ix2, x.ix3, x.iy1, x.iy2, x.iy3};
  const double yi[] = {y.im, y.ix, y.ix1, y.ix2, y.ix3, y.iy1, y.iy2, y.iy3};
  if (!sameBits(xi, yi)) return "interpolation arguments";
  if (!sameBits(x.atmOffset, y.atmOffset) || x.mpaFlag != y.mpaFlag) return "atmospheric setting";
  if (x.steam.messageCount != y.steam.messageCount || x.steam.side != y.steam.side ||
      !sameBits(x.steam.lastPhiDelta, y.steam.lastPhiDelta))
    return "steam library state";
  for (int n = 1; n <= kIndx; ++n)
    if (n != 26 && n != 30 && x.indx[n] != y.indx[n]) return "INDX " + std::to_string(n);
  if (x.kt != y.kt) return "current task";
  return "";
}

// Compiles the plant in the current directory into two states, calculates
// every task `calls` times through the interpreter in one and through the
// generated code in the other, with the same changes between the calls, and
// compares them after every calculation. "" when they agree throughout;
// codeRuns counts the calculations that ran generated code.
// The two states are fresh ones, or interpreted and generated when given
// (each as a fresh State is: a fuzz target reuses two, reset in place).
// clone, when given, makes the second state a copy of the first one's
// compile instead of compiling it again (cloneState of the fuzz harness).
using CloneState = void (*)(State& dst, const State& src);
inline std::string runBothWays(const RandomPlant& plant, Choices& c, int calls, int* codeRuns = nullptr,
                               State* interpreted = nullptr, State* generated = nullptr,
                               CloneState clone = nullptr) {
  std::string list = "151,control.dat\n";
  for (int k = 1; k <= plant.tasks; ++k) {
    const std::string name = "task" + std::to_string(k) + ".f";
    writeFile(name, plant.source[k]);
    list += std::to_string(153 + k) + "," + name + "\n";
  }
  writeFile("control.dat", "END\nVALUE 40\nEND\n");
  writeFile("plant.lst", list);
  writeFile("EXFORM.DAT", "plant.lst\n");
  std::unique_ptr<State> fresh[2];
  State* ways[2] = {interpreted, generated};
  for (int w = 0; w < 2; ++w)
    if (ways[w] == nullptr) {
      fresh[w] = freshState();
      ways[w] = fresh[w].get();
    }
  const char* listings[2] = {"interpreted.txt", "generated.txt"};
  const char* steamFiles[2] = {"steam-interpreted.txt", "steam-generated.txt"};
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> steam[2];
  for (int w = 0; w < 2; ++w) {
    State& s = *ways[w];
    steam[w].reset(std::fopen(steamFiles[w], "w"));
    if (!steam[w]) return "steam message file not opened";
    s.steam.out = steam[w].get();
    if (w == 1 && clone != nullptr) {
      clone(s, *ways[0]);  // the compile opens no channel: it can be copied
      s.steam.out = steam[w].get();
      continue;
    }
    try {
      COMPILE(s, 20);
    } catch (const ProgramStop&) {
      return "";  // nothing to calculate
    }
  }
  for (int w = 0; w < 2; ++w) {
    State& s = *ways[w];
    exec::setJitEnabled(s, w == 1);
    setNumberedMessages(s);
    if (!openListing(s, listings[w])) return "listing not opened";
  }
  if (codeRuns != nullptr) *codeRuns = 0;
  for (int call = 0; call < calls; ++call) {
    // The same changes in both states.
    const unsigned change = c.next(10);
    const unsigned seedPoints = c.next(1u << 30);
    for (int w = 0; w < 2; ++w) {
      State& s = *ways[w];
      Choices values(seedPoints);
      for (int n = 1; n <= 20; ++n) {
        s.store.value[n] = diff::randomValue(values);
        s.store.quality[n] = diff::randomQuality(values);
      }
      if (change == 1) s.indx[25] = 101325;
      if (change == 2) s.indx[25] = 1033230;
      if (change == 3) {
        // Instructions edited in place: other operation, operands swapped.
        // Those storing into symbols are left alone, so that the loop
        // counters still count.
        Task& t = s.tasks[1];
        for (int i = 1; i <= t.npt; i += 3) {
          if (const Place p = decodeOperand(t.inst[i].r).place; p == Place::Cons || p == Place::Sym || p == Place::Tcon) continue;
          if (t.inst[i].op == 1) t.inst[i].op = 3;
          else if (t.inst[i].op == 3) t.inst[i].op = 4;
          std::swap(t.inst[i].a, t.inst[i].b);
        }
        noteTablesChanged(s);
      }
      if (change == 4) s.tasks[1].consValue[1] = -s.tasks[1].consValue[1] + 0.5;  // K1
      if (change == 5) {
        // Forward jumps retargeted in place to other forward positions.
        Task& t = s.tasks[1];
        auto retarget = [](int32_t no, int32_t& jm) {
          if (jm > no + 1) jm = no + 1 + (jm - no - 1) / 2;
        };
        for (int e = 1; e <= t.nif; ++e) retarget(t.ifs[e].no, t.ifs[e].jm);
        for (int g = 1; g <= t.ngo; ++g) retarget(t.gotos[g].no, t.gotos[g].jm);
        noteTablesChanged(s);
      }
    }
    for (int k = 1; k <= plant.tasks; ++k) {
      for (int w = 0; w < 2; ++w) CALCULATE(*ways[w], k);
      if (codeRuns != nullptr && ways[1]->tasks[k].npt > 0 &&
          generateCode(*ways[1], k))
        ++*codeRuns;
      std::string d = firstDifference(*ways[0], *ways[1]);
      if (!d.empty()) return "call " + std::to_string(call) + ", task " + std::to_string(k) + ": " + d;
    }
  }
  const std::vector<std::string> a = listingLines(*ways[0], listings[0]);
  const std::vector<std::string> b = listingLines(*ways[1], listings[1]);
  if (a != b) return "listings differ";
  for (auto& f : steam) f.reset();
  if (readFile(steamFiles[0]) != readFile(steamFiles[1])) return "steam messages differ";
  return "";
}

}  // namespace tervin::test
