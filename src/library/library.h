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
  // IF97 region (1, 2, 3, 5) of the last state F010 evaluated properties in, negated when the
  // state was reached only by clamping the inputs into range, 0 when its last call reached none.
  // Read by the sensitivity analysis to tell that a step crossed a region boundary or a limit.
  int region = 0;
  // Set by every call of F010: true when it returned without a state of its own, because no rule
  // could bring its inputs into range (both P and T to be found, T to be found below the triple
  // point in a property mode, a NaN input, a temperature that rounds to 273.15 K, an invalid mode).
  // Whatever stands in the outputs then is no property of the inputs; the built-ins mark their
  // result bad. A saturation-range failure of finite or infinite inputs, with its critical-point
  // fall-back, and a state clamped into range are results.
  bool unresolved = false;
  // Set by every call of F010 and the saturation paths: the range message that call raised (counted
  // or not, printed or not): 0 none, 'A' the saturation range (the critical-point values were
  // returned), 'B' the property range (the inputs were clamped into range, or no state was reached).
  char lastRange = 0;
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

// The two single-property saturation modes without F010's entry work, for TSLP and PSLT. Each is
// exactly the F010 call named, bit for bit: the same result, the same changes to st (identifier,
// side, message counter, unresolved) and the same range messages; only the outputs that call
// would also write and its callers discard (V, H, S, X and the other argument) are not returned.
// saturationTemperature(st, P): F010(P, T = -1, mode 5); the T it leaves, deg C.
float saturationTemperature(SteamState& st, float P);
// saturationPressure(st, T): F010(P = -1, T, mode 6); the P it leaves, ata.
float saturationPressure(SteamState& st, float T);

// Flue-gas enthalpy in kcal/kg measured from 0 deg C. tK is the temperature in
// kelvin; the five fractions are weights (divided by their sum).
double gasEnthalpy(const float& tK, const float& fN2, const float& fO2, const float& fH2O,
                   const float& fCO2, const float& fSO2);

// Plant curve dispatcher: result = curve n at (x, y), or -9999.900390625 when
// n selects no curve.
void plantCurve(const double& n, const double& x, const double& y, double& result);
// True when n selects one of the curves (1 to 14 and 21 to 38, each k taking k - 0.5 < n <= k + 0.5).
bool plantCurveExists(double n);
// plantCurve, and whether the curve clamped x or y into its range.
bool plantCurveClamped(const double& n, const double& x, const double& y, double& result);

// The piece of curve n that (x, y) falls on: a number that differs between two points exactly when
// they lie on different segments, grid intervals or sides of a clamp of the curve (0 when n selects
// no curve). The sensitivity analysis compares it across a step: a different piece is a crossing.
int plantCurvePiece(const double& n, const double& x, const double& y);

}  // namespace tervin
