// Costs of the plant instance API against the internal drivers it wraps: one
// open and close (the instance's one allocation), a scan of the example
// plant through tervin_calculate against CALCULATE on a State, and point
// access by tag.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "control/calculate.h"
#include "control/compile.h"
#include "host/access.h"
#include "state/state.h"
#include "tervin_plant.h"

namespace {

// A private copy of the example plant, so that its listing lands elsewhere.
const std::string& plantDir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path d = fs::temp_directory_path() / "tervin-bench-api";
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& e : fs::directory_iterator(TERVIN_SOURCE_DIR "/examples/plant"))
      if (e.is_regular_file()) fs::copy_file(e.path(), d / e.path().filename());
    return d.string();
  }();
  return dir;
}

tervin_plant* compiledPlant() {
  tervin_plant* p = nullptr;
  if (tervin_open(plantDir().c_str(), &p) != TERVIN_OK) return nullptr;
  tervin_set_console(p, -1);
  if (tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY) != TERVIN_OK) {
    tervin_close(p);
    return nullptr;
  }
  return p;
}

void BM_ApiOpenClose(benchmark::State& st) {
  for (auto _ : st) {
    tervin_plant* p = nullptr;
    tervin_open(plantDir().c_str(), &p);
    benchmark::DoNotOptimize(p);
    tervin_close(p);
  }
  st.counters["instance_bytes"] = static_cast<double>(sizeof(tervin::State));
}
BENCHMARK(BM_ApiOpenClose);

void BM_ApiScan(benchmark::State& st) {
  tervin_plant* p = compiledPlant();
  if (p == nullptr) {
    st.SkipWithError("the example plant does not compile");
    return;
  }
  const int tasks[] = {1, 2, 3};
  for (auto _ : st) tervin_calculate_tasks(p, tasks, 3);
  tervin_close(p);
}
BENCHMARK(BM_ApiScan);

void BM_InternalScan(benchmark::State& st) {
  auto s = std::make_unique<tervin::State>();
  s->channels.setBaseDirectory(plantDir());
  std::FILE* devnull = std::fopen("/dev/null", "w");
  s->channels.setConsole(devnull);
  s->steam.out = devnull;
  tervin::COMPILE(*s, 21, {.handover = false});
  for (auto _ : st)
    for (int k = 1; k <= 3; ++k) tervin::CALCULATE(*s, k, {.handover = false});
  s->channels.setConsole(nullptr);
  std::fclose(devnull);
}
BENCHMARK(BM_InternalScan);

void BM_ApiGetTag(benchmark::State& st) {
  tervin_plant* p = compiledPlant();
  if (p == nullptr) {
    st.SkipWithError("the example plant does not compile");
    return;
  }
  double v = 0;
  int16_t q = 0;
  for (auto _ : st) {
    tervin_get_tag(p, "NETMW", &v, &q);
    benchmark::DoNotOptimize(v);
  }
  tervin_close(p);
}
BENCHMARK(BM_ApiGetTag);

}  // namespace
