// The executor: XQT carries out one three-address instruction of the current
// task (fetch A and B, apply the opcode, store the result with the quality
// accumulator), GETOPD decodes an operand code into a value, a display name
// and a quality word (operand codes: isa/opcodes.h). A code that names no
// place, and any index beyond its table's storage, is the neutral operand:
// value 0.0, quality 0, a blank name, never stored.
//
// The hot path does no allocation, I/O or string work; trace records are only
// built when a trace unit is given, messages only on failures.
#include "executor/xqt.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "executor/branches.h"
#include "executor/builtins.h"
#include "executor/scalar.h"
#include "isa/opcodes.h"
#include "executor/quality.h"
#include "diag/runtime.h"
#include "diag/mess.h"
#include "platform/records.h"

namespace tervin {
namespace {

using namespace exec;

constexpr Name8 kTconName = {'T', ':', 'C', 'O', 'N', ' ', ' ', ' '};
constexpr Name8 kTvalName = {'T', ':', 'V', 'A', 'L', ' ', ' ', ' '};

// What a code reads: its value, its quality word (a constant's is the
// shared zero) and its 8-character display name.
struct Source {
  const double* value;
  const int16_t* quality;
  const char* name;
};

// Where a code stores: a constant or neutral code stores into the sink.
struct Target {
  double* value;
  int16_t* quality;
};

constexpr double kZeroValue = 0.0;
constexpr int16_t kNoQuality = 0;
constexpr Name8 kBlankName = blankName();

constexpr Source kNeutral = {&kZeroValue, &kNoQuality, kBlankName.data()};

// Decoding of an operand code with the task already chosen (t is task KT, or
// task 0's empty tables when there is none).
Source source(const State& s, const Task& t, int code) {
  const auto [place, index] = decodeOperand(code);
  switch (place) {
    case Place::Point:  // 1..5000
      return {&s.store.value[index], &s.store.quality[index],
              s.store.name[index].data() + 12};  // the tag's first 8 characters
    case Place::Cons:
      if (index <= kMaxCons) return {&t.consValue[index], &kNoQuality, t.consName[index].data()};
      break;
    case Place::Sym:
      if (index <= kMaxSym)
        return {&t.symValue[index], &t.symQuality[index], t.symName[index].data()};
      break;
    case Place::Tcon:
      if (index <= kMaxTcon) return {&t.tcon[index], &kNoQuality, kTconName.data()};
      break;
    case Place::Tval:
      if (index <= kMaxTval) return {&s.tval[index], &s.tvalQuality[index], kTvalName.data()};
      break;
    case Place::None: break;
  }
  return kNeutral;
}

Target target(State& s, Task& t, int code) {
  const auto [place, index] = decodeOperand(code);
  switch (place) {
    case Place::Point: return {&s.store.value[index], &s.store.quality[index]};
    case Place::Sym:
      if (index <= kMaxSym) return {&t.symValue[index], &t.symQuality[index]};
      break;
    case Place::Tval:
      if (index <= kMaxTval) return {&s.tval[index], &s.tvalQuality[index]};
      break;
    default: break;
  }
  return {&s.decoded.sinkValue, &s.decoded.sinkQuality};
}

// Words 1..4 of an instruction as one 64-bit key.
inline uint64_t operandWords(const Instruction& in) {
  static_assert(offsetof(Instruction, a) == 0 && offsetof(Instruction, op) == 2 &&
                offsetof(Instruction, b) == 4 && offsetof(Instruction, r) == 6);
  uint64_t w;
  std::memcpy(&w, &in, sizeof w);
  return w;
}

void decode(State& s, Task& t, const Instruction& in, DecodedInst& d) {
  const Source a = source(s, t, in.a), b = source(s, t, in.b);
  const Target r = target(s, t, in.r);
  d = DecodedInst{operandWords(in), a.value, a.quality, a.name, b.value, b.quality, b.name,
                  r.value, r.quality};
}

// Takes task k's decoded entries over for this State: each is marked stale
// (its words can never equal those of its instruction), so that each one is
// decoded when it is first executed, and only then. Every reader of an entry
// compares its words first.
[[gnu::noinline, gnu::cold]] void decodeTask(State& s, int k) {
  s.decoded.owner[k] = &s;
  for (int i = 1; i <= kMaxInst; ++i) s.decoded.inst[k][i].words = ~operandWords(s.tasks[k].inst[i]);
}

[[gnu::noinline]] void redecode(State& s, Task& t, const Instruction& in, DecodedInst& d) {
  decode(s, t, in, d);
}

// The decoded form of instruction i of task k, decoded again when its words
// differ from those it was decoded from (an instruction compiled, reloaded or
// edited in place since).
inline const DecodedInst& decoded(State& s, int k, int i) {
  if (s.decoded.owner[k] != &s) [[unlikely]] decodeTask(s, k);
  Task& t = s.tasks[k];
  const Instruction& in = t.inst[i];
  DecodedInst& d = s.decoded.inst[k][i];
  if (d.words != operandWords(in)) [[unlikely]] redecode(s, t, in, d);
  return d;
}

// Equal including the sign of zero, so that an early end of the power loop
// gives the same bits as running it through.
inline bool same(double x, double y) { return x == y && std::signbit(x) == std::signbit(y); }

// a ** b into r; returns the status (0, 2, 3 or 4). An exponent within 0.001
// below or 0.0001 above an integer n is that integer and is applied by n
// multiplications (or divisions for b < 0), checking each step against 1e30;
// any other exponent goes through the logarithm.
int power(double a, double b, double& r) {
  const double mag = std::fabs(b);
  const double rounded = mag + kPowRound;
  // Exponents beyond the 32-bit range never count as integers (false for NaN).
  if (rounded < 2147483648.0) {
    const int32_t n = static_cast<int32_t>(rounded);
    if (mag - n < kPowIntTol) {
      const bool up = b > 0.0;
      r = 1.0;
      double before = r;  // r one step back
      for (int32_t k = 0; k < n; ++k) {
        const double next = up ? product(r, a) : r / a;
        if (std::fabs(next) > kPowOverflow) {
          r = next;
          return 2;
        }
        // Once the sequence repeats with period 1 or 2 (a = 1, -1, 0, an
        // underflow to 0, NaN), the remaining steps are known: stop early
        // instead of running up to 2^31 identical steps.
        if (same(next, r) || std::isnan(next)) {
          r = next;
          return 0;
        }
        if (same(next, before)) {
          const int32_t left = n - k - 1;
          r = (left % 2 == 0) ? next : r;
          return 0;
        }
        before = r;
        r = next;
      }
      return 0;
    }
  }
  if (a <= 0.0) return 3;
  r = std::log(a) * b;
  if (std::fabs(r) > kExpLimit) return 4;
  r = std::exp(r);
  return 0;
}

// Trace line of a successful instruction.
[[gnu::noinline, gnu::cold]] void traceLine(State& s, int i, int lut, int op) {
  const OpInfo& info = opInfo(op);
  io::ListRecord rec;
  rec << i << " " << view(s.nameA) << io::fmtA(info.width, info.label);
  switch (info.trace) {
    case Trace::Binary: rec << view(s.nameB) << s.a << s.b << s.r; break;
    case Trace::Move: rec << s.a << s.a; break;
    case Trace::Unary: rec << s.a << s.r; break;
    case Trace::Gas:
      rec << view(s.nameB) << s.g1 << s.g2 << s.g3 << s.g4 << static_cast<float>(s.a)
          << static_cast<float>(s.b) << s.r;
      break;
    case Trace::Inter:
      rec << view(s.nameB) << s.ix << s.ix1 << s.ix2 << s.ix3 << s.iy1 << s.iy2 << s.iy3 << s.r;
      break;
    case Trace::Curve: rec << view(s.nameB) << s.a << s.b << s.r; break;
    case Trace::None:
    case Trace::Saving: return;
  }
  s.channels.writeRecord(lut, rec.str());
}

// Run-time event of instruction i (only with a sink attached): the operand
// values and names as fetched, the result's name, and what was stored or
// what the target keeps.
[[gnu::noinline, gnu::cold]] void raiseEvent(State& s, RuntimeCode code, int i, const DecodedInst& d, bool stored,
                                              double extra = 0.0, double lo = 0.0, double hi = 0.0) {
  const Task& t = s.tasks[s.kt];
  const Instruction& in = t.inst[i];
  RuntimeEvent e;
  e.code = code;
  e.task = s.kt;
  e.instruction = i;
  e.op = in.op;
  e.a = s.a;
  e.b = s.b;
  e.stored = stored;
  e.result = stored ? s.r : *d.r;
  std::memcpy(e.nameA.data(), s.nameA.data(), e.nameA.size());
  std::memcpy(e.nameB.data(), s.nameB.data(), e.nameB.size());
  std::memcpy(e.target.data(), source(s, t, in.r).name, e.target.size());
  e.extra = extra;
  e.lo = lo;
  e.hi = hi;
  s.runtime->report(s, e);
}

constexpr RuntimeCode kFailCodes[] = {RuntimeCode::Count,          RuntimeCode::DivisionByZero,
                                      RuntimeCode::PowerOverflow,  RuntimeCode::LogOfNonPositive,
                                      RuntimeCode::ExpOverflow,    RuntimeCode::SqrtOfNegative};

// A table function call that extrapolates or finds no segment, after FANC.
[[gnu::noinline, gnu::cold]] void checkTable(State& s, int i, const DecodedInst& d, int j, double x) {
  const Task& t = s.tasks[s.kt];
  const bool defined = j >= 1 && j <= t.nf1 && j <= kMaxFuncN && t.funcFirst[j] >= 1 &&
                       t.funcLast[j] <= kMaxFuncD && t.funcFirst[j] <= t.funcLast[j];
  const Name8 saved = s.nameB;
  if (j >= 1 && j <= kMaxFuncN) s.nameB = t.funcName[j];
  if (!defined) {
    raiseEvent(s, RuntimeCode::TableDegenerate, i, d, true);
  } else {
    const double lo = t.funcX[t.funcFirst[j]], hi = t.funcX[t.funcLast[j]];
    if (s.r == 0.0 && t.funcFirst[j] < t.funcLast[j]) {
      // 0.0 from a segment with equal abscissas (the segment FANC chose).
      int k = t.funcLast[j];
      for (int m = t.funcFirst[j] + 1; m <= t.funcLast[j]; ++m)
        if (x <= t.funcX[m]) {
          k = m;
          break;
        }
      if (!(std::fabs(t.funcX[k] - t.funcX[k - 1]) > kTiny)) {
        raiseEvent(s, RuntimeCode::TableDegenerate, i, d, true);
        s.nameB = saved;
        return;
      }
    }
    if (x < std::min(lo, hi) || x > std::max(lo, hi)) raiseEvent(s, RuntimeCode::TableExtrapolated, i, d, true, 0.0, lo, hi);
  }
  s.nameB = saved;
}

// A failed operation: status word, accumulator, trace line, message. The
// target keeps its value.
[[gnu::noinline, gnu::cold]] void fail(State& s, Instruction& in, const DecodedInst& d, int i, int lut, int status) {
  in.status = static_cast<int16_t>(status);
  addWord(s, status);
  settle(s);
  const FailInfo& f = kFails[static_cast<size_t>(status)];
  if (lut > 0) {
    io::ListRecord rec;
    rec << i << " " << view(s.nameA) << io::fmtA(f.width, f.label);
    switch (status) {
      case 1: rec << view(s.nameB) << s.a << s.b; break;
      case 2: rec << s.b << s.r; break;
      default: rec << s.a; break;
    }
    s.channels.writeRecord(lut, rec.str());
  }
  if (s.runtime != nullptr) raiseEvent(s, kFailCodes[static_cast<size_t>(status)], i, d, false);
  MESS(s, f.message, view(f.nameOfB ? s.nameB : s.nameA));
}

}  // namespace

void GETOPD(State& s, int code, double& value, Name8& name, int32_t& qacc) {
  const bool haveTask = s.kt >= 1 && s.kt <= kTasks;
  // Without a current task only the shared places can be read.
  const Place place = decodeOperand(code).place;
  const bool ofTask = place == Place::Cons || place == Place::Sym || place == Place::Tcon;
  const Source src = !haveTask && ofTask ? kNeutral : source(s, s.tasks[haveTask ? s.kt : 0], code);
  value = *src.value;
  std::memcpy(name.data(), src.name, name.size());
  qacc = wrappingAdd(qacc, *src.quality);
}

namespace {

// Everything after the fetch: the operation on the registers a and b (with
// the display names and the accumulator already set), a failure or the trace
// line, and the store.
void operate(State& s, Instruction& in, const DecodedInst& d, int i, int lut) {
  const int op = in.op;
  const double a = s.a, b = s.b;
  int status = 0;
  if (takesPath(op, kFast) && simpleOperation(op, a, b, s.r)) {
    // done: the store below
  } else if (in.isTableCall()) {
    FANC(s, in.tableFunction(), a, s.r);
    if (s.runtime != nullptr) [[unlikely]] checkTable(s, i, d, in.tableFunction(), a);
  } else if (op > 40) {
    switch (op) {
      // Saving opcodes: keep arguments for the computing opcode that follows
      // and store the result register as it stands.
      case kSwiSave:
      case kIfSave:
      case kCurveSave: s.savedFirst = a; break;
      case kGasSave1:
        s.g1 = static_cast<float>(a + kKelvin);
        s.g2 = static_cast<float>(b);
        break;
      case kGasSave2:
        s.g3 = static_cast<float>(a);
        s.g4 = static_cast<float>(b);
        break;
      case kInterSave1: s.im = a; s.ix = b; break;
      case kInterSave2: s.ix1 = a; s.ix2 = b; break;
      case kInterSave3: s.ix3 = a; s.iy1 = b; break;
      // Computing opcodes.
      case kSwi: s.r = b > 0.0 ? a : s.savedFirst; break;
      case kIf: s.r = relationHolds(s.nameA, s.savedFirst, b) ? 1.0 : 0.0; break;
      case kGas: {
        const float co2 = static_cast<float>(a), so2 = static_cast<float>(b);
        s.r = gasEnthalpy(s.g1, s.g2, s.g3, s.g4, co2, so2);
        break;
      }
      case kInter:
        s.iy2 = a;
        s.iy3 = b;
        s.r = interpolate(s, lut);
        break;
      case kCurve:
        if (s.runtime == nullptr) {
          plantCurve(s.savedFirst, a, b, s.r);
        } else if (plantCurveClamped(s.savedFirst, a, b, s.r)) [[unlikely]] {
          raiseEvent(s, RuntimeCode::CurveInputClamped, i, d, true, s.savedFirst);
        } else if (!plantCurveExists(s.savedFirst)) [[unlikely]] {
          raiseEvent(s, RuntimeCode::NoSuchCurve, i, d, true, s.savedFirst);
        }
        break;
      default: settle(s); return;  // 54..99: not an instruction
    }
  } else if (op < 10) {
    // What simpleOperation left: a division by zero, the general power.
    switch (op) {
      case kDiv: status = 1; break;
      case kPow: status = power(a, b, s.r); break;
      default: settle(s); return;  // 7..9 and below 1: not an instruction
    }
  } else {
    switch (op) {
      case kSin: s.r = std::sin(a); break;
      case kCos: s.r = std::cos(a); break;
      case kTan: s.r = std::sin(a) / std::cos(a); break;
      case kSqrt: status = 5; break;  // what simpleOperation left: a < 0
      case kAlog:
        if (a <= 0.0) status = 3;
        else s.r = std::log(a);
        break;
      case kExp:
        if (std::fabs(a) > kExpLimit) status = 4;
        else s.r = std::exp(a);
        break;
      case kAtan: s.r = std::tan(a); break;
      case kHslp:
      case kHsvp:
      case kPslt:
      case kTslp:
      case kHpt:
        status = steam(s, op, a, b, s.r);
        if (s.runtime != nullptr && (status != 0 || s.steam.lastRange != 0)) [[unlikely]]
          raiseEvent(s,
                     status != 0                  ? RuntimeCode::SteamUnresolved
                     : s.steam.lastRange == 'A' ? RuntimeCode::SteamSaturationRange
                                                : RuntimeCode::SteamInputClamped,
                     i, d, true);
        break;
      case kAlog10:
        if (a <= 0.0) {
          // Reported, but neither a status nor a quality contribution.
          settle(s);
          if (s.runtime != nullptr) raiseEvent(s, RuntimeCode::Log10OfNonPositive, i, d, false);
          MESS(s, 23, view(s.nameA));
          return;
        }
        s.r = std::log10(a);
        break;
      default: settle(s); return;  // 27..40: not an instruction
    }
  }
  if (status == kStatusSteamUnresolved) {
    // Stored all the same, marked bad: status word and accumulator.
    in.status = static_cast<int16_t>(status);
    addWord(s, status);
  } else if (status != 0) {
    fail(s, in, d, i, lut, status);
    return;
  }
  if (lut > 0) traceLine(s, i, lut, op);
  *d.r = s.r;
  *d.qr = storedWord(s);
}


}  // namespace

DecodedInst exec::decodeOperands(State& s, int k, const Instruction& in) {
  DecodedInst d;
  decode(s, s.tasks[k], in, d);
  return d;
}

void exec::tableEvents(State& s, int i, int j, double x, double r) {
  if (s.runtime == nullptr || i < 1 || i > kMaxInst || s.kt < 1 || s.kt > kTasks) return;
  const DecodedInst& d = decoded(s, s.kt, i);
  std::memcpy(s.nameA.data(), d.nameA, s.nameA.size());
  std::memcpy(s.nameB.data(), d.nameB, s.nameB.size());
  const double kept = s.r;
  s.r = r;
  checkTable(s, i, d, j, x);
  s.r = kept;
}

void exec::steamEvents(State& s, int i, int status) {
  if (s.runtime == nullptr || i < 1 || i > kMaxInst || s.kt < 1 || s.kt > kTasks) return;
  const DecodedInst& d = decoded(s, s.kt, i);
  raiseEvent(s,
             status != 0                  ? RuntimeCode::SteamUnresolved
             : s.steam.lastRange == 'A' ? RuntimeCode::SteamSaturationRange
                                        : RuntimeCode::SteamInputClamped,
             i, d, true);
}

void exec::storeSettled(State& s, int i) {
  if (i < 1 || i > kMaxInst || s.kt < 1 || s.kt > kTasks) return;
  const DecodedInst& d = decoded(s, s.kt, i);
  *d.r = s.r;
  *d.qr = storedWord(s);
}

void exec::operateFetched(State& s, int i) {
  Task& t = s.tasks[s.kt];
  operate(s, t.inst[i], decoded(s, s.kt, i), i, 0);
}

void XQT(State& s, int i, int lut) {
  if (s.indx[25] > 0) applyAtmosphere(s);
  if (i < 1 || i > kMaxInst || s.kt < 1 || s.kt > kTasks) return;
  Task& t = s.tasks[s.kt];
  Instruction& in = t.inst[i];
  const DecodedInst& d = decoded(s, s.kt, i);
  if (in.mark > 0) s.qacc = s.qneg = 0;
  in.status = 0;
  // Fetch A, then B: values, display names, quality words.
  s.a = *d.a;
  s.b = *d.b;
  std::memcpy(s.nameA.data(), d.nameA, s.nameA.size());
  std::memcpy(s.nameB.data(), d.nameB, s.nameB.size());
  addWord(s, *d.qa);
  addWord(s, *d.qb);

  operate(s, in, d, i, lut);
  if (s.branches != nullptr) [[unlikely]] exec::noteBranch(s, i, in);
}

// Instructions from..to in order, exactly as XQT one by one. Without a trace
// the common arithmetic runs here with the result register and the
// accumulator held locally; everything else goes through operate.
void XQTRUN(State& s, int from, int to, int lut) {
  if (lut > 0 || s.kt < 1 || s.kt > kTasks || s.branches != nullptr) {
    for (int i = from; i <= to; ++i) XQT(s, i, lut);
    return;
  }
  if (from > to) return;
  // XQT takes up the atmospheric setting before it looks at the instruction
  // number, so a run over numbers no instruction has still takes it up.
  if (s.indx[25] > 0) applyAtmosphere(s);
  from = std::max(from, 1);
  to = std::min(to, kMaxInst);
  if (from > to) return;
  const int k = s.kt;
  if (s.decoded.owner[k] != &s) [[unlikely]] decodeTask(s, k);
  Task& t = s.tasks[k];
  auto& table = s.decoded.inst[k];
  uint64_t q = packQuality(s);  // see executor/quality.h
  double a = s.a, b = s.b, r = s.r;
  const DecodedInst* last = nullptr;
  for (int i = from; i <= to; ++i) {
    // The atmospheric setting is taken up at the start of every instruction,
    // as XQT does.
    if (s.indx[25] > 0) [[unlikely]] applyAtmosphere(s);
    Instruction& in = t.inst[i];
    DecodedInst& d = table[i];
    if (d.words != operandWords(in)) [[unlikely]] redecode(s, t, in, d);
    last = &d;
    if (in.mark > 0) q = 0;
    in.status = 0;
    a = *d.a;
    b = *d.b;
    q = addPacked(addPacked(q, *d.qa), *d.qb);
    if (!takesPath(in.op, kFast) || !simpleOperation(in.op, a, b, r)) {
      // Everything else, and the failures, by the general path.
      s.a = a;
      s.b = b;
      s.r = r;
      unpackQuality(s, q);
      std::memcpy(s.nameA.data(), d.nameA, s.nameA.size());
      std::memcpy(s.nameB.data(), d.nameB, s.nameB.size());
      operate(s, in, d, i, 0);
      q = packQuality(s);
      r = s.r;
      continue;
    }
    *d.r = r;
    if (plainWord(q)) [[likely]] {
      *d.qr = static_cast<int16_t>(q);
    } else {
      unpackQuality(s, q);
      *d.qr = storedWord(s);
      q = packQuality(s);
    }
  }
  s.a = a;
  s.b = b;
  s.r = r;
  unpackQuality(s, q);
  std::memcpy(s.nameA.data(), last->nameA, s.nameA.size());
  std::memcpy(s.nameB.data(), last->nameB, s.nameB.size());
}

}  // namespace tervin
