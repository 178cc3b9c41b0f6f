// Benchmarks of the engineering function library: F010 as the steam built-ins call it (HPT in
// regions 1, 2, 3 and 5, HSLP, HSVP, TSLP, PSLT), the direct saturation paths of TSLP and PSLT,
// the flue-gas enthalpy and the plant curves.
// Every benchmark cycles through a table of different inputs, so nothing is hoisted out of the
// loop and consecutive region-3 states miss the one-entry cache. Linked with benchmark_main.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "library/if97.h"
#include "library/library.h"

namespace {

constexpr std::size_t kStates = 1024;  // power of two
constexpr double kAta = 10.19716212977928;

struct State {
  float P, T;
};

// kStates (P ata, T deg C) pairs on a grid over the given ranges whose IF97 region is `region`
// (0: any).
std::vector<State> grid(float p0, float p1, float t0, float t1, int region) {
  std::vector<State> out;
  for (int n = 64; out.size() < kStates; n *= 2) {
    out.clear();
    for (int i = 0; i < n && out.size() < kStates; ++i) {
      for (int j = 0; j < n && out.size() < kStates; ++j) {
        const float P = p0 + (p1 - p0) * static_cast<float>(i) / static_cast<float>(n - 1);
        const float T = t0 + (t1 - t0) * static_cast<float>(j) / static_cast<float>(n - 1);
        if (region == 0 || tervin::if97::region(P / kAta, T + 273.15, 0) == region) out.push_back({P, T});
      }
    }
  }
  // Interleave so that neighbours differ in both P and T.
  std::vector<State> mixed(kStates);
  for (std::size_t k = 0; k < kStates; ++k) mixed[k] = out[(k * 389) % kStates];
  return mixed;
}

void runF010(benchmark::State& bs, const std::vector<State>& states, int mode, bool pFind, bool tFind,
             float findValue) {
  tervin::SteamState st;
  st.out = std::fopen("/dev/null", "w");  // KKK lines of saturated region-3 states
  std::size_t i = 0;
  for (auto _ : bs) {
    const State& s = states[i];
    i = (i + 1) & (kStates - 1);
    float P = pFind ? findValue : s.P;
    float T = tFind ? findValue : s.T;
    float V = 0, H = 0, S = 0, X = static_cast<float>(-mode);
    tervin::F010(st, P, T, V, H, S, X);
    benchmark::DoNotOptimize(P);
    benchmark::DoNotOptimize(T);
    benchmark::DoNotOptimize(H);
  }
  std::fclose(st.out);
}

void BM_HPT_Region1(benchmark::State& bs) {
  static const auto states = grid(20.0f, 150.0f, 20.0f, 300.0f, 1);
  runF010(bs, states, 2, false, false, 0);
}
BENCHMARK(BM_HPT_Region1);

void BM_HPT_Region2(benchmark::State& bs) {
  static const auto states = grid(1.0f, 100.0f, 200.0f, 600.0f, 2);
  runF010(bs, states, 2, false, false, 0);
}
BENCHMARK(BM_HPT_Region2);

void BM_HPT_Region3(benchmark::State& bs) {
  static const auto states = grid(240.0f, 600.0f, 360.0f, 480.0f, 3);
  runF010(bs, states, 2, false, false, 0);
}
BENCHMARK(BM_HPT_Region3);

void BM_HPT_Region5(benchmark::State& bs) {
  static const auto states = grid(1.0f, 100.0f, 850.0f, 1900.0f, 5);
  runF010(bs, states, 2, false, false, 0);
}
BENCHMARK(BM_HPT_Region5);

void BM_HSLP(benchmark::State& bs) {  // saturated liquid, regions 1 (up to 168.5 ata)
  static const auto states = grid(1.0f, 160.0f, 0.0f, 0.0f, 0);
  runF010(bs, states, 2, false, true, -1.0f);
}
BENCHMARK(BM_HSLP);

void BM_HSVP(benchmark::State& bs) {  // saturated vapour, region 2
  static const auto states = grid(1.0f, 160.0f, 0.0f, 0.0f, 0);
  runF010(bs, states, 2, false, true, 0.0f);
}
BENCHMARK(BM_HSVP);

void BM_HSLP_Region3(benchmark::State& bs) {  // saturated liquid above 168.5 ata: bisection
  static const auto states = grid(170.0f, 224.0f, 0.0f, 0.0f, 0);
  runF010(bs, states, 2, false, true, -1.0f);
}
BENCHMARK(BM_HSLP_Region3);

void BM_TSLP(benchmark::State& bs) {
  static const auto states = grid(0.1f, 220.0f, 0.0f, 0.0f, 0);
  runF010(bs, states, 5, false, true, -1.0f);
}
BENCHMARK(BM_TSLP);

void BM_PSLT(benchmark::State& bs) {
  static const auto states = grid(0.0f, 0.0f, 1.0f, 370.0f, 0);
  runF010(bs, states, 6, true, false, -1.0f);
}
BENCHMARK(BM_PSLT);

// TSLP and PSLT as the built-ins call them: the single-property saturation paths.
void runSaturationPath(benchmark::State& bs, const std::vector<State>& states, bool pressure) {
  tervin::SteamState st;
  std::size_t i = 0;
  for (auto _ : bs) {
    const State& s = states[i];
    i = (i + 1) & (kStates - 1);
    benchmark::DoNotOptimize(pressure ? tervin::saturationPressure(st, s.T)
                                      : tervin::saturationTemperature(st, s.P));
  }
}

void BM_TSLP_Direct(benchmark::State& bs) {
  static const auto states = grid(0.1f, 220.0f, 0.0f, 0.0f, 0);
  runSaturationPath(bs, states, false);
}
BENCHMARK(BM_TSLP_Direct);

void BM_PSLT_Direct(benchmark::State& bs) {
  static const auto states = grid(0.0f, 0.0f, 1.0f, 370.0f, 0);
  runSaturationPath(bs, states, true);
}
BENCHMARK(BM_PSLT_Direct);

void BM_GasEnthalpy(benchmark::State& bs) {
  static const auto states = grid(0.0f, 1.0f, 0.0f, 2500.0f, 0);
  std::size_t i = 0;
  for (auto _ : bs) {
    const State& s = states[i];
    i = (i + 1) & (kStates - 1);
    const float tK = s.T + 273.15f, n2 = 0.7f + 0.1f * s.P, o2 = 0.04f, h2o = 0.09f, co2 = 0.14f, so2 = 0.003f;
    benchmark::DoNotOptimize(tervin::gasEnthalpy(tK, n2, o2, h2o, co2, so2));
  }
}
BENCHMARK(BM_GasEnthalpy);

// Plant curve n over the states, x = P and y = T.
void runPlantCurve(benchmark::State& bs, const std::vector<State>& states, double n) {
  std::size_t i = 0;
  for (auto _ : bs) {
    const State& s = states[i];
    i = (i + 1) & (kStates - 1);
    const double x = s.P, y = s.T;
    double r;
    tervin::plantCurve(n, x, y, r);
    benchmark::DoNotOptimize(r);
  }
}

void BM_PlantCurve1(benchmark::State& bs) {  // two-dimensional table
  static const auto states = grid(-10.0f, 50.0f, 25.0f, 100.0f, 0);
  runPlantCurve(bs, states, 1.0);
}
BENCHMARK(BM_PlantCurve1);

void BM_PlantCurve24(benchmark::State& bs) {  // cubic in x
  static const auto states = grid(20.0f, 38.0f, 0.0f, 1.0f, 0);
  runPlantCurve(bs, states, 24.0);
}
BENCHMARK(BM_PlantCurve24);

}  // namespace
