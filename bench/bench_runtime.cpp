// Benchmarks of the run-time diagnostics: a year of one-minute rows through
// the replay engine with a division by zero in every row, against the same
// year with nothing failing (goal: at most 1.5 times the clean time), and
// the resident set after a tenth of the year and after all of it (goal: no
// growth with the rows: the occurrences are taken after every block).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "replay_engine.h"
#include "runtime.h"
#include "tervin_plant.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kYear = 525600;  // one-minute rows

// A plant of two statements a row, one of which divides by the input D.
class FailingPlant {
 public:
  FailingPlant() {
    char tmpl[] = "/tmp/tervin-bench-runtime-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    write("EXFORM.DAT", "plant.lst\n");
    write("plant.lst", "152,names.dat\n154,task.frm\n");
    write("names.dat", "1,X\n2,D\n3,R\n4,Y\n");
    write("task.frm", "*FORM\nS = 0\nR = X / D\nY = R * 2 + X\n");
  }
  ~FailingPlant() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream out(dir_ + "/" + name);
    if (!(out << text)) std::abort();
  }
  std::string dir_;
};

// Rows "time,X,D": D is 0 in every row when failing, else 2.
std::string history(long rows, bool failing) {
  std::string text = "time,X,D\n";
  text.reserve(static_cast<size_t>(rows) * 24);
  char line[64];
  for (long i = 0; i < rows; ++i) {
    std::snprintf(line, sizeof line, "%ld,%.2f,%d\n", i, 100.0 + std::sin(i * 0.01), failing ? 0 : 2);
    text += line;
  }
  return text;
}

long residentKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// Replays text as `tervin replay` does, its run-time diagnostics shown (the
// first of each) on a null stream and every one written as a JSON line to
// another, as --diagnostics does.
double replaySeconds(const FailingPlant& plant, const std::string& text, long rows, bool json) {
  tervin_plant* p = nullptr;
  if (tervin_open(plant.path().c_str(), &p) != TERVIN_OK) std::abort();
  tervin_set_console(p, -1);
  tervin_set_range_messages(p, 0);
  if (tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY) != TERVIN_OK) std::abort();
  std::FILE* null = std::fopen("/dev/null", "w");
  tervin::cli::RuntimeReport report(null, json ? null : nullptr);
  tervin::replay::MemorySource in(text);
  tervin::replay::StringSink out(false);
  tervin::replay::Settings settings;
  settings.inputName = "year.csv";
  settings.runtime = &report;
  settings.plantDir = plant.path();
  settings.quiet = true;
  const auto t0 = Clock::now();
  const tervin::replay::Summary sum = tervin::replay::replayHistory(p, in, out, settings);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sum.end != tervin::replay::End::Done || sum.rows != rows) std::abort();
  std::fclose(null);
  tervin_close(p);
  return seconds;
}

// Argument: 1 with every occurrence written as JSON (--diagnostics), 0 the
// first of each only.
void BM_ReplayYearWithAFailureInEveryRow(benchmark::State& state) {
  const bool json = state.range(0) != 0;
  FailingPlant plant;
  const std::string clean = history(kYear, false), failing = history(kYear, true);
  const std::string tenth = history(kYear / 10, true);
  double cleanSeconds = 0, failingSeconds = 0;
  long tenthKb = 0, yearKb = 0;
  for (auto _ : state) {
    cleanSeconds = replaySeconds(plant, clean, kYear, json);
    replaySeconds(plant, tenth, kYear / 10, json);
    tenthKb = residentKb();
    failingSeconds = replaySeconds(plant, failing, kYear, json);
    yearKb = residentKb();
    state.SetIterationTime(failingSeconds);
  }
  state.counters["clean_rows_per_s"] = static_cast<double>(kYear) / cleanSeconds;
  state.counters["failing_rows_per_s"] = static_cast<double>(kYear) / failingSeconds;
  state.counters["ratio"] = failingSeconds / cleanSeconds;  // goal: at most 1.5
  state.counters["rss_growth_MB"] = static_cast<double>(yearKb - tenthKb) / 1024.0;  // goal: about 0
}
BENCHMARK(BM_ReplayYearWithAFailureInEveryRow)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
