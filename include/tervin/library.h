// Engineering function library: steam and water properties (IAPWS-IF97, 1997
// release) behind the entry F010, the flue-gas enthalpy and the plant
// correction curves. Pure numerics: nothing here reads the value store or the
// task tables. The only process-wide data is SteamState, which the caller owns
// (it lives inside the library's State object).
#pragma once

#include <cstdio>

namespace tervin {

// What the steam library keeps between calls. Zero-initialised at load.
struct SteamState {
  char routine[4] = {' ', ' ', ' ', ' '};  // "F010", stored at every entry
  int messageCount = 0;                    // range failures since load
  int side = 0;                            // saturation side: 1 liquid, 0 vapour
  // Region-3 cache of the last volume solve.
  int cacheSide = -1;
  double cacheP = -1.0;  // MPa
  double cacheT = -1.0;  // K
  double cacheV = 0.0;   // m3/kg
  bool cacheValid = false;
  double lastPhiDelta = 0.0;  // phi_delta of the last region-3 iterate
  // Passes of the last region-3 volume solve (the KKK count): 1..49 when it converged, 50 when it
  // ran out of passes, 0 on a cache hit. Read by tests only.
  int lastSolvePasses = 0;
  // Channel for the range messages and the " KKK,VV,ALF" line; stdout unless
  // a test redirects it.
  std::FILE* out = stdout;
};

// F010(P, T, V, H, S, X): P in ata, T in deg C, V m3/kg, H kcal/kg,
// S kcal/(kg K), X in: negated mode, out: cp kcal/(kg K). All single
// precision, read and written in place. Range messages and the " KKK,VV,ALF"
// line go to st.out. Returns for any six floats, NaN and infinities included;
// the behaviour for inputs no range rule can bring into range (both P and T
// not given, T to be found below the triple point, NaN inputs) is listed in
// src/library/steam.cpp.
void F010(SteamState& st, float& P, float& T, float& V, float& H, float& S, float& X);

// Flue-gas enthalpy in kcal/kg measured from 0 deg C. tK is the temperature in
// kelvin; the five fractions are weights (divided by their sum).
double gasEnthalpy(const float& tK, const float& fN2, const float& fO2, const float& fH2O,
                   const float& fCO2, const float& fSO2);

// Plant curve dispatcher: result = curve n at (x, y), or -9999.900390625 when
// n selects no curve.
void plantCurve(const double& n, const double& x, const double& y, double& result);

}  // namespace tervin
