// Flue-gas enthalpy: ideal-gas molar heat capacities of eight gases over 0..3000 deg C,
// integrated once (trapezoidal rule, single precision, at compile time) into molar enthalpy
// tables and interpolated linearly in temperature.
//
// Choices: the Celsius temperature is formed in single precision, t = tK - 273.15f, so that the
// executor's single(t + 273.15f) comes back exactly (HGAST(0, ...) is exactly 0); the
// interpolation and the mixing are done in double precision on the single-precision tables. A NaN
// sum of the fractions is neither positive nor "0 or less": it takes the mixture formula, so the
// NaN reaches the result instead of the heat capacity of air.
#include <cmath>

#include "library/library.h"

namespace tervin {
namespace {

// Column order of the tables: N2, O2, H2O, CO2, SO2, air, CO, H2.
enum Gas { kN2, kO2, kH2O, kCO2, kSO2, kAir, kCO, kH2, kGases };

constexpr int kNodes = 31;  // t = 0, 100, ..., 3000 deg C; node k (1-based) at u = t/100 = k - 1

/// Isobaric molar heat capacities in kcal/(kmol K), one row per 100 deg C from 0 to 3000 deg C,
/// columns N2, O2, H2O, CO2, SO2, air, CO, H2.
constexpr float kCp[kNodes][kGases] = {
    {6.96f, 6.99f, 7.98f, 8.61f, 9.31f, 6.94f, 6.96f, 6.86f},  // 0 deg C
    {6.98f, 7.13f, 8.1f, 9.69f, 10.17f, 6.99f, 7.0f, 6.96f},  // 100 deg C
    {7.05f, 7.37f, 8.32f, 10.47f, 10.94f, 7.1f, 7.09f, 6.99f},  // 200 deg C
    {7.16f, 7.61f, 8.56f, 11.23f, 11.53f, 7.24f, 7.23f, 7.01f},  // 300 deg C
    {7.31f, 7.84f, 8.84f, 11.79f, 12.03f, 7.4f, 7.4f, 7.03f},  // 400 deg C
    {7.47f, 8.02f, 9.12f, 12.25f, 12.38f, 7.57f, 7.57f, 7.06f},  // 500 deg C
    {7.63f, 8.18f, 9.41f, 12.63f, 12.65f, 7.72f, 7.75f, 7.12f},  // 600 deg C
    {7.78f, 8.31f, 9.72f, 12.94f, 12.86f, 7.87f, 7.9f, 7.2f},  // 700 deg C
    {7.91f, 8.41f, 10.02f, 13.2f, 13.02f, 7.99f, 8.03f, 7.28f},  // 800 deg C
    {8.03f, 8.5f, 10.3f, 13.41f, 13.15f, 8.1f, 8.15f, 7.38f},  // 900 deg C
    {8.14f, 8.6f, 10.58f, 13.6f, 13.25f, 8.21f, 8.24f, 7.49f},  // 1000 deg C
    {8.24f, 8.66f, 10.8f, 13.74f, 13.34f, 8.29f, 8.33f, 7.59f},  // 1100 deg C
    {8.32f, 8.73f, 11.08f, 13.87f, 13.41f, 8.37f, 8.41f, 7.69f},  // 1200 deg C
    {8.38f, 8.79f, 11.31f, 13.98f, 13.46f, 8.43f, 8.47f, 7.8f},  // 1300 deg C
    {8.44f, 8.85f, 11.52f, 14.07f, 13.51f, 8.49f, 8.53f, 7.89f},  // 1400 deg C
    {8.49f, 8.9f, 11.71f, 14.15f, 13.56f, 8.54f, 8.57f, 7.98f},  // 1500 deg C
    {8.54f, 8.96f, 11.88f, 14.22f, 13.59f, 8.59f, 8.62f, 8.08f},  // 1600 deg C
    {8.59f, 9.01f, 12.04f, 14.28f, 13.62f, 8.64f, 8.66f, 8.16f},  // 1700 deg C
    {8.63f, 9.08f, 12.19f, 14.33f, 13.65f, 8.68f, 8.69f, 8.24f},  // 1800 deg C
    {8.66f, 9.14f, 12.33f, 14.38f, 13.67f, 8.72f, 8.72f, 8.32f},  // 1900 deg C
    {8.7f, 9.19f, 12.45f, 14.42f, 13.69f, 8.77f, 8.75f, 8.38f},  // 2000 deg C
    {8.73f, 9.24f, 12.57f, 14.46f, 13.7f, 8.8f, 8.78f, 8.45f},  // 2100 deg C
    {8.76f, 9.29f, 12.68f, 14.49f, 13.72f, 8.83f, 8.81f, 8.51f},  // 2200 deg C
    {8.78f, 9.34f, 12.78f, 14.52f, 13.73f, 8.86f, 8.83f, 8.57f},  // 2300 deg C
    {8.8f, 9.39f, 12.87f, 14.54f, 13.74f, 8.89f, 8.85f, 8.62f},  // 2400 deg C
    {8.83f, 9.43f, 12.95f, 14.57f, 13.76f, 8.92f, 8.87f, 8.68f},  // 2500 deg C
    {8.84f, 9.47f, 13.02f, 14.59f, 13.77f, 8.94f, 8.89f, 8.73f},  // 2600 deg C
    {8.86f, 9.51f, 13.08f, 14.61f, 13.77f, 8.96f, 8.9f, 8.78f},  // 2700 deg C
    {8.88f, 9.55f, 13.14f, 14.63f, 13.78f, 8.98f, 8.91f, 8.83f},  // 2800 deg C
    {8.89f, 9.59f, 13.18f, 14.64f, 13.79f, 9.0f, 8.92f, 8.88f},  // 2900 deg C
    {8.9f, 9.62f, 13.2f, 14.66f, 13.79f, 9.02f, 8.93f, 8.93f},  // 3000 deg C
};

/// Molar masses in kg/kmol, columns as kCp.
constexpr float kMolarMass[kGases] = {28.02f, 32.0f, 18.015f, 44.01f, 64.06f, 28.964f, 28.01f, 2.02f};

/// Molar enthalpies in kcal/kmol from 0 deg C at the nodes of kCp, single precision:
/// H(0 deg C) = 0, H(k) = H(k-1) + (cp(k-1) + cp(k)) x 100 x 0.5. Air has no enthalpy table (its
/// column stays 0); only its heat capacity is used.
struct EnthalpyTable {
  float h[kNodes][kGases] = {};
};

constexpr EnthalpyTable buildEnthalpy() {
  EnthalpyTable t;
  for (int k = 1; k < kNodes; ++k) {
    for (int g = 0; g < kGases; ++g) {
      if (g == kAir) continue;
      t.h[k][g] = t.h[k - 1][g] + (kCp[k - 1][g] + kCp[k][g]) * 100.0f * 0.5f;
    }
  }
  return t;
}

constexpr EnthalpyTable kH = buildEnthalpy();  // built once, at compile time

}  // namespace

double gasEnthalpy(const float& tK, const float& fN2, const float& fO2, const float& fH2O,
                   const float& fCO2, const float& fSO2) {
  const float t = tK - 273.15f;  // deg C
  const double u = static_cast<double>(t) / 100.0;
  // First node k from 2 upward with u <= k - 1; above 30 the last node. NaN takes node 2.
  int k;
  if (!(u > 1.0)) {
    k = 2;
  } else if (!(u <= 30.0)) {
    k = kNodes;
  } else {
    k = static_cast<int>(std::ceil(u)) + 1;
  }
  const double d = u - (k - 1);  // zero or negative inside the table
  const int hi = k - 1;          // 0-based index of node k
  const int lo = k - 2;          // node k - 1
  auto interp = [&](const float (*table)[kGases], int g) {
    const double a = table[hi][g];
    const double b = table[lo][g];
    return a - (b - a) * d;
  };

  // Fractions in the mixture formula's order N2, H2, O2, CO, H2O, CO2, SO2; H2 and CO are 0.
  const double f[kGases] = {fN2, fO2, fH2O, fCO2, fSO2, 0.0, 0.0, 0.0};
  const double sum = f[kN2] + f[kH2] + f[kO2] + f[kCO] + f[kH2O] + f[kCO2] + f[kSO2];
  if (!(sum <= 0.0)) {  // positive, or NaN (which then propagates)
    double acc = 0.0;
    constexpr int kOrder[7] = {kN2, kH2, kO2, kCO, kH2O, kCO2, kSO2};
    for (int g : kOrder) {
      acc += interp(kH.h, g) / kMolarMass[g] * f[g];
    }
    return acc / sum;
  }
  // No positive sum: the interpolated heat capacity of air, kcal/(kg K).
  return interp(kCp, kAir) / kMolarMass[kAir];  // 28.964 kg/kmol
}

}  // namespace tervin
