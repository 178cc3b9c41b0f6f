// IAPWS-IF97 (1997 release) region and saturation routines behind F010: the region-4
// saturation line in both directions, the B23 boundary in both directions, the region selection and
// one property routine for each of the regions 1, 2, 3 and 5.
//
// Everything here is in SI units and double precision: pressure p in MPa, temperature T in K,
// specific volume v in m3/kg, specific enthalpy h in kJ/kg, specific entropy s and isobaric heat
// capacity cp in kJ/(kg K). The routines do not check their inputs (F010 keeps them in range) and
// keep no state: the derived coefficient-exponent products, which could be formed on first use
// under a per-group flag, are constexpr tables here, so there are no flags to pass; only the
// results of the products matter.
//
// Two spellings are offered: value-returning functions (psat, prop1, ...) and the by-reference
// routines with results in an output argument (PSAT, PROP1, ...), thin inline wrappers around them.
#pragma once

namespace tervin::if97 {

/// Property selector, the first argument of every property routine.
enum Selector : int {
  kVolume = 1,        ///< specific volume v, m3/kg (PROP3: forms nothing, writes nothing)
  kEnthalpy = 2,      ///< specific enthalpy h, kJ/kg
  kEntropy = 3,       ///< specific entropy s, kJ/(kg K)
  kHeatCapacity = 4,  ///< isobaric heat capacity cp, kJ/(kg K)
};

/// Saturation pressure in MPa at T in K (IF97 equation 30).
double psat(double T);
/// Saturation temperature in K at p in MPa (IF97 equation 31).
double tsat(double p);
/// B23 boundary pressure in MPa at T in K: p = n_1 + n_2 T + n_3 T^2.
double pb23(double T);
/// B23 boundary temperature in K at p in MPa: T = n_4 + sqrt((p - n_5) / n_3).
double tb23(double p);
/// Region of the state (p MPa, T K) with saturation side 1 liquid / 0 vapour (used only on the
/// saturation line within 1.0E-8 MPa): 0 out of range, 1, 2, 3 or 5.
int region(double p, double T, int side);
/// REGION for a state on the saturation line, as F010's saturation step makes it (p = PSAT(T), or
/// T = TSAT(p) with TSAT(p) above 273.15 K): the same answer as region(p, T, side), without
/// evaluating PSAT(T) again. It relies on |p - PSAT(T)| <= 1.0E-8 MPa for such states; for
/// T = TSAT(p) the largest difference over every float pressure of F010's range is 1.3E-11 MPa
/// (checked exhaustively once; the tests recheck a dense sample).
int regionOnSaturationLine(double p, double T, int side);

/// Region 1 property `sel` at p in MPa, T in K (v m3/kg, h kJ/kg, s and cp kJ/(kg K)); NaN for an
/// unknown selector.
double prop1(int sel, double p, double T);
/// Region 2 property (ideal-gas plus residual part); units as prop1.
double prop2(int sel, double p, double T);
/// Region 5 property (1997 region 5); units as prop1.
double prop5(int sel, double p, double T);
/// Region 3 property at v in m3/kg and T in K, with phiDelta the delta-derivative of the reduced
/// Helmholtz energy at (v, T) as the volume solve left it (dimensionless). Selector 2 h kJ/kg,
/// 3 s kJ/(kg K), 4 cp kJ/(kg K); selector 1 and unknown selectors give NaN (PROP3 writes nothing).
double prop3(int sel, double v, double T, double phiDelta);

/// Region 3: phi_delta (dimensionless) at delta = rho / 322 and tau = 647.096 / T, evaluated in full.
double phi3Delta(double delta, double tau);
/// Region 3 pressure in MPa at rho in kg/m3 and T in K, p = rho R T delta phi_delta / 1000.
double p3(double rho, double T);

/// Region-3 pressure along one isotherm: the tau powers are formed once (per solve) and each
/// evaluation of delta * phi_delta costs one polynomial of degree 11 in delta.
class Region3Isotherm {
 public:
  /// T in K.
  explicit Region3Isotherm(double T);
  /// delta * phi_delta at delta = rho / 322 (dimensionless): n_1 + sum_I c_I delta^I, evaluated
  /// in Estrin's scheme (short dependency chains).
  double deltaPhiDelta(double delta) const {
    const double d2 = delta * delta;
    const double d4 = d2 * d2;
    const double d8 = d4 * d4;
    const double p01 = c_[0] + c_[1] * delta;
    const double p23 = c_[2] + c_[3] * delta;
    const double p45 = c_[4] + c_[5] * delta;
    const double p67 = c_[6] + c_[7] * delta;
    const double p89 = c_[8] + c_[9] * delta;
    const double pab = c_[10] + c_[11] * delta;
    const double q0 = p01 + p23 * d2;
    const double q1 = p45 + p67 * d2;
    const double q2 = p89 + pab * d2;
    return (q0 + q1 * d4) + q2 * d8;
  }

 private:
  double c_[12];  // c_[0] = n_1; c_[I] = sum over the terms with exponent I of n I tau^J
};

// ---- the by-reference routines: arguments by reference, result to `out` ----

inline void PSAT(double& p, const double& T) { p = psat(T); }
inline void TSAT(double& T, const double& p) { T = tsat(p); }
inline void PB23(double& p, const double& T) { p = pb23(T); }
inline void TB23(double& T, const double& p) { T = tb23(p); }
inline void REGION(int& reg, const double& p, const double& T, const int& side) { reg = region(p, T, side); }

/// Writes property `sel` (1 v, 2 h, 3 s, 4 cp) of region 1 into `out`; an unknown selector writes
/// nothing.
void PROP1(const int& sel, double& out, const double& p, const double& T);
/// As PROP1, region 2.
void PROP2(const int& sel, double& out, const double& p, const double& T);
/// As PROP1, region 5.
void PROP5(const int& sel, double& out, const double& p, const double& T);
/// Region 3 at (v m3/kg, T K) with phi_delta from the solve (SteamState::lastPhiDelta). Selector 1
/// would form the derived tables, which are constexpr here: it writes nothing; 2, 3, 4 write h, s,
/// cp.
void PROP3(const int& sel, double& out, const double& v, const double& T, const double& phiDelta);

}  // namespace tervin::if97
