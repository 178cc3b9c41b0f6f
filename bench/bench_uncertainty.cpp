// Benchmarks of the uncertainty analysis: the full table of the example
// plant (20 inputs by 40 outputs: sensitivities, propagation, contributions)
// through the instance API, and a year of one-minute rows replayed with the
// uncertainty columns TAG.u against the plain replay of the same rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "example_plant.h"
#include "replay_engine.h"
#include "tervin_plant.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kYear = 525600;  // one-minute rows

using PlantCopy = tervin::bench::ExamplePlantCopy;
constexpr const auto& kInputs = tervin::bench::kExampleInputs;
constexpr size_t kInputCount = tervin::bench::kExampleInputCount;

// The example plant compiled, its listing closed, its instrument file read.
tervin_plant* compiledPlant(const PlantCopy& dir) {
  tervin_plant* p = tervin::bench::compiledExamplePlant(dir);
  if (tervin_close_listing(p) != TERVIN_OK) std::abort();
  if (tervin_instruments_load(p, nullptr) != TERVIN_OK) std::abort();
  return p;
}

// The full table: the 18 instruments of the example plant's file, FWSEL and
// the spare point 20 as the 20th (every input costs two calculations alike),
// by the 30 points the formulas write and the first 10 inputs (40 outputs).
void BM_UncertaintyTable20x40(benchmark::State& state) {
  PlantCopy dir;
  tervin_plant* p = compiledPlant(dir);
  int fwsel = 0;
  tervin_find(p, "FWSEL", &fwsel);
  const tervin_instrument extra[] = {{fwsel, 0.01, 0, 0.0, 0, nullptr}, {20, 0.01, 0, 0.0, 0, nullptr}};
  for (const auto& in : extra) tervin_instrument_set(p, &in);
  const int n = tervin_instrument_count(p);
  std::vector<int> outputs(5000);
  int written = 0;
  tervin_written_points(p, outputs.data(), 5000, &written);
  outputs.resize(static_cast<size_t>(written));
  for (int k = 0; outputs.size() < 40 && k < static_cast<int>(kInputCount); ++k) {
    int pt = 0;
    tervin_find(p, kInputs[k], &pt);
    outputs.push_back(pt);
  }
  std::vector<tervin_uncertainty_result> results(outputs.size());
  std::vector<double> contributions(outputs.size() * static_cast<size_t>(n));
  std::vector<tervin_sensitivity_entry> entries(outputs.size() * static_cast<size_t>(n));
  for (auto _ : state) {
    if (tervin_uncertainty(p, outputs.data(), static_cast<int>(outputs.size()), nullptr, 0, results.data(),
                           contributions.data(), entries.data()) != TERVIN_OK)
      state.SkipWithError("uncertainty failed");
    benchmark::DoNotOptimize(results.data());
  }
  state.counters["inputs"] = n;
  state.counters["outputs"] = static_cast<double>(outputs.size());
  state.counters["goal_us"] = 1000;
  tervin_close(p);
}
BENCHMARK(BM_UncertaintyTable20x40)->Unit(benchmark::kMicrosecond);

// Row i of a plausible year (as the replay benchmark's).
void appendRow(std::string& out, long i) {
  const double day = std::sin(2 * M_PI * static_cast<double>(i % 1440) / 1440.0);
  const double load = 0.8 + 0.15 * day + 0.03 * std::sin(static_cast<double>(i) * 0.013);
  const double r[kInputCount] = {100.0 + 1.5 * day,  538.0 + 3.0 * std::sin(i * 0.07),
                                 330.0 * load,        118.0 + day,
                                 235.0 - 8 * (1 - load), 138.0 - 6 * (1 - load),
                                 25.0 + 5 * day,      85.0 * load,
                                 0.85 + 0.01 * day,   108.0 + day,
                                 50.0 + 0.02 * std::sin(i * 0.3), 158.0 - 3 * (1 - load),
                                 332.0 * load,        329.0 * load,
                                 0.0,                 3.5 + 1.2 * (1 - load),
                                 24.0 + 2 * day,      39.5 * load,
                                 5500.0};
  char time[32];
  std::snprintf(time, sizeof time, "2025-%02ld-%02ldT%02ld:%02ld:00", 1 + i / 43200 % 12, 1 + i / 1440 % 30,
                i / 60 % 24, i % 60);
  out += time;
  for (double x : r) {
    out += ',';
    tervin::replay::appendNumber(out, std::round(x * 100.0) / 100.0);
  }
  out += '\n';
}

double replaySeconds(const PlantCopy& dir, const std::string& text, bool uncertainty, long& rows) {
  tervin_plant* p = compiledPlant(dir);
  tervin::replay::MemorySource in(text);
  tervin::replay::StringSink out(false);
  tervin::replay::Settings settings;
  settings.inputName = "year.csv";
  settings.uncertainty = uncertainty;
  const auto t0 = Clock::now();
  const tervin::replay::Summary sum = tervin::replay::replayHistory(p, in, out, settings);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  rows = sum.end == tervin::replay::End::Done ? sum.rows : -1;
  tervin_close(p);
  return seconds;
}

// A year of one-minute rows of every input, every point a formula writes
// shown: the replay with --uncertainty (a column TAG.u per point, 18
// instruments) against the plain replay. Goal: at most 25 times.
void BM_ReplayYearWithUncertainty(benchmark::State& state) {
  std::string text = "time";
  for (const char* tag : kInputs) text += std::string(",") + tag;
  text += "\n";
  text.reserve(static_cast<size_t>(kYear) * 160);
  for (long i = 0; i < kYear; ++i) appendRow(text, i);
  PlantCopy dir;
  double plain = 0, with = 0;
  for (auto _ : state) {
    long rows = 0, rowsU = 0;
    plain = replaySeconds(dir, text, false, rows);
    with = replaySeconds(dir, text, true, rowsU);
    if (rows != kYear || rowsU != kYear) state.SkipWithError("replay failed");
    state.SetIterationTime(with);
  }
  state.counters["plain_s"] = plain;
  state.counters["uncertainty_s"] = with;
  state.counters["ratio"] = with / plain;
  state.counters["goal_ratio"] = 25;
}
BENCHMARK(BM_ReplayYearWithUncertainty)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
