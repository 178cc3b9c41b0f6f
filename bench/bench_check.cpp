// The checker over the full-size plant: what `tervin check` costs (goal:
// below 50 ms), and the same compile without a sink for comparison.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "plants.h"
#include "check/check.h"
#include "diag/diagnostics.h"
#include "state/state.h"

namespace {

using tervin::bench::PlantDir;

void BM_CheckFullPlant(benchmark::State& bs) {
  PlantDir dir;
  tervin::bench::writeFullPlant(dir);
  const std::string previous = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  auto s = std::make_unique<tervin::State>();
  size_t diagnostics = 0;
  for (auto _ : bs) {
    tervin::DiagnosticList list;
    const int errors = tervin::checkPlant(*s, list);
    benchmark::DoNotOptimize(errors);
    diagnostics = list.items.size();
    if (errors != 0 || s->tasks[7].npt != 700) bs.SkipWithError("the full plant did not check clean");
  }
  std::filesystem::current_path(previous);
  bs.counters["diagnostics"] = static_cast<double>(diagnostics);
  bs.SetLabel("ms per check of 5000 points and 7 tasks of 700 instructions");
}
BENCHMARK(BM_CheckFullPlant)->Unit(benchmark::kMillisecond);

}  // namespace
