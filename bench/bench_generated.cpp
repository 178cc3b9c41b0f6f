// Figures of the generated code beside its goals, side by side in one
// process with interleaved rounds (min/median): the host's own code after a
// calculation against a clean processor state, the steam functions called
// from generated code against the peer IF97 header library, and a compile
// through the instance API against COMPILE for the same plant.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/calculate.h"
#include "executor/jit.h"
#include "library/if97.h"
#include "peer_engines.h"
#include "figures.h"
#include "plants.h"
#include "state/state.h"
#include "tervin_plant.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using tervin::State;
using tervin::bench::PlantDir;
using tervin::bench::Spread;
using tervin::bench::goalLine;
using tervin::bench::spreadOf;

template <typename Body>
double nsOf(int reps, Body body) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int rep = 0; rep < reps; ++rep) body();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}


std::string tag(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, i < 1000 ? "VALUE%03d" : "VALU%04d", i);
  return buf;
}

// A one-task plant of `calls` statements, each one call of `function` on
// points of its own: arguments from points 1.. and 101.., results into 201...
std::unique_ptr<State> steamPlant(const PlantDir& dir, const std::string& function, bool two, int calls) {
  dir.write("EXFORM.DAT", dir.path() + "/plant.lst\n");
  dir.write("plant.lst", "154," + dir.path() + "/task1.f\n");
  std::string src = "*FORM\n";
  for (int k = 1; k <= calls; ++k)
    src += tag(200 + k) + "=" + function + "(" + tag(k) + (two ? "," + tag(100 + k) : "") + ")\n";
  dir.write("task1.f", src);
  return tervin::bench::compilePlant(dir);
}

// Pressures (ata) and temperatures (deg C) of one region, spread over it.
struct Sample {
  double ata, celsius;
};
std::vector<Sample> regionSamples(double p0, double p1, double t0, double t1, int region, size_t count) {
  std::vector<Sample> out;
  constexpr double kAtaPerMpa = 10.19716212977928;
  for (int n = 8; out.size() < count && n < 4096; n *= 2) {
    out.clear();
    for (int i = 0; i < n && out.size() < count; ++i)
      for (int j = 0; j < n && out.size() < count; ++j) {
        const double p = p0 + (p1 - p0) * i / (n - 1), t = t0 + (t1 - t0) * j / (n - 1);
        if (region == 0 || tervin::if97::region(p / kAtaPerMpa, t + 273.15, 0) == region) out.push_back({p, t});
      }
  }
  return out;
}

// Each steam function in generated code (ns per call, the task's time over
// its calls) beside the peer's function for the same states.
void BM_SteamAgainstPeer(benchmark::State& bs) {
  constexpr int kCalls = 64;
  const float atm = 1.03323f;  // the atmospheric offset of a plant without a setting
  struct Case {
    const char* name;
    const char* function;
    bool two;
    std::vector<Sample> samples;
    std::function<double(const Sample&)> peer;
    double goal;
  };
  std::vector<Case> cases = {
      {"HPT region 1", "HPT", true, regionSamples(20, 150, 20, 300, 1, kCalls),
       [](const Sample& x) { return tervin::bench::peerEnthalpy(x.ata, x.celsius); }, 0.6},
      {"HPT region 2", "HPT", true, regionSamples(1, 100, 200, 600, 2, kCalls),
       [](const Sample& x) { return tervin::bench::peerEnthalpy(x.ata, x.celsius); }, 0.6},
      {"HPT region 3", "HPT", true, regionSamples(240, 600, 360, 480, 3, kCalls),
       [](const Sample& x) { return tervin::bench::peerEnthalpy(x.ata, x.celsius); }, 0.6},
      {"HPT region 5", "HPT", true, regionSamples(1, 100, 850, 1900, 5, kCalls),
       [](const Sample& x) { return tervin::bench::peerEnthalpy(x.ata, x.celsius); }, 1.0},
      {"HSLP", "HSLP", false, regionSamples(1, 160, 0, 0, 0, kCalls),
       [](const Sample& x) { return tervin::bench::peerLiquidEnthalpy(x.ata); }, 0.6},
      {"HSVP", "HSVP", false, regionSamples(1, 160, 0, 0, 0, kCalls),
       [](const Sample& x) { return tervin::bench::peerVapourEnthalpy(x.ata); }, 0.6},
      {"TSLP", "TSLP", false, regionSamples(0.1, 220, 0, 0, 0, kCalls),
       [](const Sample& x) { return tervin::bench::peerSaturationTemperature(x.ata); }, 1.0},
      {"PSLT", "PSLT", false, regionSamples(0, 0, 1, 370, 0, kCalls),
       [](const Sample& x) { return tervin::bench::peerSaturationPressure(x.celsius); }, 1.0},
  };
  for (auto _ : bs) {
    std::printf("\nsteam functions in generated code / the peer IF97 header library, ns per call (min/median)\n");
    for (Case& c : cases) {
      PlantDir dir;
      auto s = steamPlant(dir, c.function, c.two, kCalls);
      if (s->tasks[1].npt != kCalls || !tervin::generateCode(*s, 1)) {
        std::printf("  %-14s no generated code\n", c.name);
        continue;
      }
      std::FILE* devnull = std::fopen("/dev/null", "w");
      s->steam.out = devnull;  // range messages of states on the saturation line
      for (int k = 1; k <= kCalls; ++k) {
        const Sample& x = c.samples[static_cast<size_t>(k - 1) % c.samples.size()];
        // PSLT takes a temperature, the others a gauge pressure.
        s->store.value[k] = std::string(c.function) == "PSLT" ? x.celsius : x.ata - atm;
        s->store.value[100 + k] = x.celsius;
      }
      std::vector<double> gen, peer;
      double sink = 0.0;
      for (int round = 0; round < 21; ++round) {
        gen.push_back(nsOf(50, [&] { tervin::CALCULATE(*s, 1); }) / kCalls);
        if (tervin::bench::havePeerSteam())
          peer.push_back(nsOf(50, [&] {
                           for (int k = 0; k < kCalls; ++k) sink += c.peer(c.samples[static_cast<size_t>(k) % c.samples.size()]);
                         }) / kCalls);
      }
      benchmark::DoNotOptimize(sink);
      std::fclose(devnull);
      const Spread g = spreadOf(gen), p = spreadOf(peer);
      std::printf("  %-14s %8.1f / %8.1f   peer %8.1f / %8.1f\n", c.name, g.min, g.median, p.min, p.median);
      goalLine((std::string(c.name) + ": generated / peer (min)").c_str(), p.min > 0 ? g.min / p.min : 0.0, c.goal);
      bs.counters[std::string(c.name) + "_ns"] = g.min;
      bs.counters[std::string(c.name) + "_peer_ns"] = p.min;
    }
  }
}
BENCHMARK(BM_SteamAgainstPeer)->Iterations(1);

// The host's own code: a plain multiply-add loop of legacy SSE
// instructions, as any host compiled for the base instruction set has.
[[gnu::noinline]] double hostLoop(double* y, const double* x, int n) {
  for (int i = 0; i < n; ++i) y[i] = y[i] * 0.5 + x[i];
  return y[n - 1];
}

#if defined(__x86_64__)
// A clean state: the upper halves of the vector registers cleared.
[[gnu::target("avx")]] void cleanUpper() { _mm256_zeroupper(); }
// What a 256-bit instruction left without a vzeroupper does (for the
// comparison line only).
[[gnu::target("avx")]] void dirtyUpper() { asm volatile("vpcmpeqd %%ymm9, %%ymm9, %%ymm9" ::: "xmm9"); }
#endif

// The host loop right after a calculation (generated code and steam calls)
// against the same loop from a clean state; goal: at most 1.05.
void BM_HostLoopAfterCalculate(benchmark::State& bs) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx")) {
    bs.SkipWithError("no AVX: the processor has no upper state to leave dirty");
    return;
  }
  PlantDir dir;
  auto s = steamPlant(dir, "HPT", true, 16);
  for (int k = 1; k <= 16; ++k) {
    s->store.value[k] = 100.0;
    s->store.value[100 + k] = 300.0 + k;
  }
  tervin::generateCode(*s, 1);
  std::vector<double> x(4096, 1.25), y(4096, 0.0);
  std::vector<double> clean, after, dirty;
  for (auto _ : bs) {
    for (int round = 0; round < 31; ++round) {
      cleanUpper();
      clean.push_back(nsOf(1, [&] { benchmark::DoNotOptimize(hostLoop(y.data(), x.data(), 4096)); }));
      tervin::CALCULATE(*s, 1);
      after.push_back(nsOf(1, [&] { benchmark::DoNotOptimize(hostLoop(y.data(), x.data(), 4096)); }));
      dirtyUpper();
      dirty.push_back(nsOf(1, [&] { benchmark::DoNotOptimize(hostLoop(y.data(), x.data(), 4096)); }));
      cleanUpper();
    }
  }
  const Spread c = spreadOf(clean), a = spreadOf(after), d = spreadOf(dirty);
  std::printf("\nhost loop of 4096 multiply-adds, ns (min/median): clean %.0f / %.0f, after a calculation %.0f / %.0f, "
              "after a 256-bit instruction left dirty %.0f / %.0f\n", c.min, c.median, a.min, a.median, d.min, d.median);
  goalLine("host loop after a calculation / clean (min)", a.min / c.min, 1.05);
  std::printf("  %-40s %8.3f   (what a dirty upper state costs here)\n", "after a dirty state / clean (min)", d.min / c.min);
  bs.counters["after_over_clean"] = a.min / c.min;
  bs.counters["dirty_over_clean"] = d.min / c.min;
#else
  bs.SkipWithError("not x86-64");
#endif
}
BENCHMARK(BM_HostLoopAfterCalculate)->Iterations(1);

// A full-size compile through the instance API against COMPILE of the same
// plant, interleaved; goal: a ratio of at most 1.0.
void BM_CompileApiAgainstCompile(benchmark::State& bs) {
  PlantDir dir;
  tervin::bench::writeFullPlant(dir);
  tervin_plant* p = nullptr;
  if (tervin_open(dir.path().c_str(), &p) != TERVIN_OK) {
    bs.SkipWithError("tervin_open failed");
    return;
  }
  tervin_set_console(p, -1);
  std::vector<double> api, direct;
  for (auto _ : bs) {
    for (int round = 0; round < 15; ++round) {
      api.push_back(nsOf(1, [&] { benchmark::DoNotOptimize(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY)); }));
      direct.push_back(nsOf(1, [&] { benchmark::DoNotOptimize(tervin::bench::compilePlant(dir)); }));
    }
  }
  tervin_close(p);
  const Spread a = spreadOf(api), d = spreadOf(direct);
  std::printf("\nfull-size compile, ms (min/median): instance API %.3f / %.3f, COMPILE %.3f / %.3f\n", a.min / 1e6,
              a.median / 1e6, d.min / 1e6, d.median / 1e6);
  goalLine("instance API / COMPILE (min)", a.min / d.min, 1.0);
  bs.counters["api_ms"] = a.min / 1e6;
  bs.counters["compile_ms"] = d.min / 1e6;
}
BENCHMARK(BM_CompileApiAgainstCompile)->Iterations(1);

}  // namespace
