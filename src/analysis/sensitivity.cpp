// Sensitivities by central differences through the compiled tasks (see
// sensitivity.h): the state a run may change is taken once, put back before
// every run and after the last, and the branch logs of the runs of a step are
// compared with the log of the run at the current state.
#include "analysis/sensitivity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "control/calculate.h"
#include "isa/opcodes.h"

namespace tervin::analysis {
namespace {

// One-sided slopes that differ by more than this share of the larger (plus
// the rounding floor below) belong to different branches. Smooth curvature
// over steps of |x| / 512 moves a slope by far less.
constexpr double kSlopeTolerance = 0.05;
// Rounding of results that went through single precision: a few float
// units in the last place of the values compared.
constexpr double kFloatNoise = 8.0 * 5.9604644775390625e-08;  // 8 * 2^-24

// The console stream that discards the steam library's range messages of
// the perturbed runs (the run at the current state repeats the plant's own
// calculation, whose messages the plant has printed already).
std::FILE* discard() {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  return sink;
}

// What a run of the tasks may change besides the places it stores into: the
// executor registers, the steam library's state, the atmospheric setting and
// the current task.
struct Registers {
  double a = 0, b = 0, r = 0;
  Name8 nameA{}, nameB{};
  double savedFirst = 0;
  float g1 = 0, g2 = 0, g3 = 0, g4 = 0;
  double im = 0, ix = 0, ix1 = 0, ix2 = 0, ix3 = 0, iy1 = 0, iy2 = 0, iy3 = 0;
  int32_t qacc = 0;
  float atmOffset = 0;
  int32_t mpaFlag = 0;
  int32_t indx25 = 0;
  SteamState steam;
  int32_t kt = 0;

  void take(const State& s) {
    a = s.a, b = s.b, r = s.r;
    nameA = s.nameA, nameB = s.nameB;
    savedFirst = s.savedFirst;
    g1 = s.g1, g2 = s.g2, g3 = s.g3, g4 = s.g4;
    im = s.im, ix = s.ix, ix1 = s.ix1, ix2 = s.ix2, ix3 = s.ix3, iy1 = s.iy1, iy2 = s.iy2, iy3 = s.iy3;
    qacc = s.qacc;
    atmOffset = s.atmOffset;
    mpaFlag = s.mpaFlag;
    indx25 = s.indx[25];
    steam = s.steam;
    kt = s.kt;
  }

  // Puts them back; the steam library's console stays as it is now.
  void put(State& s) const {
    s.a = a, s.b = b, s.r = r;
    s.nameA = nameA, s.nameB = nameB;
    s.savedFirst = savedFirst;
    s.g1 = g1, s.g2 = g2, s.g3 = g3, s.g4 = g4;
    s.im = im, s.ix = ix, s.ix1 = ix1, s.ix2 = ix2, s.ix3 = ix3, s.iy1 = iy1, s.iy2 = iy2, s.iy3 = iy3;
    s.qacc = qacc;
    s.atmOffset = atmOffset;
    s.mpaFlag = mpaFlag;
    s.indx[25] = indx25;
    std::FILE* out = s.steam.out;
    s.steam = steam;
    s.steam.out = out;
    s.kt = kt;
  }
};

}  // namespace

// The state a run depends on and changes: the registers and every place the
// tasks' instructions store into (points, symbols, temporaries, the sink of
// stores into constants), as they stood at one moment.
struct Analyzer::Snapshot {
  Registers registers;
  std::vector<double> value;  // per place of Analyzer::places_
  std::vector<int16_t> quality;

  void take(const State& s, const std::vector<Place>& places) {
    registers.take(s);
    value.resize(places.size());
    quality.resize(places.size());
    for (size_t i = 0; i < places.size(); ++i) {
      value[i] = *places[i].value;
      quality[i] = *places[i].quality;
    }
  }
  void put(State& s, const std::vector<Place>& places) const {
    registers.put(s);
    for (size_t i = 0; i < places.size(); ++i) {
      *places[i].value = value[i];
      *places[i].quality = quality[i];
    }
  }
};

Analyzer::Analyzer() = default;
Analyzer::~Analyzer() = default;

namespace {

// The switches of the analysis: no listing, no trace, no console, no
// branch log (its calculations take no handover: CalculateOptions); all of it, the status words of the tasks run and
// the state at the start put back at the end of the scope, however it ends.
class Session {
 public:
  Session(State& s, const std::vector<int>& tasks, const Analyzer::Snapshot& start,
          const std::vector<Analyzer::Place>& places, std::vector<int16_t>& status)
      : s_(s), start_(start), final_(&start), places_(places), status_(status), finalStatus_(&status) {
    for (int k : tasks)
      if (k >= 1 && k <= kTasks) used_[static_cast<size_t>(k)] = true;
    // The status words of the instructions the runs execute (1..NPT of each task run).
    status_.clear();
    forEachStatus([&](int16_t& word) { status_.push_back(word); });
    listingUnit_ = s.listingUnit;
    indx29_ = s.indx[29];
    indx30_ = s.indx[30];
    console_ = s.steam.out;
    branches_ = s.branches;
    s.listingUnit = 0;
    s.indx[29] = 0;
    if (std::FILE* sink = discard(); sink != nullptr) s.steam.out = sink;
    s.branches = nullptr;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    s_.branches = branches_;
    s_.steam.out = console_;
    final_->put(s_, places_);
    size_t n = 0;
    forEachStatus([&](int16_t& word) { word = (*finalStatus_)[n++]; });
    s_.listingUnit = listingUnit_;
    s_.indx[29] = indx29_;
    s_.indx[30] = indx30_;
  }
  // Before a run from the first task: the state as it was.
  void reset() const { start_.put(s_, places_); }
  // The console of the plant, for a run whose messages are the plant's own.
  void plantConsole() { s_.steam.out = console_; }
  void discardConsole() {
    if (std::FILE* sink = discard(); sink != nullptr) s_.steam.out = sink;
  }
  // The state to leave at the end: as after a run (after, with its status
  // words), in place of the state as it was.
  void leave(const Analyzer::Snapshot& after, std::vector<int16_t>& afterStatus) {
    final_ = &after;
    finalStatus_ = &afterStatus;
  }
  void takeStatus(std::vector<int16_t>& into) {
    into.clear();
    forEachStatus([&](int16_t& word) { into.push_back(word); });
  }

 private:
  template <typename F>
  void forEachStatus(F f) {
    for (int k = 1; k <= kTasks; ++k) {
      if (!used_[static_cast<size_t>(k)]) continue;
      Task& t = s_.tasks[static_cast<size_t>(k)];
      for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst); ++i) f(t.inst[static_cast<size_t>(i)].status);
    }
  }

  State& s_;
  const Analyzer::Snapshot& start_;
  const Analyzer::Snapshot* final_;
  const std::vector<Analyzer::Place>& places_;
  std::vector<int16_t>& status_;
  std::vector<int16_t>* finalStatus_;
  std::array<bool, kTasks + 1> used_{};
  int32_t listingUnit_ = 0, indx29_ = 0, indx30_ = 0;
  std::FILE* console_ = nullptr;
  exec::BranchLog* branches_ = nullptr;
};

bool exactInFloat(double x, double h) {
  const double f = static_cast<float>(x);
  return static_cast<double>(static_cast<float>(x + h)) - f == h &&
         f - static_cast<double>(static_cast<float>(x - h)) == h;
}

Crossing crossingOf(exec::BranchKind k) {
  switch (k) {
    case exec::BranchKind::Swi: return Crossing::Swi;
    case exec::BranchKind::If: return Crossing::If;
    case exec::BranchKind::Jump: return Crossing::Jump;
    case exec::BranchKind::Table: return Crossing::Table;
    case exec::BranchKind::Curve: return Crossing::Curve;
    case exec::BranchKind::Steam: return Crossing::Steam;
    case exec::BranchKind::Kink: return Crossing::Kink;
    case exec::BranchKind::Failed: return Crossing::Failed;
  }
  return Crossing::None;
}

// The first decision in which log differs from base; nullptr when equal.
const exec::BranchEntry* firstDifference(const std::vector<exec::BranchEntry>& base,
                                         const std::vector<exec::BranchEntry>& log) {
  const size_t n = std::min(base.size(), log.size());
  for (size_t i = 0; i < n; ++i)
    if (!(base[i] == log[i])) return &base[i];
  if (base.size() == log.size()) return nullptr;
  return base.size() > n ? &base[n] : &log[n];
}

}  // namespace

const char* crossingName(Crossing c) {
  switch (c) {
    case Crossing::None: return "";
    case Crossing::Swi: return "SWI";
    case Crossing::If: return "IF";
    case Crossing::Jump: return "jump";
    case Crossing::Table: return "table segment";
    case Crossing::Curve: return "curve segment";
    case Crossing::Steam: return "steam region";
    case Crossing::Kink: return "MAX/MIN/ABS arm";
    case Crossing::Failed: return "failed operation";
    case Crossing::Step: return "no step";
  }
  return "";
}

double stepFor(double x, double scale) {
  if (!std::isfinite(x)) return 0.0;
  double size = std::fabs(x);
  if (size == 0.0) size = scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
  // Not below the smallest normal float's neighbourhood: steps of subnormal
  // size would be lost in the steam functions' rounding.
  size = std::max(size, 1.0e-30);
  double h = std::ldexp(1.0, std::ilogb(size) - 9);
  for (int tries = 0; tries < 24 && !exactInFloat(x, h); ++tries) h *= 2.0;
  return h;
}

bool Analyzer::run(State& s, const std::vector<int>& inputs, const std::vector<int>& outputs,
                   const std::vector<int>& tasks, const double* scale, SensitivityTable& out, bool keep) {
  const int nIn = static_cast<int>(inputs.size()), nOut = static_cast<int>(outputs.size());
  out.inputs = nIn;
  out.outputs = nOut;
  out.inputValue.assign(static_cast<size_t>(nIn), 0.0);
  out.value.assign(static_cast<size_t>(nOut), 0.0);
  out.quality.assign(static_cast<size_t>(nOut), 0);
  out.entries.assign(static_cast<size_t>(nIn) * static_cast<size_t>(nOut), Sensitivity{});

  // Every place the tasks store into, once: points, symbols of the task, temporaries, the sink.
  const int positions = static_cast<int>(tasks.size());
  places_.clear();
  places_.push_back({&s.decoded.sinkValue, &s.decoded.sinkQuality});
  for (int k : tasks) {
    Task& t = s.tasks[static_cast<size_t>(k)];
    for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst); ++i) {
      const Operand r = decodeOperand(t.inst[static_cast<size_t>(i)].r);
      const size_t j = static_cast<size_t>(r.index);
      if (r.place == tervin::Place::Point && r.index >= 1 && r.index <= kPoints)
        places_.push_back({&s.store.value[j], &s.store.quality[j]});
      else if (r.place == tervin::Place::Sym && r.index >= 1 && r.index <= kMaxSym)
        places_.push_back({&t.symValue[j], &t.symQuality[j]});
      else if (r.place == tervin::Place::Tval && r.index >= 1 && r.index <= kMaxTval)
        places_.push_back({&s.tval[j], &s.tvalQuality[j]});
    }
  }
  std::sort(places_.begin(), places_.end(), [](const Place& x, const Place& y) { return x.value < y.value; });
  places_.erase(std::unique(places_.begin(), places_.end(),
                            [](const Place& x, const Place& y) { return x.value == y.value; }),
                places_.end());
  for (int j = 0; j < nIn; ++j) out.inputValue[static_cast<size_t>(j)] = s.store.value[static_cast<size_t>(inputs[j])];

  // The first position of the task list whose task reads or writes each
  // input (its instructions' operands and result, its IF entries): the tasks
  // before it run alike whatever the input's value, so a run stepping the
  // input starts from the state the run at the current state had there.
  firstTouch_.assign(static_cast<size_t>(nIn), positions);
  for (int j = 0; j < nIn; ++j) {
    const int code = pointCode(inputs[j]);
    int& first = firstTouch_[static_cast<size_t>(j)];
    for (int p = 0; p < positions && first == positions; ++p) {
      const Task& t = s.tasks[static_cast<size_t>(tasks[static_cast<size_t>(p)])];
      for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst) && first == positions; ++i) {
        const Instruction& in = t.inst[static_cast<size_t>(i)];
        if (in.a == code || in.b == code || in.r == code) first = p;
      }
      for (int e = 1; e <= std::clamp(t.nif, 0, kMaxIf) && first == positions; ++e)
        if (t.ifs[static_cast<size_t>(e)].a1 == code || t.ifs[static_cast<size_t>(e)].a2 == code) first = p;
    }
  }
  if (mids_.size() < static_cast<size_t>(positions)) mids_.resize(static_cast<size_t>(positions));

  if (!startHolder_) startHolder_ = std::make_unique<Snapshot>();
  startHolder_->take(s, places_);
  Session session(s, tasks, *startHolder_, places_, status_);
  // The input being stepped, put back at the end of each step and of the scope.
  struct Stepped {
    State& s;
    int point = 0;
    double value = 0.0;
    void put() {
      if (point != 0) s.store.value[static_cast<size_t>(point)] = value;
      point = 0;
    }
    ~Stepped() { put(); }
  } stepped{s};

  // One calculation from the state as it was with the input being stepped
  // at x, from position `from` of the task list on, the outputs into y and
  // q; with a log (always from the first position), the decisions into log_.
  // The run at the current state (from 0, no input stepped) keeps the state
  // before each position in mids_.
  auto calculate = [&](double x, std::vector<double>& y, std::vector<int16_t>& q, bool logged, int from = 0) {
    if (from == 0) session.reset();
    else mids_[static_cast<size_t>(from)]->put(s, places_);
    if (stepped.point != 0) s.store.value[static_cast<size_t>(stepped.point)] = x;
    const bool keep = stepped.point == 0 && !logged;
    log_.entries.clear();
    s.branches = logged ? &log_ : nullptr;
    for (int p = from; p < positions; ++p) {
      if (keep && p > 0) {
        auto& mid = mids_[static_cast<size_t>(p)];
        if (!mid) mid = std::make_unique<Snapshot>();
        mid->take(s, places_);
      }
      CALCULATE(s, tasks[static_cast<size_t>(p)], {.handover = false});
    }
    s.branches = nullptr;
    y.resize(static_cast<size_t>(nOut));
    q.resize(static_cast<size_t>(nOut));
    for (int o = 0; o < nOut; ++o) {
      y[static_cast<size_t>(o)] = s.store.value[static_cast<size_t>(outputs[o])];
      q[static_cast<size_t>(o)] = s.store.quality[static_cast<size_t>(outputs[o])];
    }
  };

  // The runs go through the generated code where there is some. Only when a
  // step bends an output (one-sided slopes that disagree) or changes a
  // quality word are the runs of that step, and once the run at the current
  // state, repeated through the interpreter with a branch log to find what
  // was crossed: the values are the same bits either way, so the flags are
  // those of logging every run.
  // Left as after the run at the current state, that run is the plant's own
  // calculation: its range messages go to the plant's console. Not so when a
  // listing could receive trace lines from a calculation.
  keep = keep && s.listingUnit == 0 && s.indx[29] <= 0;
  if (keep) session.plantConsole();
  calculate(0.0, y0_, q0_, false);
  if (keep) {
    if (!afterHolder_) afterHolder_ = std::make_unique<Snapshot>();
    afterHolder_->take(s, places_);
    session.takeStatus(afterStatus_);
    session.discardConsole();
  }
  bool baseLogged = false;
  out.quality = q0_;
  out.value = y0_;

  for (int j = 0; j < nIn; ++j) {
    const double x = out.inputValue[static_cast<size_t>(j)];
    const double h = stepFor(x, scale != nullptr ? scale[j] : 0.0);
    auto entry = [&](int o) -> Sensitivity& {
      return out.entries[static_cast<size_t>(o) * static_cast<size_t>(nIn) + static_cast<size_t>(j)];
    };
    if (h == 0.0) {
      for (int o = 0; o < nOut; ++o) {
        entry(o).coefficient = std::numeric_limits<double>::quiet_NaN();
        entry(o).crossing = Crossing::Step;
      }
      continue;
    }
    const double xPlus = x + h, xMinus = x - h;
    const double hPlus = xPlus - x, hMinus = x - xMinus;

    const int from = firstTouch_[static_cast<size_t>(j)];
    if (from >= positions) {
      // No task reads or writes the input: nothing moves with it.
      for (int o = 0; o < nOut; ++o) entry(o).step = h;
      continue;
    }
    stepped.point = inputs[j];
    stepped.value = x;
    calculate(xPlus, yPlus_, qPlus_, false, from);
    calculate(xMinus, yMinus_, qMinus_, false, from);

    bent_.assign(static_cast<size_t>(nOut), 0);
    bool anyBent = false;
    for (int o = 0; o < nOut; ++o) {
      const size_t k = static_cast<size_t>(o);
      const double y = y0_[k], yp = yPlus_[k], ym = yMinus_[k];
      Sensitivity& e = entry(o);
      e.step = h;
      if (yp == y && ym == y && qPlus_[k] == q0_[k] && qMinus_[k] == q0_[k]) continue;  // not moved: 0
      e.coefficient = (yp - ym) / (hPlus + hMinus);
      const double up = (yp - y) / hPlus, down = (y - ym) / hMinus;
      const double noise = kFloatNoise * (std::fabs(y) + std::fabs(yp) + std::fabs(ym)) / std::min(hPlus, hMinus);
      const bool bent = !(std::fabs(up - down) <= kSlopeTolerance * std::max(std::fabs(up), std::fabs(down)) + noise) ||
                        qPlus_[k] != q0_[k] || qMinus_[k] != q0_[k];
      bent_[k] = bent;
      anyBent = anyBent || bent;
    }
    if (anyBent) {
      if (!baseLogged) {
        calculate(x, yLogged_, qLogged_, true);  // the input at x: the run at the current state
        base_.swap(log_.entries);
        baseLogged = true;
      }
      calculate(xPlus, yLogged_, qLogged_, true);
      plus_.swap(log_.entries);
      calculate(xMinus, yLogged_, qLogged_, true);
      const exec::BranchEntry* crossPlus = firstDifference(base_, plus_);
      const exec::BranchEntry* crossMinus = firstDifference(base_, log_.entries);
      for (int o = 0; o < nOut && (crossPlus != nullptr || crossMinus != nullptr); ++o) {
        const size_t k = static_cast<size_t>(o);
        if (!bent_[k]) continue;  // the decision that changed does not move this output
        Sensitivity& e = entry(o);
        const exec::BranchEntry* where = crossPlus != nullptr ? crossPlus : crossMinus;
        e.crossing = crossingOf(where->kind);
        e.task = where->task;
        e.instruction = where->instruction;
        // The slope on the side that stays on the current branch.
        if (crossPlus == nullptr) e.coefficient = (yPlus_[k] - y0_[k]) / hPlus;
        else if (crossMinus == nullptr) e.coefficient = (y0_[k] - yMinus_[k]) / hMinus;
      }
    }
    stepped.put();
  }
  if (keep) session.leave(*afterHolder_, afterStatus_);
  return keep;
}

}  // namespace tervin::analysis
