// Sensitivities of a plant's results to its measured inputs, through the
// plant's own compiled tasks: the partial derivative of each output point by
// each input point at the current state of the value store.
//
// Method: central differences, one input at a time, every run of the tasks
// starting from the same state. Dual numbers were the other way; they would
// need a second, derivative-carrying form of every operation of the executor
// and of the steam tables (which work in single precision and solve region 3
// iteratively), that is a second copy of the formulas. Differences run the
// very instructions the plant runs.
//
// The step of an input x is a power of two near |x| / 1000 (near the
// input's standard uncertainty / 1000 when x is 0), checked against single
// precision: x + h and x - h must differ from x by exactly h after rounding
// to float, as the steam functions round their arguments, so that the
// interpreter's double arithmetic and the single-precision steam tables both
// see the same step. Central differences of that step err by about (h/x)^2
// from curvature and by float rounding / h, both far below 0.1 %.
//
// Runs go through the generated code where the task has some, and the runs
// of an input start at the first task of the list that reads or writes it,
// from the state the run at the current state had there: the tasks before
// would run alike, so the bits are those of whole calculations.
//
// Branches: the runs of a step that bends an output (one-sided slopes that
// disagree) or changes its quality word are repeated with a branch log
// (executor/branches.h). When the step changes a decision (the side of a
// SWI, an IF, a jump, a table segment, a curve piece, a steam region or
// range limit, the arm of MAX/MIN/ABS, a failure), the bent outputs are
// flagged with the first decision that changed, and their coefficient is the
// one-sided slope of the side that did not cross (the derivative at the
// current state), never the average across the branch.
//
// The state is exactly as before: values and quality words of every point,
// symbols, temporaries, instruction status words, executor registers, the
// steam library's state and counters, the listing unit and control words.
// Nothing is written to the listing, the trace or the console meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "executor/branches.h"
#include "state/state.h"

namespace tervin::analysis {

// What a step crossed (None: nothing).
enum class Crossing : uint8_t {
  None = 0,
  Swi,     // the side of a SWI
  If,      // the value of an IF function
  Jump,    // the jump after an IF statement
  Table,   // a segment of a user table function
  Curve,   // a segment, grid interval or clamp of a plant curve
  Steam,   // an IF97 region or side, or a state F010 could not reach
  Kink,    // the arm of MAX, MIN, ABS or a straight-line INTER
  Failed,  // an operation failed on one side of the step
  Step,    // no step could be taken (the input is not finite)
};

// The name shown for a crossing: "SWI", "IF", "jump", "table segment", ...
const char* crossingName(Crossing c);

struct Sensitivity {
  double coefficient = 0.0;  // d output / d input
  double step = 0.0;         // h of the input
  Crossing crossing = Crossing::None;
  int task = 0;              // where the crossing is: task and instruction
  int instruction = 0;       // (or jump position); 0 for none
};

struct SensitivityTable {
  int inputs = 0, outputs = 0;
  std::vector<double> inputValue;       // per input: its value
  std::vector<double> value;            // per output: its value after one calculation
  std::vector<int16_t> quality;         // per output: its quality word then
  std::vector<Sensitivity> entries;     // [output * inputs + input]
  const Sensitivity& at(int output, int input) const {
    return entries[static_cast<size_t>(output) * static_cast<size_t>(inputs) + static_cast<size_t>(input)];
  }
};

// Computes the table for input and output points (1..5000) when tasks run
// in order (each 1..7). scale[j], when given, is a size of input j used for
// its step when the input is 0 (its standard uncertainty). The buffers of
// out are reused. A ProgramStop of a run (an interrupt) is rethrown after the
// state has been put back.
class Analyzer {
 public:
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;
  // With keep, the state is left as after one calculation of the tasks (the
  // run at the current state) instead of as before, when no listing could
  // receive that calculation's trace lines: true when it was so left.
  bool run(State& s, const std::vector<int>& inputs, const std::vector<int>& outputs,
           const std::vector<int>& tasks, const double* scale, SensitivityTable& out, bool keep = false);

  // A place of the State a run stores into: a value and its quality word.
  struct Place {
    double* value;
    int16_t* quality;
  };
  struct Snapshot;

 private:
  exec::BranchLog log_;
  std::vector<exec::BranchEntry> base_, plus_;
  std::vector<double> y0_, yPlus_, yMinus_, yLogged_;
  std::vector<int16_t> q0_, qPlus_, qMinus_, qLogged_;
  std::vector<uint8_t> bent_;
  std::vector<int> firstTouch_;  // per input: the first position of the task list touching it
  std::vector<std::unique_ptr<Snapshot>> mids_;  // the state before each position of the run at the current state
  std::vector<Place> places_;
  std::vector<int16_t> status_;  // status words of the instructions run, as they were
  std::unique_ptr<Snapshot> startHolder_, afterHolder_;
  std::vector<int16_t> afterStatus_;
};

// The step for an input of value x (scale: its size when x is 0; <= 0 for
// none): a power of two with x +- h exact in single precision; 0 when x is
// not finite.
double stepFor(double x, double scale);

}  // namespace tervin::analysis
