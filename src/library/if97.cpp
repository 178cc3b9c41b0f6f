// IAPWS-IF97 (1997 release) region and saturation routines behind F010. See if97.h for units.
//
// Evaluation scheme. Each power series sum n a^I b^J is evaluated from two tables of powers of the
// reduced variables, formed once per call by repeated multiplication (a^k = a^(k/2) a^(k - k/2),
// so the dependency depth is logarithmic). Negative exponents are shifted: b^J = b^(J + s) b^-s
// with s = -min J, so that only non-negative powers are tabulated and the common factor b^-s is
// applied once to the sum. The derivatives use the same products a^I b^J, with the
// coefficient-exponent products (n I, n J, n J (J - 1), ...) as constexpr tables, and divide the
// sum by a, b or b^2 once. Sums are split over four accumulators to shorten the add chain.
#include "library/if97.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "library/if97_coefficients.h"

namespace tervin::if97 {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Derived coefficient tables: the coefficient-exponent products, formed at compile time.

template <std::size_t N>
struct Series {
  std::array<std::uint8_t, N> ia{};  // exponent of the first variable, I
  std::array<std::uint8_t, N> jb{};  // exponent of the second variable after the shift, J + s
  std::array<double, N> n{};         // n
  std::array<double, N> nI{};        // n I
  std::array<double, N> nJ{};        // n J
  std::array<double, N> nIJ{};       // n I J
  std::array<double, N> nII{};       // n I (I - 1)
  std::array<double, N> nJJ{};       // n J (J - 1)
  int maxI = 0;                      // largest I
  int maxJ = 0;                      // largest J + s
};

template <std::size_t N>
constexpr Series<N> makeSeries(const Term* t, int jShift) {
  Series<N> s;
  for (std::size_t i = 0; i < N; ++i) {
    const int I = t[i].I;
    const int J = t[i].J;
    const double n = t[i].n;
    s.ia[i] = static_cast<std::uint8_t>(I);
    s.jb[i] = static_cast<std::uint8_t>(J + jShift);
    s.n[i] = n;
    s.nI[i] = n * I;
    s.nJ[i] = n * J;
    s.nIJ[i] = n * I * J;
    s.nII[i] = n * I * (I - 1);
    s.nJJ[i] = n * J * (J - 1);
    if (I > s.maxI) s.maxI = I;
    if (J + jShift > s.maxJ) s.maxJ = J + jShift;
  }
  return s;
}

template <std::size_t N>
struct IdealSeries {
  std::array<std::uint8_t, N> jb{};  // J + s
  std::array<double, N> n{};         // n
  std::array<double, N> nJ{};        // n J
  std::array<double, N> nJJ{};       // n J (J - 1)
  int maxJ = 0;
};

template <std::size_t N>
constexpr IdealSeries<N> makeIdeal(const IdealTerm* t, int jShift) {
  IdealSeries<N> s;
  for (std::size_t i = 0; i < N; ++i) {
    const int J = t[i].J;
    s.jb[i] = static_cast<std::uint8_t>(J + jShift);
    s.n[i] = t[i].n;
    s.nJ[i] = t[i].n * J;
    s.nJJ[i] = t[i].n * J * (J - 1);
    if (J + jShift > s.maxJ) s.maxJ = J + jShift;
  }
  return s;
}

template <std::size_t N>
constexpr int minJ(const Term (&t)[N]) {
  int m = 0;
  for (const Term& x : t) m = x.J < m ? x.J : m;
  return m;
}
template <std::size_t N>
constexpr int minJ(const IdealTerm (&t)[N]) {
  int m = 0;
  for (const IdealTerm& x : t) m = x.J < m ? x.J : m;
  return m;
}

// Region 1: J from -41 to 17.
constexpr int kS1Shift = -minJ(kRegion1);
constexpr auto kS1 = makeSeries<34>(kRegion1, kS1Shift);
static_assert(kS1Shift == 41 && kS1.maxI == 32 && kS1.maxJ == 58);

// Region 2: ideal-gas J from -5 to 3; residual I 1..24, J 0..58.
constexpr int kS2oShift = -minJ(kRegion2Ideal);
constexpr auto kS2o = makeIdeal<9>(kRegion2Ideal, kS2oShift);
constexpr auto kS2r = makeSeries<43>(kRegion2Residual, 0);
static_assert(kS2oShift == 5 && kS2o.maxJ == 8 && kS2r.maxI == 24 && kS2r.maxJ == 58);

// Region 3: rows 2..40 (row 1 is the logarithmic term); I 0..11, J 0..26.
constexpr double kN3Log = kRegion3[0].n;
constexpr auto kS3 = makeSeries<39>(kRegion3 + 1, 0);
static_assert(kS3.maxI == 11 && kS3.maxJ == 26);

// Region 5: ideal-gas J from -3 to 2; residual I 1..3, J 0..9.
constexpr int kS5oShift = -minJ(kRegion5Ideal);
constexpr auto kS5o = makeIdeal<6>(kRegion5Ideal, kS5oShift);
constexpr auto kS5r = makeSeries<5>(kRegion5Residual, 0);
static_assert(kS5oShift == 3 && kS5o.maxJ == 5 && kS5r.maxI == 3 && kS5r.maxJ == 9);

// ---------------------------------------------------------------------------------------------
// Powers and sums.

// Powers x^0 .. x^N, formed by repeated multiplication with logarithmic depth:
// x^k = x^(k/2) x^(k - k/2). The fill is unrolled at compile time, so that powers nobody reads
// are never formed.
template <int N>
struct Powers {
  double v[N + 1];
  explicit Powers(double x) {
    v[0] = 1.0;
    v[1] = x;
    fill(std::make_index_sequence<N - 1>{});
  }
  double operator[](int k) const { return v[k]; }

 private:
  template <std::size_t... K>
  void fill(std::index_sequence<K...>) {
    ((v[K + 2] = v[(K + 2) >> 1] * v[(K + 2) - ((K + 2) >> 1)]), ...);
  }
};

// sum over i of c[i] a^I_i b^(J_i + s), unrolled at compile time over four accumulators; with c
// and s constexpr tables the exponents and coefficients become constants of the code.
template <std::size_t N, std::size_t... K>
inline double dotImpl(const std::array<double, N>& c, const Series<N>& s, const double* pa,
                      const double* pb, std::index_sequence<K...>) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  ((acc[K & 3] += c[K] * (pa[s.ia[K]] * pb[s.jb[K]])), ...);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

template <std::size_t N>
inline double dot(const std::array<double, N>& c, const Series<N>& s, const double* pa,
                  const double* pb) {
  return dotImpl(c, s, pa, pb, std::make_index_sequence<N>{});
}

// sum over i of c[i] b^(J_i + s)
template <std::size_t N, std::size_t... K>
inline double dotImpl(const std::array<double, N>& c, const IdealSeries<N>& s, const double* pb,
                      std::index_sequence<K...>) {
  double acc[2] = {0.0, 0.0};
  ((acc[K & 1] += c[K] * pb[s.jb[K]]), ...);
  return acc[0] + acc[1];
}

template <std::size_t N>
inline double dot(const std::array<double, N>& c, const IdealSeries<N>& s, const double* pb) {
  return dotImpl(c, s, pb, std::make_index_sequence<N>{});
}

// Gibbs-equation regions 2 and 5: ideal-gas part plus residual part, pi = p / 1 MPa.
template <std::size_t NO, std::size_t NR, int MAXI, int MAXJ, int MAXJO>
double gibbsIdealResidual(int sel, double p, double T, double Tstar, double tauShift,
                          const IdealSeries<NO>& so, int soShift, const Series<NR>& sr) {
  const double pi = p;
  const double tau = Tstar / T;
  const double tr = tau - tauShift;  // the residual part's tau variable
  const Powers<MAXJO> pto(tau);
  const Powers<MAXI> pp(pi);
  const Powers<MAXJ> ptr(tr);
  // Scale factors are formed from the reduced variables alone, so that their divisions run
  // beside the sums instead of after them.
  switch (sel) {
    case kVolume: {
      // pi gamma_pi = 1 + pi gamma_r_pi = 1 + sum n I pi^I tr^J
      const double scale = kR * T / (1000.0 * p);
      return scale * (1.0 + dot(sr.nI, sr, pp.v, ptr.v));
    }
    case kEnthalpy:
    case kEntropy: {
      const double toShift = 1.0 / pto[soShift];      // tau^-s of the ideal-gas part
      const double toShift1 = 1.0 / (pto[soShift] * tau);  // tau^-(s+1)
      const double trInv = 1.0 / tr;
      const double go_tau = dot(so.nJ, so, pto.v) * toShift1;
      const double gr_tau = dot(sr.nJ, sr, pp.v, ptr.v) * trInv;
      const double tauGtau = tau * (go_tau + gr_tau);
      if (sel == kEnthalpy) return kR * T * tauGtau;
      const double g = std::log(pi) + dot(so.n, so, pto.v) * toShift + dot(sr.n, sr, pp.v, ptr.v);
      return kR * (tauGtau - g);
    }
    case kHeatCapacity: {
      const double toShift2 = 1.0 / (pto[soShift] * tau * tau);  // tau^-(s+2)
      const double trInv2 = 1.0 / (tr * tr);
      const double go_tt = dot(so.nJJ, so, pto.v) * toShift2;
      const double gr_tt = dot(sr.nJJ, sr, pp.v, ptr.v) * trInv2;
      return -kR * tau * tau * (go_tt + gr_tt);
    }
    default:
      return kNaN;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Region 4 and B23.

double psat(double T) {
  const double* n = kRegion4;
  const double theta = T + n[8] / (T - n[9]);
  const double t2 = theta * theta;
  const double A = t2 + n[0] * theta + n[1];
  const double B = n[2] * t2 + n[3] * theta + n[4];
  const double C = n[5] * t2 + n[6] * theta + n[7];
  const double x = 2.0 * C / (-B + std::sqrt(B * B - 4.0 * A * C));
  const double x2 = x * x;
  return x2 * x2;
}

double tsat(double p) {
  const double* n = kRegion4;
  const double beta = std::sqrt(std::sqrt(p));
  const double b2 = beta * beta;
  const double E = b2 + n[2] * beta + n[5];
  const double F = n[0] * b2 + n[3] * beta + n[6];
  const double G = n[1] * b2 + n[4] * beta + n[7];
  const double D = 2.0 * G / (-F - std::sqrt(F * F - 4.0 * E * G));
  const double s = n[9] + D;
  return (s - std::sqrt(s * s - 4.0 * (n[8] + n[9] * D))) / 2.0;
}

double pb23(double T) { return kB23[0] + kB23[1] * T + kB23[2] * T * T; }

double tb23(double p) { return kB23[3] + std::sqrt((p - kB23[4]) / kB23[2]); }

int region(double p, double T, int side) {
  // Range: above 100 MPa or at 273.15 K and below, no region.
  if (p > 100.0 || T <= 273.15) return 0;
  // Region 5 up to 10 MPa between 1073.15 and 2273.15 K; nothing above.
  if (p <= 10.0) {
    if (T > 2273.15) return 0;
    if (T > 1073.15) return 5;
  } else if (T > 1073.15) {
    return 0;
  }
  // Above the critical temperature the B23 boundary divides regions 2 and 3.
  if (T > kTc) return p <= pb23(T) ? 2 : 3;
  // Below it the saturation line decides, the side only within 1.0E-8 MPa of it.
  const double ps = psat(T);
  if (std::fabs(p - ps) <= 1.0E-8) {
    if (side == 1) return T <= 623.15 ? 1 : 3;
    return T <= 623.15 ? 2 : 3;
  }
  if (p > ps) return T <= 623.15 ? 1 : 3;
  if (p < ps) {
    if (T <= 623.15) return 2;
    return p > pb23(T) ? 3 : 2;
  }
  return 0;  // only for a NaN pressure
}

int regionOnSaturationLine(double p, double T, int side) {
  if (p > 100.0 || T <= 273.15) return 0;
  if (T > kTc) return p <= pb23(T) ? 2 : 3;  // as region(): no saturation test above 647.096 K
  if (side == 1) return T <= 623.15 ? 1 : 3;
  return T <= 623.15 ? 2 : 3;
}

// ---------------------------------------------------------------------------------------------
// Region 1.

double prop1(int sel, double p, double T) {
  const double pi = p / 16.53;
  const double tau = 1386.0 / T;
  const double a = 7.1 - pi;
  const double b = tau - 1.222;
  const Powers<kS1.maxI> pa(a);
  const Powers<kS1.maxJ> pb(b);
  const double b41 = pb[kS1Shift];  // b^41: the sums carry b^(J + 41)
  switch (sel) {
    case kVolume: {
      // gamma_pi = -sum n I a^(I-1) b^J
      const double scale = kR * T * pi / (1000.0 * p) / (a * b41);
      return -scale * dot(kS1.nI, kS1, pa.v, pb.v);
    }
    case kEnthalpy:
    case kEntropy: {
      const double gtau = dot(kS1.nJ, kS1, pa.v, pb.v) * (1.0 / (b41 * b));
      if (sel == kEnthalpy) return kR * T * tau * gtau;
      const double g = dot(kS1.n, kS1, pa.v, pb.v) * (1.0 / b41);
      return kR * (tau * gtau - g);
    }
    case kHeatCapacity: {
      const double gtt = dot(kS1.nJJ, kS1, pa.v, pb.v) * (1.0 / (b41 * b * b));
      return -kR * tau * tau * gtt;
    }
    default:
      return kNaN;
  }
}

// ---------------------------------------------------------------------------------------------
// Regions 2 and 5.

double prop2(int sel, double p, double T) {
  return gibbsIdealResidual<9, 43, kS2r.maxI, kS2r.maxJ, kS2o.maxJ>(sel, p, T, 540.0, 0.5, kS2o,
                                                                    kS2oShift, kS2r);
}

double prop5(int sel, double p, double T) {
  return gibbsIdealResidual<6, 5, kS5r.maxI, kS5r.maxJ, kS5o.maxJ>(sel, p, T, 1000.0, 0.0, kS5o,
                                                                   kS5oShift, kS5r);
}

// ---------------------------------------------------------------------------------------------
// Region 3.

double prop3(int sel, double v, double T, double phiDelta) {
  if (sel != kEnthalpy && sel != kEntropy && sel != kHeatCapacity) return kNaN;
  const double delta = 1.0 / v / kRhoc;
  const double tau = kTc / T;
  const Powers<kS3.maxI> pd(delta);
  const Powers<kS3.maxJ> pt(tau);
  const double dPhiD = delta * phiDelta;
  switch (sel) {
    case kEnthalpy:
    case kEntropy: {
      const double tauPhiT = dot(kS3.nJ, kS3, pd.v, pt.v);  // tau phi_tau
      if (sel == kEnthalpy) return kR * T * (tauPhiT + dPhiD);
      const double phi = kN3Log * std::log(delta) + dot(kS3.n, kS3, pd.v, pt.v);
      return kR * (tauPhiT - phi);
    }
    default: {  // kHeatCapacity
      const double tt = dot(kS3.nJJ, kS3, pd.v, pt.v);          // tau^2 phi_tautau
      const double dd = -kN3Log + dot(kS3.nII, kS3, pd.v, pt.v);  // delta^2 phi_deltadelta
      const double dt = dot(kS3.nIJ, kS3, pd.v, pt.v);           // delta tau phi_deltatau
      const double num = dPhiD - dt;
      return kR * (-tt + num * num / (2.0 * dPhiD + dd));
    }
  }
}

double phi3Delta(double delta, double tau) {
  const Powers<kS3.maxI> pd(delta);
  const Powers<kS3.maxJ> pt(tau);
  return (kN3Log + dot(kS3.nI, kS3, pd.v, pt.v)) / delta;
}

double p3(double rho, double T) {
  const double delta = rho / kRhoc;
  return rho * kR * T * delta * phi3Delta(delta, kTc / T) / 1000.0;
}

Region3Isotherm::Region3Isotherm(double T) {
  const Powers<kS3.maxJ> pt(kTc / T);
  for (double& c : c_) c = 0.0;
  for (std::size_t i = 0; i < kS3.n.size(); ++i) c_[kS3.ia[i]] += kS3.nI[i] * pt[kS3.jb[i]];
  c_[0] = kN3Log;  // the I = 0 terms contribute nothing to delta phi_delta
}

// ---------------------------------------------------------------------------------------------
// By-reference routines.

void PROP1(const int& sel, double& out, const double& p, const double& T) {
  if (sel >= kVolume && sel <= kHeatCapacity) out = prop1(sel, p, T);
}
void PROP2(const int& sel, double& out, const double& p, const double& T) {
  if (sel >= kVolume && sel <= kHeatCapacity) out = prop2(sel, p, T);
}
void PROP5(const int& sel, double& out, const double& p, const double& T) {
  if (sel >= kVolume && sel <= kHeatCapacity) out = prop5(sel, p, T);
}
void PROP3(const int& sel, double& out, const double& v, const double& T, const double& phiDelta) {
  if (sel >= kEnthalpy && sel <= kHeatCapacity) out = prop3(sel, v, T, phiDelta);
}

}  // namespace tervin::if97
