// Fuzz target: the calculate driver against instruction-by-instruction
// execution. Two States hold the same compiled plant; one runs every task
// through CALCULATE (straight runs, jump map), the other executes XQT one
// instruction at a time with the jump step after each. Values, quality words,
// status words, temporaries, registers, the steam-library state and the range
// messages printed must agree bit for bit after each of two rounds of all
// tasks.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "control/calculate.h"
#include "harness.h"

namespace {

constexpr int kSteps = 20000;  // a task running longer is taken to loop

// Range messages of the steam library, kept in memory for the comparison.
struct Printed {
  char* text = nullptr;
  size_t length = 0;
  std::FILE* f = open_memstream(&text, &length);
  ~Printed() {
    std::fclose(f);
    std::free(text);
  }
  std::string contents() {
    std::fflush(f);
    return std::string(text, length);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervin;
  fuzz::enterScratchDir();
  const uint8_t setup = size > 0 ? data[0] : 0;
  if (size > 0) { ++data; --size; }
  constexpr int kAtmospheres[] = {0, 0, 101325, 1033230};  // none, MPa, kgf/cm2
  fuzz::writePlantFiles(kAtmospheres[setup & 3]);
  fuzz::writeSourceList("151,ctl.dat\n152,names.dat\n150,values.dat\n154,src1.f\n155,src2.f\n");
  fuzz::writeFile("src1.f", fuzz::formulaSource(data, size));
  fuzz::writeFile("src2.f", fuzz::formulaSource(data, size));

  State& driver = fuzz::reusedState(0);
  State& steps = fuzz::pooledState(1);
  Printed driverOut, stepsOut;
  if (!fuzz::compileOrStop(driver, 21)) return 0;  // without a listing no message stops
  driver.store.value[8] = std::numeric_limits<double>::quiet_NaN();  // P8
  for (int p = 1; p <= 8; ++p) driver.store.quality[p] = static_cast<int16_t>((setup >> 2) & p);
  fuzz::cloneState(steps, driver);
  driver.steam.out = driverOut.f;
  steps.steam.out = stepsOut.f;
  if (!fuzz::sameExecution(driver, steps)) std::abort();  // the compiles themselves agree

  for (int round = 0; round < 2; ++round) {
    for (int kt = 1; kt <= kTasks; ++kt) {
      // The reference first: a task that does not end within the bound is
      // not given to the driver, which has none.
      if (fuzz::runTaskBounded(steps, kt, kSteps) < 0) return 0;
      steps.kt = kt;
      if (steps.indx[29] <= 0) steps.indx[30] = steps.listingUnit;  // the driver's listing switch
      CALCULATE(driver, kt);
    }
    if (!fuzz::sameExecution(driver, steps) || !fuzz::sameStore(driver, steps, kPoints) ||
        driver.indx != steps.indx || driverOut.contents() != stepsOut.contents()) {
      std::fprintf(stderr, "calculate driver and XQT differ in round %d\n", round + 1);
      std::abort();
    }
  }
  driver.steam.out = steps.steam.out = stdout;
  return 0;
}
