// IAPWS-IF97 routines: every verification value published with IAPWS-IF97 (1997 release) to a
// relative 5e-9, the saturation round trip, the B23 boundary and the edges of REGION.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/if97.h"
#include "library/if97_coefficients.h"

namespace tervin::if97 {
namespace {

// The published values have nine significant digits. Rounding a mantissa such as 0.100215168 can
// be off by 5e-10, which relative to 0.1 is 5e-9, so a tighter limit could reject correct results.
constexpr double kRel = 5e-9;

// The check is a ratio, so the wanted value must not be zero. A NaN result fails it, because NaN
// is not less than or equal to the limit.
void expectRel(double got, double want, const char* what) {
  EXPECT_LE(std::fabs(got / want - 1.0), kRel) << what << ": got " << got << ", want " << want;
}

// ---- table sizes and published order ----

TEST(If97Tables, SizesAndFirstAndLastRows) {
  // The row counts are checked by the compiler, so a dropped or doubled row stops the build before
  // a test runs.
  static_assert(sizeof kRegion1 / sizeof kRegion1[0] == 34);
  static_assert(sizeof kRegion2Ideal / sizeof kRegion2Ideal[0] == 9);
  static_assert(sizeof kRegion2Residual / sizeof kRegion2Residual[0] == 43);
  static_assert(sizeof kRegion3 / sizeof kRegion3[0] == 40);
  static_assert(sizeof kRegion4 / sizeof kRegion4[0] == 10);
  static_assert(sizeof kB23 / sizeof kB23[0] == 5);
  static_assert(sizeof kRegion5Ideal / sizeof kRegion5Ideal[0] == 6);
  static_assert(sizeof kRegion5Residual / sizeof kRegion5Residual[0] == 5);
  // Checking exponents at both ends of a table catches rows that were shifted or reordered while
  // the count stayed right.
  EXPECT_EQ(kRegion1[0].I, 0);
  EXPECT_EQ(kRegion1[0].J, -2);
  EXPECT_EQ(kRegion1[33].I, 32);
  EXPECT_EQ(kRegion1[33].J, -41);
  EXPECT_EQ(kRegion3[0].n, 1.0658070028513);
  EXPECT_EQ(kRegion5Residual[0].n, -0.12563183589592E-3);  // the 1997 region 5
  EXPECT_EQ(kRegion2Residual[42].J, 58);
}

// ---- verification values, table-driven ----

struct GibbsCase {
  int region;
  // The table gives T before p, while the routines take p before T; mind the order when adding
  // rows. T is in K and p in MPa.
  double T, p, v, h, s, cp;
};

constexpr GibbsCase kGibbs[] = {
    {1, 300, 3, 0.100215168E-2, 0.115331273E3, 0.392294792, 0.417301218E1},
    {1, 300, 80, 0.971180894E-3, 0.184142828E3, 0.368563852, 0.401008987E1},
    {1, 500, 3, 0.120241800E-2, 0.975542239E3, 0.258041912E1, 0.465580682E1},
    {2, 300, 0.0035, 0.394913866E2, 0.254991145E4, 0.852238967E1, 0.191300162E1},
    {2, 700, 0.0035, 0.923015898E2, 0.333568375E4, 0.101749996E2, 0.208141274E1},
    {2, 700, 30, 0.542946619E-2, 0.263149474E4, 0.517540298E1, 0.103505092E2},
    {5, 1500, 0.5, 0.138455354E1, 0.521976332E4, 0.965408431E1, 0.261610228E1},
    {5, 1500, 8, 0.865156616E-1, 0.520609634E4, 0.836546724E1, 0.264453866E1},
    {5, 2000, 8, 0.115743146, 0.658380291E4, 0.915671044E1, 0.285306750E1},
};

// Anything other than region 1 or 2 goes to prop5, so this helper must be given only 1, 2 or 5.
// Region 3 needs density instead of pressure and is tested separately.
double gibbs(int region, int sel, double p, double T) {
  switch (region) {
    case 1: return prop1(sel, p, T);
    case 2: return prop2(sel, p, T);
    default: return prop5(sel, p, T);
  }
}

TEST(If97Verification, GibbsRegions1_2_5) {
  for (const GibbsCase& c : kGibbs) {
    SCOPED_TRACE(testing::Message() << "region " << c.region << " T " << c.T << " p " << c.p);
    expectRel(gibbs(c.region, kVolume, c.p, c.T), c.v, "v");
    expectRel(gibbs(c.region, kEnthalpy, c.p, c.T), c.h, "h");
    expectRel(gibbs(c.region, kEntropy, c.p, c.T), c.s, "s");
    expectRel(gibbs(c.region, kHeatCapacity, c.p, c.T), c.cp, "cp");
  }
}

TEST(If97Verification, ByReferenceRoutinesWriteTheSameValues) {
  for (const GibbsCase& c : kGibbs) {
    for (int sel = 1; sel <= 4; ++sel) {
      // Starting from -1.0 makes a selector that writes nothing show up as a mismatch.
      double out = -1.0;
      if (c.region == 1) PROP1(sel, out, c.p, c.T);
      if (c.region == 2) PROP2(sel, out, c.p, c.T);
      if (c.region == 5) PROP5(sel, out, c.p, c.T);
      // Exact equality is required: the by-reference form must not carry its own, slightly
      // different calculation.
      EXPECT_EQ(out, gibbs(c.region, sel, c.p, c.T));
    }
  }
  // One marker passes through three calls with selectors outside 1 to 4, so a write by one of them
  // changes it.
  double out = 42.0;
  PROP1(0, out, 3.0, 300.0);
  PROP2(5, out, 3.0, 300.0);
  PROP5(-1, out, 3.0, 300.0);
  EXPECT_EQ(out, 42.0);  // unknown selectors write nothing
}

struct HelmholtzCase {
  double T, rho, p, h, s, cp;
};

constexpr HelmholtzCase kHelmholtz[] = {
    {650, 500, 0.255837018E2, 0.186343019E4, 0.405427273E1, 0.138935717E2},
    {650, 200, 0.222930643E2, 0.237512401E4, 0.485438792E1, 0.446579342E2},
    {750, 500, 0.783095639E2, 0.225868845E4, 0.446971906E1, 0.634165359E1},
};

TEST(If97Verification, Region3) {
  for (const HelmholtzCase& c : kHelmholtz) {
    SCOPED_TRACE(testing::Message() << "T " << c.T << " rho " << c.rho);
    expectRel(p3(c.rho, c.T), c.p, "p");
    // Region 3 works in reduced variables, delta = rho / 322 and tau = 647.096 / T. For 500 and
    // 650 K these are about 1.5528 and 0.99553.
    const double pd = phi3Delta(c.rho / 322.0, 647.096 / c.T);
    const double v = 1.0 / c.rho;
    // The caller computes phi_delta once and passes it in, together with the specific volume
    // instead of the density.
    expectRel(prop3(kEnthalpy, v, c.T, pd), c.h, "h");
    expectRel(prop3(kEntropy, v, c.T, pd), c.s, "s");
    expectRel(prop3(kHeatCapacity, v, c.T, pd), c.cp, "cp");
    // The isotherm form used by the volume solve gives the same phi_delta.
    const Region3Isotherm iso(c.T);
    const double delta = c.rho / 322.0;
    // The isotherm object returns delta times phi_delta, so it is divided by delta first. Its
    // terms are grouped for a fixed T, so agreement is asked for within rounding and not bit for
    // bit.
    EXPECT_NEAR(iso.deltaPhiDelta(delta) / delta, pd, 1e-13 * std::fabs(pd));
    double out = -7.0;
    // Volume is an input in this region, so there is nothing to compute for it and the output must
    // stay as it was.
    PROP3(kVolume, out, v, c.T, pd);  // selector 1 writes nothing
    EXPECT_EQ(out, -7.0);
    PROP3(kEnthalpy, out, v, c.T, pd);
    EXPECT_EQ(out, prop3(kEnthalpy, v, c.T, pd));
  }
}

TEST(If97Verification, Region3UsesThePhiDeltaItIsGiven) {
  // h = R T (tau phi_tau + delta phi_delta): a different phi_delta shifts h by R T delta d.
  const double T = 650, rho = 500, delta = rho / 322.0;
  const double pd = phi3Delta(delta, 647.096 / T);
  const double h0 = prop3(kEnthalpy, 1.0 / rho, T, pd);
  const double h1 = prop3(kEnthalpy, 1.0 / rho, T, pd + 0.01);
  // With R = 0.461526, the shift is 0.461526 * 650 * 1.5528 * 0.01, about 4.658. A routine that
  // recomputed phi_delta itself would show no shift.
  EXPECT_NEAR(h1 - h0, 0.461526 * T * delta * 0.01, 1e-9);
  // Entropy does not depend on phi_delta, so the two results must be identical.
  EXPECT_EQ(prop3(kEntropy, 1.0 / rho, T, pd), prop3(kEntropy, 1.0 / rho, T, pd + 0.01));
}

struct SatCase {
  // The meaning depends on the table: temperature in and pressure out for psat, the reverse for
  // tsat.
  double in, out;
};

TEST(If97Verification, SaturationLine) {
  constexpr SatCase kPsat[] = {{300, 0.353658941E-2}, {500, 0.263889776E1}, {600, 0.123443146E2}};
  constexpr SatCase kTsat[] = {{0.1, 0.372755919E3}, {1, 0.453035632E3}, {10, 0.584149488E3}};
  for (const SatCase& c : kPsat) {
    expectRel(psat(c.in), c.out, "psat");
    double p = 0;
    PSAT(p, c.in);
    EXPECT_EQ(p, psat(c.in));
  }
  for (const SatCase& c : kTsat) {
    expectRel(tsat(c.in), c.out, "tsat");
    double T = 0;
    TSAT(T, c.in);
    EXPECT_EQ(T, tsat(c.in));
  }
}

TEST(If97Verification, B23) {
  // The same published pair is used in both directions, which also shows that the two boundary
  // functions are inverses there.
  expectRel(pb23(623.15), 0.165291643E2, "pb23");
  expectRel(tb23(0.165291643E2), 0.623150000E3, "tb23");
  double p = 0, T = 0;
  PB23(p, 623.15);
  TB23(T, 0.165291643E2);
  EXPECT_EQ(p, pb23(623.15));
  EXPECT_EQ(T, tb23(0.165291643E2));
}

TEST(If97Saturation, RoundTripTsatOfPsat) {
  // The start lies just above 273.15 K and the uneven step makes about 5100 samples that do not
  // settle on round temperatures.
  for (double T = 273.15 + 1e-6; T <= 647.096; T += 0.0731) {
    EXPECT_NEAR(tsat(psat(T)), T, 1e-12 * T) << T;
  }
  // The critical temperature is checked on its own because the steps of the loop need not land on
  // it, and with a wider tolerance than in the loop.
  EXPECT_NEAR(tsat(psat(647.096)), 647.096, 1e-9);
  EXPECT_NEAR(psat(647.096), 22.064, 1e-6);
}

TEST(If97Properties, FirstCallWithHeatCapacitySelectorWorks) {
  // The derived products are constexpr: no earlier call is needed for any selector.
  expectRel(prop1(kHeatCapacity, 3, 300), 0.417301218E1, "cp");
}

// ---- REGION edges: range limits, region 5, B23 and the saturation line ----

struct RegionCase {
  double p, T;
  // Chooses the phase for a state on the saturation line: 1 for liquid, 0 for vapour. Away from
  // the line it has no effect.
  int side;
  int region;
  const char* what;
};

TEST(If97Region, Edges) {
  // Neighbouring doubles show which side owns a limit: at 10 MPa, 1073.15 K is still region 2 and
  // the very next double is region 5.
  const double above1073 = std::nextafter(1073.15, 2000.0);
  const double above10 = std::nextafter(10.0, 20.0);
  // Region 0 is the answer for a state outside the range of validity, so callers have to test for
  // it before using a property routine.
  const RegionCase cases[] = {
      {0.1, 273.15, 0, 0, "T = 273.15 K is out of range"},
      {0.1, std::nextafter(273.15, 300.0), 0, 1, "just above 273.15 K at 0.1 MPa"},
      {0.1, 273.16, 0, 1, "0.01 K above"},
      {10.0, above1073, 0, 5, "10 MPa just above 1073.15 K"},
      {above10, above1073, 0, 0, "just above 10 MPa and 1073.15 K"},
      {10.0, 1073.15, 0, 2, "10 MPa at 1073.15 K"},
      {10.0, 2273.15, 0, 5, "region 5 up to 2273.15 K"},
      {10.0, std::nextafter(2273.15, 3000.0), 0, 0, "above 2273.15 K"},
      {100.0, 500.0, 0, 1, "exactly 100 MPa"},
      {100.0, 1073.15, 0, 2, "exactly 100 MPa, 1073.15 K: below B23 (269 MPa there)"},
      {100.0, 800.0, 0, 3, "exactly 100 MPa, 800 K: above B23"},
      {std::nextafter(100.0, 200.0), 500.0, 0, 0, "above 100 MPa"},
      {19.0, 640.0, 0, 3, "above B23, below saturation"},
      {18.0, 640.0, 0, 2, "below B23"},
      {20.0, 640.0, 1, 3, "below saturation above B23, side ignored"},
      {21.0, 640.0, 0, 3, "above saturation above 623.15 K"},
      {5.0, 500.0, 0, 1, "compressed liquid"},
      {1.0, 500.0, 0, 2, "superheated vapour"},
      {1.0E-12, 300.0, 0, 2, "no lower pressure limit"},
      {pb23(700.0), 700.0, 0, 2, "on B23 above 647.096 K: region 2"},
      {std::nextafter(pb23(700.0), 100.0), 700.0, 0, 3, "just above B23"},
      {30.0, 623.15, 0, 1, "623.15 K above saturation"},
      {16.0, 624.0, 0, 2, "below B23 at 624 K"},
  };
  for (const RegionCase& c : cases) {
    EXPECT_EQ(region(c.p, c.T, c.side), c.region) << c.what << " (p " << c.p << ", T " << c.T << ")";
    // The start value -1 is not a region, so an output left unwritten cannot pass for the
    // out-of-range answer 0.
    int r = -1;
    REGION(r, c.p, c.T, c.side);
    EXPECT_EQ(r, c.region);
  }
}

TEST(If97Region, SaturationLineSide) {
  const double p600 = psat(600.0);
  EXPECT_EQ(region(p600, 600.0, 1), 1);
  EXPECT_EQ(region(p600, 600.0, 0), 2);
  // The line has a tolerance of 1e-8 MPa, within which side decides. At 0.9e-8 above it the vapour
  // side is still honoured; at 2e-8 the pressure alone decides and the state is liquid.
  EXPECT_EQ(region(p600 + 0.9e-8, 600.0, 0), 2);  // within 1e-8 MPa: still on the line
  EXPECT_EQ(region(p600 + 0.9e-8, 600.0, 1), 1);
  EXPECT_EQ(region(p600 + 2e-8, 600.0, 0), 1);  // off the line: above it
  EXPECT_EQ(region(p600 - 2e-8, 600.0, 1), 2);  // below it
  const double p630 = psat(630.0);
  // Above 623.15 K both sides of the line lie in region 3, so side makes no difference. At 623.15
  // K itself the split into regions 1 and 2 still applies.
  EXPECT_EQ(region(p630, 630.0, 1), 3);
  EXPECT_EQ(region(p630, 630.0, 0), 3);
  const double p623 = psat(623.15);
  EXPECT_EQ(region(p623, 623.15, 1), 1);
  EXPECT_EQ(region(p623, 623.15, 0), 2);
}

TEST(If97Region, OnSaturationLineShortcutMatchesRegion) {
  // The states of F010's saturation step: T = TSAT(p) for float pressures in ata, p = PSAT(T) for
  // float temperatures in deg C.
  int n = 0;
  // The step is a factor because the pressures span more than four decades; a fixed step would
  // crowd the high end or skip the low one.
  for (float P = 0.004f; P <= 225.0f; P *= 1.0002f) {
    const double p = static_cast<double>(P) / 10.19716212977928;
    // Stops just past the critical pressure, where the saturation line ends.
    if (p > 22.06400145) break;
    const double T = tsat(p);
    for (int side : {0, 1}) {
      // ASSERT stops at the first mismatch, so a fault does not print a failure for each of the
      // many states.
      ASSERT_EQ(regionOnSaturationLine(p, T, side), region(p, T, side)) << P << " " << side;
    }
    ++n;
  }
  for (float t = 0.001f; t <= 373.9461f; t += 0.0037f) {
    const double T = static_cast<double>(t) + 273.15;
    if (T > 647.0961) break;
    const double p = psat(T);
    for (int side : {0, 1}) {
      ASSERT_EQ(regionOnSaturationLine(p, T, side), region(p, T, side)) << t << " " << side;
    }
    ++n;
  }
  // These are the temperatures where the choice of region can change: around the critical point,
  // at 623.15 K and at the cold end.
  for (double T : {647.096, 647.0960144042969 + 273.15 - 273.15, 647.0961, 623.15, 273.16}) {
    for (int side : {0, 1}) EXPECT_EQ(regionOnSaturationLine(psat(T), T, side), region(psat(T), T, side));
  }
  // Guards the loops themselves: if a changed limit ended them early, the comparisons would pass
  // after checking very little.
  EXPECT_GT(n, 100000);
}

TEST(If97Region, NaNAndInfinities) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN fails every comparison, so the range check has to accept what is inside rather than reject
  // what is outside; otherwise NaN would get through and be given a region.
  EXPECT_EQ(region(nan, 300.0, 0), 0);
  EXPECT_EQ(region(1.0, nan, 0), 0);
  EXPECT_EQ(region(inf, 300.0, 0), 0);
  EXPECT_EQ(region(1.0, inf, 0), 0);
  EXPECT_EQ(region(1.0, -inf, 0), 0);
}

}  // namespace
}  // namespace tervin::if97
