// F010, the steam and water property entry: argument block, mode rule, saturation in
// both directions with the side rule, unit conversions with their single-precision roundings, the
// region-3 volume solve with its cache and phi_delta memory, the range messages, the critical-point
// fall-back and the clamp and retry.
//
// Behaviour for inputs that no rule brings into range, and other deliberate choices:
// - The mode is computed in single precision, as the argument is: trunc(0.01f - X). X that is NaN,
//   infinite or gives a mode outside 1..7 returns at once, writing nothing.
// - Both P and T not given: message B (counted) with the values as passed, nothing written, return.
// - T to be found from a pressure below the triple point (any mode but 5): T has been written back
//   by the saturation step; the property-range failure then prints message B (counted) and
//   returns at once, writing nothing else (no clamp: T = 0.0 would send the retry round forever).
// - A property-range failure whose state no clamp rule changes (a NaN pressure or temperature, or a
//   temperature so small that T + 273.15 rounds to 273.15 K) prints message B and returns at once.
//   NaN states never reach REGION (for a NaN pressure above 647.096 K it would answer 3).
// - The retry is done at most once; a second failure within one call (impossible for finite
//   inputs, since every clamp lands in a region) returns at once without a second message.
// - A saturation input that is NaN counts as out of reach (message A and the fall-back).
// - Every return without a result of the inputs (the cases above, an invalid mode) leaves
//   st.unresolved set, so that a caller never takes what stands in the outputs for a property.
// - The message counter saturates at INT_MAX instead of overflowing.
// - Region-3 solve: the last evaluated v is the result (so that v and the phi_delta left for PROP3
//   belong together); a secant step whose denominator p_prev - p is 0 ends the iteration at the
//   current v; a NaN secant step is limited to the lower clamp. A given state whose secant solve
//   runs out of passes or ends on the wrong branch of the isotherm is solved again on its stable
//   branch (solveRegion3); every other state keeps the secant's result to the last digit.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "library/if97.h"
#include "library/if97_coefficients.h"
#include "library/library.h"

namespace tervin {
namespace {

constexpr double kAtaPerMPa = 10.19716212977928;    // ata per MPa
constexpr double kKcalPerKJ = 0.2388458966274959;   // kcal per kJ (International Table calorie)
constexpr double kZeroC = 273.15;                   // K at 0 deg C
constexpr double kTsatMaxK = 647.0961;              // upper end of PSAT's input, K
constexpr double kPsatMaxMPa = 22.06400145;         // upper end of TSAT's input, MPa
constexpr double kAlf = 1.0;                        // secant relaxation factor ALF
constexpr int kMaxPasses = 49;                      // region-3 passes
constexpr int kPrintedMessages = 6;                 // messages printed while the count is <= 6
constexpr int kKkkLimit = 20;                       // more passes than this print the KKK line

// Rounds to single precision as IEEE 754 does, without the undefined behaviour of a C++
// conversion of a double beyond the float range (a volume of 1e44 m3/kg from a denormal pressure).
float toSingle(double x) {
  constexpr double kTie = 0x1.ffffffp127;  // FLT_MAX + half an ulp: from here on, infinity
  if (x >= kTie) return std::numeric_limits<float>::infinity();
  if (x <= -kTie) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);  // NaN stays NaN
}

// Fortran Fw.d edit of x: right-justified in w columns, w asterisks when it does not fit.
void editF(char* buf, int w, int d, double x) {
  char tmp[400];
  if (std::isnan(x)) {
    std::snprintf(tmp, sizeof tmp, "NaN");
  } else if (std::isinf(x)) {
    const bool neg = x < 0;
    std::snprintf(tmp, sizeof tmp, "%s%s", neg ? "-" : "", w >= (neg ? 9 : 8) ? "Infinity" : "Inf");
  } else {
    std::snprintf(tmp, sizeof tmp, "%.*f", d, x);
  }
  const int n = static_cast<int>(std::strlen(tmp));
  if (n > w) {
    std::memset(buf, '*', static_cast<std::size_t>(w));
    buf[w] = '\0';
  } else {
    std::snprintf(buf, static_cast<std::size_t>(w) + 1, "%*s", w, tmp);
  }
}

void countFailure(SteamState& st) {
  if (st.messageCount < INT_MAX) ++st.messageCount;
}

// One range message: blank line, four formatted records, empty record.
void printMessage(const SteamState& st, const char* upper, const char* lower, float P, float T) {
  if (st.messageCount > kPrintedMessages || st.out == nullptr) return;
  char id[5];
  std::memcpy(id, st.routine, 4);
  id[4] = '\0';
  char pf[16], tf[16];
  editF(pf, 10, 5, P);
  editF(tf, 7, 3, T);
  std::fprintf(st.out,
               "\n"
               "      ??? R-LIB ERROR ???  ---  ENTRY IS %6s\n"
               "          %s\n"
               "          INPUT       P =%s (ATA)    T =%s(DEG.C)\n"
               "          %s\n"
               "\n",
               id, upper, pf, tf, lower);
}

void messageA(SteamState& st, float P, float T) {
  st.lastRange = 'A';
  countFailure(st);
  printMessage(st, "UPPER LIMIT  ** 224.990 **         **373.946 **",
               "LOWER LIMIT  **   0.001**         **  0.001**  ", P, T);
}

void messageB(SteamState& st, float P, float T) {
  st.lastRange = 'B';
  countFailure(st);
  printMessage(st, "UPPER LIMIT  **1019.72   **         **800.0  **",
               "LOWER LIMIT  **   0.00622**         **  0.001**", P, T);
}

// Saturation-range failure: message A, then the critical-point values, whatever the mode; V is
// not written.
void saturationFailure(SteamState& st, float& P, float& T, float& H, float& S, float& X) {
  messageA(st, P, T);
  P = 224.99f;
  T = 373.946f;
  H = 503.34f;
  S = 1.06116f;
  X = 5.278E8f;
}

// One region-3 iterate on the isotherm: pressure p (MPa) and phi_delta (dimensionless) at v
// (m3/kg). Both solves below evaluate through here, in the same order of operations.
struct Iterate {
  double p;
  double phid;
};

Iterate evaluate3(const if97::Region3Isotherm& iso, double v, double tK) {
  const double rho = 1.0 / v;
  const double delta = rho / if97::kRhoc;
  const double phid = iso.deltaPhiDelta(delta) / delta;
  return {delta * phid * if97::kR * tK * rho * 0.001, phid};
}

// The two-part convergence test of an iterate against the pressure sought and the phi_delta of
// the previous iterate (kept in the state, also across calls); then phi_delta is remembered.
bool converged3(SteamState& st, const Iterate& it, double pM) {
  const bool ok = std::fabs(pM - it.p) <= 1.0E-8 * pM &&
                  std::fabs(it.phid - st.lastPhiDelta) <= 1.0E-7 * it.phid;
  st.lastPhiDelta = it.phid;
  return ok;
}

// The branch of the isotherm on which the stable phase of (pM, tK) lies. Below the critical
// temperature a state below the saturation pressure is vapour (v > 1/322 m3/kg) and one above it
// liquid (v < 1/322); above it, or exactly on the line, either volume can be right.
enum class Branch { kAny, kVapour, kLiquid };

Branch stableBranch(double pM, double tK) {
  if (!(tK < if97::kTc)) return Branch::kAny;
  const double ps = if97::psat(tK);
  if (pM < ps) return Branch::kVapour;
  if (pM > ps) return Branch::kLiquid;
  return Branch::kAny;
}

// The secant or bisection solve of F010 (its first pass starts at v = v_lo or in the middle of the
// saturation bracket). Returns the pass count, 1..49 when converged and 50 when it ran out; v is
// the last evaluated volume, whose phi_delta is left in st.lastPhiDelta.
// For a saturated state the bracket is that of `side`; lowHeld tells whether every iterate of the
// bisection lay above the pressure sought, so that the bracket's lower end never moved.
int solveFromStart(SteamState& st, const if97::Region3Isotherm& iso, double pM, double tK,
                   bool onSaturation, int side, double& vOut, bool& lowHeld) {
  double vlo, vhi, lo = 0.0, hi = 0.0, v;
  const bool bisection = onSaturation;
  lowHeld = true;
  if (bisection) {
    if (side == 0) {
      vlo = 1.0 / if97::kRhoc;
      vhi = 0.0089;
    } else {
      vlo = 0.0013;
      vhi = 1.0 / if97::kRhoc;
    }
    v = (vlo + vhi) / 2.0;
  } else {
    vlo = if97::prop1(if97::kVolume, pM, 623.15);
    vhi = if97::prop2(if97::kVolume, pM, if97::tb23(pM));
    lo = 0.97 * vlo;
    hi = 1.03 * vhi;
    v = vlo;
  }
  double vPrev = 0.0, pPrev = 0.0, vEval = v;
  int kkk = 1;
  for (; kkk <= kMaxPasses; ++kkk) {
    vEval = v;
    const Iterate it = evaluate3(iso, v, tK);
    const double p = it.p;
    if (converged3(st, it, pM)) break;
    if (bisection) {
      if (p > pM) {
        vlo = v;
        lowHeld = false;
      } else {
        vhi = v;
      }
      if (std::fabs(vhi - vlo) <= 1.0E-8 * vhi) break;
      v = (vlo + vhi) / 2.0;
    } else if (kkk == 1) {
      vPrev = v;
      pPrev = p;
      v = 1.1 * v;
    } else {
      const double den = pPrev - p;
      if (den == 0.0) break;  // no secant through two equal pressures: keep v
      double vNew = v + kAlf * ((pM - p) * (vPrev - v) / den);
      if (!(vNew >= lo)) {
        vNew = lo;
      } else if (vNew > hi) {
        vNew = hi;
      }
      vPrev = v;
      pPrev = p;
      v = vNew;
    }
  }
  vOut = vEval;  // after running out (kkk == 50) too: the v that phi_delta belongs to
  return kkk;
}

// Second solve, for a state where the secant ran out of passes or ended on the wrong branch (near
// the saturation line the isotherm has a loop between the liquid and vapour volumes, and the
// secant started at v_lo can cross it). A bracket [a, b] with p(a) > pM >= p(b) is found on the
// stable branch, then bisected with the same pass limit and convergence tests.
// - vapour: from b = 1.03 v_hi (beyond every root) down in steps of 1 % until p rises above pM.
//   Going down, p grows monotonically up to the vapour spinodal, whose pressure exceeds the
//   saturation pressure, so the first such step lies just before the largest (vapour) root.
// - liquid: from a = 0.97 v_lo (below every root) up in steps of 1 % until p falls to pM or
//   below: the first crossing is the smallest (liquid) root.
// - otherwise (above the critical temperature, where the isotherm falls monotonically, or exactly
//   on the saturation line): the whole bracket [0.97 v_lo, 1.03 v_hi].
// The scan never passes 1/322 m3/kg, the border between the branches. Returns the bisection's
// pass count (the scan is part of finding the bracket, as v_lo and v_hi are for the first solve);
// v and st.lastPhiDelta belong to the last iterate.
int solveOnStableBranch(SteamState& st, const if97::Region3Isotherm& iso, double pM, double tK,
                        Branch branch, double& vOut) {
  constexpr double kStep = 1.01;
  constexpr double kVc = 1.0 / if97::kRhoc;
  double a = 0.97 * if97::prop1(if97::kVolume, pM, 623.15);
  double b = 1.03 * if97::prop2(if97::kVolume, pM, if97::tb23(pM));
  if (branch == Branch::kVapour) {
    for (double w = b;;) {
      const double next = w / kStep;
      if (next <= kVc) {
        a = kVc;
        b = w;
        break;
      }
      if (evaluate3(iso, next, tK).p > pM) {
        a = next;
        b = w;
        break;
      }
      w = next;
    }
  } else if (branch == Branch::kLiquid) {
    for (double w = a;;) {
      const double next = w * kStep;
      if (next >= kVc) {
        a = w;
        b = kVc;
        break;
      }
      if (!(evaluate3(iso, next, tK).p > pM)) {
        a = w;
        b = next;
        break;
      }
      w = next;
    }
  }
  double v = (a + b) / 2.0, vEval = v;
  int kkk = 1;
  for (; kkk <= kMaxPasses; ++kkk) {
    vEval = v;
    const Iterate it = evaluate3(iso, v, tK);
    if (converged3(st, it, pM)) break;
    if (it.p > pM) {
      a = v;
    } else {
      b = v;
    }
    if (std::fabs(b - a) <= 1.0E-8 * b) break;
    v = (a + b) / 2.0;
  }
  vOut = vEval;
  return kkk;
}

constexpr double kVcSolve = 1.0 / if97::kRhoc;  // the border of the saturation brackets, m3/kg

// Region-3 volume solve: v in m3/kg with p(v, tK) = pM. Leaves phi_delta of the last iterate in
// st.lastPhiDelta, updates the cache and prints the KKK line after more than 20 passes.
//
// A given (P, T) state is solved by the secant from v_lo first; its root is kept, to the last
// digit, unless it is invalid: the solve ran out of passes, or, below the critical temperature,
// the volume lies on the wrong side of 1/322 m3/kg for the side of the saturation line the state
// is on. Then the state is solved again on its stable branch and that solve's result, its
// phi_delta and its pass count (the one the KKK line prints) replace the first. Saturated states
// keep their side's bisection, whose bracket already confines them to their branch, except a
// vapour state whose isotherm has its only root below the vapour bracket.
double solveRegion3(SteamState& st, double pM, double tK, bool onSaturation) {
  if (st.cacheValid && st.cacheSide == st.side && st.cacheP == pM && st.cacheT == tK) {
    st.lastSolvePasses = 0;
    return st.cacheV;
  }
  // PROP3 with selector 1 would form the derived tables here; they are constexpr.
  const if97::Region3Isotherm iso(tK);  // tau powers once per solve
  double v = 0.0;
  bool lowHeld = false;
  int kkk = solveFromStart(st, iso, pM, tK, onSaturation, st.side, v, lowHeld);
  if (onSaturation && st.side == 0 && lowHeld && evaluate3(iso, kVcSolve, tK).p < pM) {
    // At the last float pressures below the limit of the saturation range the isotherm at the
    // saturation temperature has a single root, below 1/322 m3/kg: the vapour bracket excludes
    // it, and the bisection closed on its lower end. The liquid bracket holds the root; that
    // solve's result, phi_delta and pass count replace the first.
    kkk = solveFromStart(st, iso, pM, tK, onSaturation, 1, v, lowHeld);
  }
  if (!onSaturation) {
    const Branch branch = stableBranch(pM, tK);
    constexpr double kVc = 1.0 / if97::kRhoc;
    const bool wrongSide = (branch == Branch::kVapour && !(v > kVc)) ||
                           (branch == Branch::kLiquid && !(v < kVc));
    if (kkk > kMaxPasses || wrongSide) kkk = solveOnStableBranch(st, iso, pM, tK, branch, v);
  }
  st.cacheSide = st.side;
  st.cacheP = pM;
  st.cacheT = tK;
  st.cacheV = v;
  st.cacheValid = true;
  st.lastSolvePasses = kkk;
  if (kkk > kKkkLimit && st.out != nullptr) {
    std::fprintf(st.out, " KKK,VV,ALF %d %.16E %.1f\n", kkk, v, kAlf);
  }
  return v;
}

// The saturation step of F010: the missing one of pM (MPa) and tK (K) from
// the other, pFind saying which. False after a given value out of the
// saturation range has taken the fall-back (P, T, H, S, X then hold what it
// left, and the unresolved flag says whether it was a NaN).
bool saturate(SteamState& st, bool pFind, double& pM, double& tK, float& P, float& T, float& H, float& S,
              float& X) {
  if (pFind) {
    if (!(tK > kZeroC && tK <= kTsatMaxK)) {
      st.unresolved = std::isnan(tK);
      saturationFailure(st, P, T, H, S, X);
      return false;
    }
    pM = if97::psat(tK);
  } else {
    if (!(pM > 0.0 && pM <= kPsatMaxMPa)) {
      st.unresolved = std::isnan(pM);
      saturationFailure(st, P, T, H, S, X);
      return false;
    }
    tK = if97::tsat(pM);
  }
  return true;
}

}  // namespace

// The saturation paths are F010 with its mode 5 or 6 and the other argument
// to be found on the liquid side (-1): the same entry, saturation step and
// fall-back, without the work those modes never reach.
namespace {

// One saturation path: T from P (fromT false) or P from T, on the liquid
// side; the argument to be found is passed as -1.
float saturationPath(SteamState& st, bool fromT, float P, float T) {
  std::memcpy(st.routine, "F010", 4);
  st.lastRange = 0;
  constexpr float kFind = -1.0f;
  if ((fromT ? T : P) <= 0.0f) {  // the other argument not given either
    st.unresolved = true;
    messageB(st, P, T);
    return kFind;
  }
  double pM = fromT ? 0.0 : static_cast<double>(P) / kAtaPerMPa;
  double tK = fromT ? static_cast<double>(T) + kZeroC : 0.0;
  float p = P, t = T, h, s, x;
  if (!saturate(st, fromT, pM, tK, p, t, h, s, x)) return fromT ? p : t;
  st.side = 1;
  st.unresolved = false;
  return fromT ? toSingle(pM * kAtaPerMPa) : toSingle(tK - kZeroC);
}

}  // namespace

float saturationTemperature(SteamState& st, float P) { return saturationPath(st, false, P, -1.0f); }

float saturationPressure(SteamState& st, float T) { return saturationPath(st, true, -1.0f, T); }

void F010(SteamState& st, float& P, float& T, float& V, float& H, float& S, float& X) {
  // Entry: the identifier, then the mode from X.
  std::memcpy(st.routine, "F010", 4);
  st.lastRange = 0;
  st.unresolved = true;  // until a result is reached
  st.region = 0;
  const float m = 0.01f - X;
  if (!(m >= 1.0f && m < 8.0f)) return;  // also NaN and infinities
  const int mode = static_cast<int>(m);

  // What is given and what is to be found, on the values as passed.
  const bool pFind = P <= 0.0f;
  const bool tFind = T <= 0.0f;
  if (pFind && tFind) {
    messageB(st, P, T);
    return;  // no clamp can give a state: the two inputs cannot be brought into range
  }
  const bool liquidSide = pFind ? (P < 0.0f) : (T < 0.0f);  // signs as passed

  for (bool retried = false;; retried = true) {
    // Working units: MPa and K.
    double pM = static_cast<double>(P) / kAtaPerMPa;
    double tK = static_cast<double>(T) + kZeroC;

    // Saturation: the missing one of P and T, the side, the write-back.
    if (pFind || tFind) {
      if (!saturate(st, pFind, pM, tK, P, T, H, S, X)) return;
      st.side = liquidSide ? 1 : 0;
      if (pFind) {
        P = toSingle(pM * kAtaPerMPa);
        if (mode == 6) {
          st.unresolved = false;
          return;
        }
      } else {
        T = toSingle(tK - kZeroC);
        if (mode == 5) {
          st.unresolved = false;
          return;
        }
      }
    }

    // Region.
    // A state from the saturation step lies on the line within 1.0E-8 MPa, so REGION's own
    // saturation-pressure evaluation can be skipped (same answer, see if97.h).
    const bool onSaturation = pFind || tFind;
    int reg = 0;
    if (std::isnan(pM) || std::isnan(tK)) {
      reg = 0;
    } else if (onSaturation) {
      reg = if97::regionOnSaturationLine(pM, tK, st.side);
    } else {
      reg = if97::region(pM, tK, st.side);
    }
    st.region = retried ? -reg : reg;  // negative: reached only by clamping the inputs
    if (reg != 0) {
      // Properties the mode asks for, in the region's own routine.
      const bool wantV = mode == 1 || mode >= 5;
      const bool wantH = mode == 2 || mode >= 5;
      const bool wantS = mode == 3 || mode >= 5;
      const bool wantCp = mode == 4 || mode >= 5;
      double v = 0.0, h = 0.0, s = 0.0, cp = 0.0;
      if (reg == 3) {
        v = solveRegion3(st, pM, tK, onSaturation);
        const double phid = st.lastPhiDelta;
        if (wantH) h = if97::prop3(if97::kEnthalpy, v, tK, phid);
        if (wantS) s = if97::prop3(if97::kEntropy, v, tK, phid);
        if (wantCp) cp = if97::prop3(if97::kHeatCapacity, v, tK, phid);
      } else {
        double (*prop)(int, double, double) =
            reg == 1 ? if97::prop1 : (reg == 2 ? if97::prop2 : if97::prop5);
        if (wantV) v = prop(if97::kVolume, pM, tK);
        if (wantH) h = prop(if97::kEnthalpy, pM, tK);
        if (wantS) s = prop(if97::kEntropy, pM, tK);
        if (wantCp) cp = prop(if97::kHeatCapacity, pM, tK);
      }
      // Outputs in kcal units, rounded to single precision.
      if (wantV) V = toSingle(v);
      if (wantH) H = toSingle(h * kKcalPerKJ);
      if (wantS) S = toSingle(s * kKcalPerKJ);
      if (wantCp) X = toSingle(cp * kKcalPerKJ);
      st.unresolved = false;
      return;
    }

    // Property-range failure: message B, then clamp into range and retry.
    if (retried) return;  // a clamped state that still has no region (not reached for finite input)
    messageB(st, P, T);
    if (tFind) return;  // T below the triple point: no clamp reaches a region
    bool clamped = false;
    if (tK < kZeroC) {
      T = 0.0f;
      clamped = true;
    }
    if (pM <= 10.0 && tK > 2273.15) {
      T = 2000.0f;
      clamped = true;
    }
    if (pM > 10.0 && tK > 1073.15) {
      T = 800.0f;
      clamped = true;
    }
    if (pM < 0.0) {
      P = 0.0f;
      clamped = true;
    }
    if (pM > 100.0) {
      P = static_cast<float>(100.0 * kAtaPerMPa);  // 1019.7162 ata, 99.9999974 MPa
      clamped = true;
    }
    if (!clamped) return;  // NaN, or T + 273.15 rounding to 273.15 K
  }

}

}  // namespace tervin
