// Fuzz target: the instrument file (uncertainty.csv) and the sensitivity
// analysis over it. The input is split at its first 0xFF byte: the
// instrument file before it, two formula sources after it. The file is read
// against the plant's tags P1..P8; then the analysis steps the instruments
// it named (P1..P8 when it named none) through the compiled tasks, and the
// State must be bit for bit as before, however the analysis ended (a task
// that loops is interrupted after a while, which must leave nothing behind
// either).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/sensitivity.h"
#include "analysis/uncertainty.h"
#include "harness.h"
#include "platform/stop.h"

namespace {

constexpr int kSteps = 20000;  // a task running longer is taken to loop

// Raises the interrupt request after a while unless stopped first.
class Watchdog {
 public:
  explicit Watchdog(std::atomic<bool>& flag) : thread_([this, &flag] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; }))
        flag.store(true, std::memory_order_release);
    }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  const uint8_t* cut = static_cast<const uint8_t*>(std::memchr(data, 0xFF, size));
  const size_t fileSize = cut ? static_cast<size_t>(cut - data) : size;
  const std::string_view file(reinterpret_cast<const char*>(data), fileSize);
  const uint8_t* rest = cut ? cut + 1 : data + size;
  size_t restSize = cut ? size - fileSize - 1 : 0;

  fuzz::writePlantFiles(0);
  fuzz::writeSourceList("151,ctl.dat\n152,names.dat\n150,values.dat\n154,src1.f\n155,src2.f\n");
  fuzz::writeFile("src1.f", fuzz::formulaSource(rest, restSize));
  fuzz::writeFile("src2.f", fuzz::formulaSource(rest, restSize));
  State& s = fuzz::reusedState(0);
  State& before = fuzz::pooledState(1);
  if (!fuzz::compileOrStop(s, 21)) return 0;

  DiagnosticList found;
  std::vector<analysis::Instrument> table;
  const int errors = analysis::readInstruments(s, file, "uncertainty.csv", table, found);
  // Every error is reported, at a line of the file; a table with errors is not used.
  int reported = 0;
  for (const Diagnostic& d : found.items) {
    reported += d.severity == Severity::Error;
    if (d.line < 1 || d.file != "uncertainty.csv") std::abort();
  }
  if (reported != errors || (errors > 0 && !table.empty())) std::abort();

  std::vector<int> inputs;
  std::vector<double> scales;
  for (const analysis::Instrument& in : table) {
    if (in.point < 1 || in.point > kPoints) std::abort();
    inputs.push_back(in.point);
    scales.push_back(in.systematic + in.random);
  }
  if (inputs.empty()) inputs = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<int> outputs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  // A plant whose tasks loop at its current state is not analysed (the
  // reference run is bounded, the analysis is not); a step that makes one
  // loop is ended by the watchdog.
  State& scratch = fuzz::pooledState(2);
  fuzz::cloneState(scratch, s);
  for (int kt : {1, 2})
    if (fuzz::runTaskBounded(scratch, kt, kSteps) < 0) return 0;
  fuzz::cloneState(before, s);
  std::atomic<bool> interrupt{false};
  s.interrupt = &interrupt;
  analysis::Analyzer analyzer;
  analysis::SensitivityTable result;
  {
    Watchdog watchdog(interrupt);
    try {
      analyzer.run(s, inputs, outputs, {1, 2}, scales.empty() ? nullptr : scales.data(), result);
    } catch (const ProgramStop&) {
      // Interrupted (or another orderly stop): the state must be as before all the same.
    }
  }
  s.interrupt = nullptr;
  if (!fuzz::sameStore(before, s, kPoints) || !fuzz::sameExecution(before, s) || before.indx != s.indx ||
      before.listingUnit != s.listingUnit || s.branches != nullptr)
    std::abort();
  return 0;
}
