// Flue-gas enthalpy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/library.h"

namespace tervin {
namespace {

// The executor's argument: single(t + 273.15 in single precision).
float kelvin(double t) { return static_cast<float>(t + 273.1499938964844); }

// Temperatures are given in deg C and passed on in single precision. Near 373 K neighbouring
// floats are about 3e-5 apart, which is why comparisons with exact sums allow errors of 1e-5 or
// more.
double hgast(double t, float n2, float o2, float h2o, float co2, float so2) {
  const float tK = kelvin(t);
  return gasEnthalpy(tK, n2, o2, h2o, co2, so2);
}

// Molar enthalpy of a gas column at node k (0-based, 100 deg C steps) by the trapezoidal rule.
double molarH(const float* cp, int k) {
  double h = 0.0;
  // The mean of two neighbours times the 100 degree step is their sum times 50. For nitrogen at
  // node 1 this is (6.96 + 6.98) * 50 = 697. The cast keeps the addition in double precision.
  for (int i = 1; i <= k; ++i) h += (static_cast<double>(cp[i - 1]) + cp[i]) * 50.0;
  return h;
}

// Entry k is the heat capacity at 100 * k deg C, so the 31 entries reach 3000 deg C.
constexpr float kCpN2[31] = {6.96f, 6.98f, 7.05f, 7.16f, 7.31f, 7.47f, 7.63f, 7.78f, 7.91f, 8.03f, 8.14f,
                             8.24f, 8.32f, 8.38f, 8.44f, 8.49f, 8.54f, 8.59f, 8.63f, 8.66f, 8.7f, 8.73f,
                             8.76f, 8.78f, 8.8f, 8.83f, 8.84f, 8.86f, 8.88f, 8.89f, 8.9f};
constexpr float kCpO2[9] = {6.99f, 7.13f, 7.37f, 7.61f, 7.84f, 8.02f, 8.18f, 8.31f, 8.41f};

TEST(GasEnthalpy, ZeroAtZeroCelsiusForAnyPositiveComposition) {
  // Exact equality works because the offset added by kelvin is itself a single-precision value, so
  // 0 deg C lands on the first node without rounding.
  EXPECT_EQ(hgast(0, 1, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(hgast(0, 0.7f, 0.05f, 0.1f, 0.14f, 0.01f), 0.0);
  EXPECT_EQ(hgast(0, 0, 0, 0, 0, 3), 0.0);
}

TEST(GasEnthalpy, DoublingTheFractionsChangesNothing) {
  for (double t : {50.0, 250.0, 1234.0, 2999.0}) {
    const double a = hgast(t, 0.72f, 0.04f, 0.09f, 0.145f, 0.005f);
    // The fractions are divided by their sum, so only their ratios matter and callers need not
    // make them add up to 1.
    const double b = hgast(t, 1.44f, 0.08f, 0.18f, 0.29f, 0.01f);
    EXPECT_NEAR(a, b, 1e-12 * a) << t;
  }
}

TEST(GasEnthalpy, NitrogenAt100C) {
  // Dividing by the molar mass turns the molar value into one per kg: 697 / 28.02 = 24.875.
  EXPECT_NEAR(hgast(100, 1, 0, 0, 0, 0), (6.96 + 6.98) * 50 / 28.02, 1e-5);
  EXPECT_NEAR(hgast(100, 1, 0, 0, 0, 0), 24.875, 1e-3);
}

TEST(GasEnthalpy, NitrogenAtEveryNode) {
  for (int k = 0; k <= 30; ++k) {
    // The tolerance grows with the enthalpy, as the rounding of the temperature and of the sums
    // grows with it.
    EXPECT_NEAR(hgast(100.0 * k, 1, 0, 0, 0, 0), molarH(kCpN2, k) / 28.02, 2e-6 * (1 + molarH(kCpN2, k)))
        << k;
  }
}

TEST(GasEnthalpy, LinearBetweenNodes) {
  const double a = hgast(400, 1, 0, 0, 0, 0), b = hgast(500, 1, 0, 0, 0, 0);
  // 425 is a quarter of the way from 400 to 500. Enthalpy itself is interpolated linearly between
  // nodes, not the heat capacity.
  EXPECT_NEAR(hgast(425, 1, 0, 0, 0, 0), a + 0.25 * (b - a), 1e-4);
  EXPECT_NEAR(hgast(450, 1, 0, 0, 0, 0), 0.5 * (a + b), 1e-4);
}

TEST(GasEnthalpy, OxygenAt800C) {
  EXPECT_NEAR(hgast(800, 0, 1, 0, 0, 0), molarH(kCpO2, 8) / 32.0, 1e-5);
}

TEST(GasEnthalpy, ExtrapolatesTheEndSegments) {
  // 3500 deg C: the 2900..3000 segment of N2 continued 5 steps.
  const double h29 = molarH(kCpN2, 29) / 28.02, h30 = molarH(kCpN2, 30) / 28.02;
  EXPECT_NEAR(hgast(3500, 1, 0, 0, 0, 0), h30 + 5.0 * (h30 - h29), 1e-3);
  // Below 0 deg C the 0..100 segment.
  const double h1 = molarH(kCpN2, 1) / 28.02;
  // The enthalpy at 0 deg C is zero, so half a step below it gives minus half of the first node's
  // value, about -12.44.
  EXPECT_NEAR(hgast(-50, 1, 0, 0, 0, 0), -0.5 * h1, 1e-4);
}

TEST(GasEnthalpy, MixtureIsTheWeightedMeanPerKg) {
  const double t = 300;
  const double n2 = hgast(t, 1, 0, 0, 0, 0), o2 = hgast(t, 0, 1, 0, 0, 0), h2o = hgast(t, 0, 0, 1, 0, 0),
               co2 = hgast(t, 0, 0, 0, 1, 0), so2 = hgast(t, 0, 0, 0, 0, 1);
  const float f[5] = {0.7f, 0.05f, 0.1f, 0.14f, 0.01f};
  // Single-precision fractions need not add up to exactly 1, so the expected value is divided by
  // their sum as well.
  const double sum = static_cast<double>(f[0]) + f[1] + f[2] + f[3] + f[4];
  const double want = (n2 * f[0] + o2 * f[1] + h2o * f[2] + co2 * f[3] + so2 * f[4]) / sum;
  EXPECT_NEAR(hgast(t, f[0], f[1], f[2], f[3], f[4]), want, 1e-12 * want);
  EXPECT_GT(h2o, n2);  // steam carries more heat per kg
}

TEST(GasEnthalpy, NoPositiveSumGivesTheHeatCapacityOfAir) {
  // Without a positive sum the function returns a heat capacity and not an enthalpy, so the result
  // at 0 deg C is not zero. At 100 deg C it is 6.99 / 28.964, about 0.2413.
  EXPECT_NEAR(hgast(100, 0, 0, 0, 0, 0), 6.99 / 28.964, 1e-6);
  EXPECT_NEAR(hgast(100, 0, 0, 0, 0, 0), 0.2413, 1e-4);
  EXPECT_NEAR(hgast(0, 0, 0, 0, 0, 0), 6.94 / 28.964, 1e-6);
  // The fractions 1 and -1 cancel, so the sum decides and not whether a fraction is present. 150
  // deg C is halfway between the nodes 6.99 and 7.1.
  EXPECT_NEAR(hgast(150, 1, -1, 0, 0, 0), (6.99 + 0.5 * (7.1 - 6.99)) / 28.964, 1e-6);  // sum 0
  EXPECT_NEAR(hgast(150, -1, 0, 0, 0, 0), hgast(150, 0, 0, 0, 0, 0), 1e-15);            // sum < 0
}

TEST(GasEnthalpy, SpecialValuesReturn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(std::isnan(gasEnthalpy(nan, 1, 0, 0, 0, 0)));
  // Infinite temperatures must return, but whether the result is infinite or NaN is left open.
  EXPECT_FALSE(std::isfinite(gasEnthalpy(inf, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(std::isfinite(gasEnthalpy(-inf, 1, 0, 0, 0, 0)));
  const float tK = kelvin(100);
  EXPECT_TRUE(std::isnan(gasEnthalpy(tK, nan, 0, 0, 0, 0)));  // a NaN sum is not "0 or less"
  EXPECT_TRUE(std::isnan(gasEnthalpy(tK, 0, 0, 0, 0, nan)));
}

}  // namespace
}  // namespace tervin
