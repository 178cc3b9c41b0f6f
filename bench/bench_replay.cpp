// Benchmarks of the replay of history: a year of one-minute rows of every
// input point of the example plant through the replay engine (CSV text in,
// CSV text out) against the same rows calculated through the batch call of
// the instance API with the values already in memory, and the resident set
// of the `tervin replay` command for short and long histories.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "example_plant.h"
#include "figures.h"
#include "replay_engine.h"
#include "tervin_plant.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kYear = 525600;  // one-minute rows
// The replay with the listing closed takes at most this many times the
// calculation alone.
constexpr double kRatioGoal = 1.3;

using tervin::bench::compiledExamplePlant;
using PlantCopy = tervin::bench::ExamplePlantCopy;
constexpr const auto& kInputs = tervin::bench::kExampleInputs;
constexpr size_t kInputCount = tervin::bench::kExampleInputCount;


// Row i of a plausible year: slow daily and load swings around the example
// plant's design values, at the precision a historian keeps.
void rowValues(long i, double* v) {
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
  for (size_t k = 0; k < kInputCount; ++k) v[k] = std::round(r[k] * 100.0) / 100.0;
}

std::string header() {
  std::string h = "time";
  for (const char* tag : kInputs) h += std::string(",") + tag;
  return h + "\n";
}

// Row i as CSV text: an ISO time and the values in shortest form.
void appendRow(std::string& out, long i) {
  double v[kInputCount];
  rowValues(i, v);
  char time[32];
  std::snprintf(time, sizeof time, "2025-%02ld-%02ldT%02ld:%02ld:00", 1 + i / 43200 % 12,
                1 + i / 1440 % 30, i / 60 % 24, i % 60);
  out += time;
  for (double x : v) {
    out += ',';
    tervin::replay::appendNumber(out, x);
  }
  out += '\n';
}

// Replays the year through the engine, then calculates the same rows through
// tervin_batch from arrays; reports both rates and their ratio next to its
// goal (at most 1.3 with the listing closed, argument 0), and the load of the
// machine while it ran (the other loads slow the replay's threads). Argument 1:
// the example plant as shipped, its listing receiving the calculate driver's
// trace lines (about 300 bytes a row); 0: the same plant without a listing.
void BM_ReplayYearAgainstBatch(benchmark::State& state) {
  std::string text = header();
  text.reserve(static_cast<size_t>(kYear) * 160);
  std::vector<double> values(static_cast<size_t>(kYear) * kInputCount);
  for (long i = 0; i < kYear; ++i) {
    appendRow(text, i);
    rowValues(i, &values[static_cast<size_t>(i) * kInputCount]);
  }
  PlantCopy dir(state.range(0) != 0);

  // Each figure is the best of kTries runs: on a shared machine the other
  // loads slow the threads of the replay and the one of the batch unevenly.
  constexpr int kTries = 5;
  double replaySeconds = 1e9, batchSeconds = 1e9, ioSeconds = 1e9;
  uint64_t outBytes = 0;
  for (auto _ : state) {
   for (int attempt = 0; attempt < kTries; ++attempt) {
    {
      tervin_plant* p = compiledExamplePlant(dir);
      tervin::replay::MemorySource in(text);
      tervin::replay::StringSink out(false);
      tervin::replay::Settings settings;
      settings.inputName = "year.csv";
      settings.quiet = true;  // the year of the generator repeats its days: no warnings of order
      const auto t0 = Clock::now();
      const tervin::replay::Summary sum = tervin::replay::replayHistory(p, in, out, settings);
      replaySeconds = std::min(replaySeconds, std::chrono::duration<double>(Clock::now() - t0).count());
      if (sum.end != tervin::replay::End::Done || sum.rows != kYear) state.SkipWithError("replay failed");
      outBytes = out.bytes();
      tervin_close(p);
    }
    {
      // The same replay calculating no task: what reading, setting, getting
      // and writing the rows cost by themselves.
      tervin_plant* p = compiledExamplePlant(dir);
      tervin::replay::MemorySource in(text);
      tervin::replay::StringSink out(false);
      tervin::replay::Settings settings;
      settings.inputName = "year.csv";
      settings.quiet = true;  // the year of the generator repeats its days: no warnings of order
      settings.tasks.clear();
      const auto t0 = Clock::now();
      tervin::replay::replayHistory(p, in, out, settings);
      ioSeconds = std::min(ioSeconds, std::chrono::duration<double>(Clock::now() - t0).count());
      tervin_close(p);
    }
    {
      tervin_plant* p = compiledExamplePlant(dir);
      std::vector<int> in(kInputCount);
      for (size_t k = 0; k < kInputCount; ++k)
        if (tervin_find(p, kInputs[k], &in[k]) != TERVIN_OK) std::abort();
      std::vector<int> outPoints(5000);
      int nOut = 0;
      tervin_written_points(p, outPoints.data(), 5000, &nOut);
      constexpr int kBlock = 4096;
      std::vector<double> outValues(static_cast<size_t>(kBlock) * static_cast<size_t>(nOut));
      std::vector<int16_t> outQualities(outValues.size());
      const int tasks[] = {1, 2, 3, 4, 5, 6, 7};
      const auto t0 = Clock::now();
      for (long row = 0; row < kYear; row += kBlock) {
        const int n = static_cast<int>(std::min<long>(kBlock, kYear - row));
        int done = 0;
        if (tervin_batch(p, n, in.data(), static_cast<int>(kInputCount),
                         &values[static_cast<size_t>(row) * kInputCount], nullptr, TERVIN_GAPS_HOLD,
                         tasks, 7, outPoints.data(), nOut, outValues.data(), outQualities.data(),
                         &done) != TERVIN_OK)
          state.SkipWithError("batch failed");
        benchmark::DoNotOptimize(outValues.data());
      }
      batchSeconds = std::min(batchSeconds, std::chrono::duration<double>(Clock::now() - t0).count());
      tervin_close(p);
    }
   }
    state.SetIterationTime(replaySeconds);
  }
  state.counters["replay_rows_per_s"] = static_cast<double>(kYear) / replaySeconds;
  state.counters["batch_rows_per_s"] = static_cast<double>(kYear) / batchSeconds;
  state.counters["ratio"] = replaySeconds / batchSeconds;
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  if (state.range(0) == 0) {
    state.counters["ratio_goal"] = kRatioGoal;
    std::printf("  (best of %d; load average %.1f on %u cores)\n", kTries, load[0],
                std::thread::hardware_concurrency());
    tervin::bench::goalLine("replay / calculation alone, listing closed", replaySeconds / batchSeconds,
                            kRatioGoal);
  }
  state.counters["no_task_rows_per_s"] = static_cast<double>(kYear) / ioSeconds;
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["output_MB"] = static_cast<double>(outBytes) / 1e6;
}
BENCHMARK(BM_ReplayYearAgainstBatch)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Peak resident set of a running process in kB (VmHWM), 0 when unknown.
long peakResidentKb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// The `tervin replay` command reading a generated history of state.range(0)
// rows from a pipe, its results to /dev/null: its peak resident set, read
// while it still runs (the peak wait4 reports also counts the spawning
// process's pages from before the command was executed).
void BM_ReplayCommandResidentSet(benchmark::State& state) {
  const long rows = state.range(0);
  PlantCopy dir;
  long maxRssKb = 0;
  double seconds = 0;
  for (auto _ : state) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFd[1]);
    std::string exe = TERVIN_CLI, sub = "replay", quiet = "--quiet";
    std::string plant = dir.path();
    char* argv[] = {exe.data(), sub.data(), plant.data(), quiet.data(), nullptr};
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[0]);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::string block = header();
    for (long i = 0; i < rows; ++i) {
      appendRow(block, i);
      if (block.size() < (1u << 16) && i + 1 < rows) continue;
      for (size_t at = 0; at < block.size();) {
        const ssize_t n = ::write(pipeFd[1], block.data() + at, block.size() - at);
        if (n <= 0) {
          state.SkipWithError("the command stopped reading");
          i = rows;
          break;
        }
        at += static_cast<size_t>(n);
      }
      block.clear();
    }
    maxRssKb = peakResidentKb(pid);
    ::close(pipeFd[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("replay failed");
    state.SetIterationTime(seconds);
  }
  state.counters["max_rss_MB"] = static_cast<double>(maxRssKb) / 1024.0;
  state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
}
BENCHMARK(BM_ReplayCommandResidentSet)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
