// Plant correction curves: the dispatcher's selection edges, each family's clamps and
// grid interpolation, and the properties of the constructed curves 1 and 7.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/library.h"

namespace tervin {
namespace {

// This is what plantCurve writes when the number selects no curve. It equals -9999.9 rounded to
// single precision (0.9 * 1024 = 921.6, rounded to 922 / 1024) and is exact in a double, so it can
// be compared with EXPECT_EQ.
constexpr double kNone = -9999.900390625;

// The result starts at 12345.0, which is neither kNone nor an expected curve value, so a call that
// failed to write its output would be noticed. The default y serves the curves that depend on x
// alone.
double curve(double n, double x, double y = 50.0) {
  double r = 12345.0;
  plantCurve(n, x, y, r);
  return r;
}

// This independent reference takes its coefficients in ascending powers. Its rounding can differ
// from the library's evaluation, so comparisons with it use a tolerance.
double cubic(const double (&a)[4], double x) { return a[0] + a[1] * x + a[2] * x * x + a[3] * x * x * x; }

// ---- dispatcher ----

TEST(PlantCurve, SelectionEdges) {
  // Curve k is selected for n above k - 0.5 and up to k + 0.5 inclusive. So 0.5 selects nothing
  // while 0.50001 selects curve 1, and 14.5 is still curve 14 while 14.6 falls in the gap before
  // curve 21.
  EXPECT_EQ(curve(0.5, 1.0), kNone);
  EXPECT_EQ(curve(0.50001, 10.0, 60.0), curve(1, 10.0, 60.0));
  EXPECT_NE(curve(0.50001, 10.0, 60.0), kNone);
  EXPECT_EQ(curve(14.5, 20.0), curve(14, 20.0));
  EXPECT_EQ(curve(14.6, 20.0), kNone);
  EXPECT_EQ(curve(20.5, 30.0), kNone);
  EXPECT_EQ(curve(20.51, 30.0), curve(21, 30.0));
  EXPECT_EQ(curve(38.5, 50.0), curve(38, 50.0));
  EXPECT_EQ(curve(38.51, 50.0), kNone);
  EXPECT_EQ(curve(2.5, 50.0), curve(2, 50.0));
  EXPECT_EQ(curve(2.51, 900.0), curve(3, 900.0));
  // This guards the two lines above it: if curves 2 and 3 agreed at 900, the switch at 2.5 would
  // go untested.
  EXPECT_NE(curve(2.5, 900.0), curve(2.51, 900.0));
  // The list covers gaps in the numbering as well as NaN, infinities and values too large for an
  // int. These have to be rejected before any conversion to an integer, which would be undefined
  // for them.
  for (double n : {0.0, -1.0, 15.0, 17.0, 20.0, 39.0, 1e300, -1e300,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(curve(n, 1.0), kNone) << n;
  }
}

TEST(PlantCurve, EveryCurveNumberSelectsItsHalfOpenInterval) {
  // One list serves every curve because each curve holds x to its own limits. The values are
  // spread so that several of the different argument scales are met inside their range, and the
  // rest test the held ends.
  const double x[] = {-20, 0.7, 10, 30, 48490, 900, 1000, 35000, 49.5, 105};
  for (int k = 1; k <= 38; ++k) {
    // The numbers 15 to 20 have no curve.
    if (k >= 15 && k <= 20) continue;
    for (double xv : x) {
      const double v = curve(k, xv, 60.0);
      EXPECT_NE(v, kNone) << k;
      EXPECT_EQ(curve(k + 0.5, xv, 60.0), v) << k;
      // The lower end of the interval is open, so the first number that selects curve k is the
      // next double above k - 0.5.
      EXPECT_EQ(curve(std::nextafter(k - 0.5, 100.0), xv, 60.0), v) << k;
    }
  }
}

// ---- family A: curves 1 and 7 ----

constexpr double kBreaks[] = {-10, 6, 12.9, 14, 16, 18, 20, 22, 24.7, 26, 28, 31, 33, 34.8, 39, 50};

TEST(PlantCurveFamilyA, AnchorRowsAreReproduced) {
  struct Row {
    int curve;
    // The slope b comes before the intercept a, and the expected value is a + b * x. The rows
    // cover the first and last segments on the outer grid lines y = 25 and y = 100.
    double y, b, a, xlo, xhi;
  };
  const Row rows[] = {
      {1, 25, 0.00162889466222742, 1.05704470980055, -10, 6},
      {1, 100, 0.00154827563077287, 1.05766808680918, -10, 6},
      {1, 25, -0.00710607464012904, 1.25099024857716, 39, 50},
      {1, 100, -0.0072639611537173, 1.25772127557445, 39, 50},
      {7, 25, -0.00149372405571359, 1.01802422828807, -10, 6},
      {7, 100, -0.0014875578420469, 1.0221057926855, -10, 6},
      {7, 25, 0.00105962169114086, 0.962895301100265, 39, 50},
      {7, 100, 0.00102325580701363, 0.966001253434229, 39, 50},
  };
  for (const Row& r : rows) {
    for (int i = 0; i <= 10; ++i) {
      double x = r.xlo + (r.xhi - r.xlo) * i / 10.0;
      // A segment does not own its right end: x = 6 already belongs to the next one. The last
      // sample therefore steps just below it, because neighbouring segments are only required to
      // meet within 1e-13 and this check allows 1e-15. The end at 50 is the final limit and needs
      // no step.
      if (x >= r.xhi && r.xhi < 50) x = std::nextafter(r.xhi, -100.0);
      EXPECT_NEAR(curve(r.curve, x, r.y), r.a + r.b * x, 1e-15) << r.curve << " " << r.y << " " << x;
    }
  }
}

TEST(PlantCurveFamilyA, PassThroughOneAtTheReferenceAbscissa) {
  // The grid lines give 1 at the reference x, and a blend of 1 and 1 is again 1, so the property
  // must hold between grid lines too. Values of y below 25 or above 100 are held to the outer
  // lines.
  for (double y = 0; y <= 120; y += 2.5) {
    EXPECT_NEAR(curve(1, 34.8, y), 1.0, 1e-9) << y;
    EXPECT_NEAR(curve(7, 24.7, y), 1.0, 1e-9) << y;
  }
}

TEST(PlantCurveFamilyA, ContinuousAtEveryBreakpoint) {
  for (int c : {1, 7}) {
    for (double y : {25.0, 50.0, 75.0, 100.0, 40.0, 66.0, 90.0}) {
      // Only the 14 inner breakpoints join two segments; entries 0 and 15 are the outer limits.
      for (int k = 1; k < 15; ++k) {
        const double xb = kBreaks[k];
        // The next double below the breakpoint is evaluated by the segment on the left and the
        // breakpoint itself by the one on the right, so the pair compares both formulas at
        // practically the same x.
        const double left = curve(c, std::nextafter(xb, -100.0), y);
        const double right = curve(c, xb, y);
        EXPECT_NEAR(left, right, 1e-13) << c << " y " << y << " x " << xb;
      }
    }
  }
}

TEST(PlantCurveFamilyA, Curve1RisesToItsMaximumAt12_9ThenFalls) {
  for (double y : {25.0, 50.0, 75.0, 100.0, 33.0, 81.0}) {
    const double peak = curve(1, 12.9, y);
    double prev = curve(1, -10, y);
    // The bound 12.85 ends the walk at about 12.8. Accumulated rounding could otherwise bring a
    // step onto 12.9, where the value equals the peak and the strict comparison would fail.
    for (double x = -9.9; x < 12.85; x += 0.1) {
      const double v = curve(1, x, y);
      EXPECT_GT(v, prev) << y << " " << x;
      EXPECT_LT(v, peak);
      prev = v;
    }
    // Restarting from the peak makes the first step, to 13.0, prove that the fall begins right
    // after 12.9.
    prev = peak;
    for (double x = 13.0; x <= 50.0; x += 0.1) {
      const double v = curve(1, x, y);
      EXPECT_LT(v, prev) << y << " " << x;
      prev = v;
    }
  }
}

TEST(PlantCurveFamilyA, Curve7FallsToAMinimumBetween12_9And18ThenRises) {
  for (double y : {25.0, 50.0, 75.0, 100.0, 33.0, 81.0}) {
    double xmin = -10, vmin = curve(7, -10, y);
    // The minimum moves with y, so it is located by a scan in steps of 0.01 before the falling and
    // rising sides are checked on their own.
    for (double x = -10; x <= 50; x += 0.01) {
      const double v = curve(7, x, y);
      if (v < vmin) {
        vmin = v;
        xmin = x;
      }
    }
    EXPECT_GT(xmin, 12.9) << y;
    EXPECT_LT(xmin, 18.0) << y;
    EXPECT_LT(vmin, 1.0);
    double prev = curve(7, -10, y);
    for (double x = -9.9; x <= xmin; x += 0.1) {
      const double v = curve(7, x, y);
      EXPECT_LT(v, prev) << y << " " << x;
      prev = v;
    }
    prev = vmin;
    // The scan finds the minimum only to within a step. Starting 0.1 further on keeps the first
    // comparison clear of that uncertainty.
    for (double x = xmin + 0.1; x <= 50; x += 0.1) {
      const double v = curve(7, x, y);
      EXPECT_GT(v, prev) << y << " " << x;
      prev = v;
    }
  }
}

TEST(PlantCurveFamilyA, ClampsAndGridInterpolation) {
  for (int c : {1, 7}) {
    EXPECT_EQ(curve(c, 60, 40), curve(c, 50, 40));
    EXPECT_EQ(curve(c, -30, 40), curve(c, -10, 40));
    // Outside the grid, y is held to 25 or 100 rather than extrapolated, and exact equality is
    // expected because the held argument is the same number.
    EXPECT_EQ(curve(c, 20, 10), curve(c, 20, 25));
    EXPECT_EQ(curve(c, 20, 150), curve(c, 20, 100));
    for (double x : {-10.0, 0.0, 12.9, 20.0, 30.0, 39.0, 45.0, 50.0}) {
      const double g50 = curve(c, x, 50), g75 = curve(c, x, 75), g25 = curve(c, x, 25),
                   g100 = curve(c, x, 100);
      // Grid lines are 25 apart, so the weight is the distance from the lower line over 25: 62.5
      // gives 0.5, 30 gives 5 / 25 = 0.2 and 95 gives 20 / 25 = 0.8.
      EXPECT_NEAR(curve(c, x, 62.5), 0.5 * (g50 + g75), 1e-15);
      EXPECT_NEAR(curve(c, x, 30), g25 + 0.2 * (g50 - g25), 1e-15);
      EXPECT_NEAR(curve(c, x, 95), g75 + 0.8 * (g100 - g75), 1e-15);
      EXPECT_NEAR(curve(c, x, std::nextafter(75.0, 0.0)), g75, 1e-12);  // continuous across 75
    }
  }
  // x = 39 belongs to the segment 39..50: the anchor row at y = 25.
  EXPECT_NEAR(curve(1, 39, 25), 1.25099024857716 - 0.00710607464012904 * 39, 1e-15);
}

// ---- family B: curves 5 and 11 ----

constexpr double kC5[4][4] = {
    {1.11354230352389, -0.0147931414547179, 0.0006589331671624, -9.8273435432E-6},
    {1.0147627880838, -0.0025506213924611, 0.0001570539973894, -3.020225916E-6},
    {1.0128593499892, -0.0022920297557793, 0.0001463875875082, -2.8822814883E-6},
    {0.961711123491957, 0.0039423305596081, -0.0001047253622491, 4.636163097E-7},
};
// Row g holds the cubic for the grid line y = 25 * (g + 1), with coefficients in ascending powers
// of x. A row out of order would pair a cubic with the wrong y.
constexpr double kC11[4][4] = {
    {0.882802581919126, 0.0154889354723513, -0.0006875105548007, 1.02151387351E-5},
    {0.984826536900547, 0.002837551065865, -0.0001688614980803, 3.1807133997E-6},
    {0.986776185596851, 0.0025792463175415, -0.0001582132994539, 3.0430892046E-6},
    {1.01664086890956, -0.0014935112526603, 2.18295644274E-5, 4.457267073E-7},
};

TEST(PlantCurveFamilyB, GridCubicsClampsAndInterpolation) {
  const struct {
    int n;
    const double (*c)[4];
  } curves[] = {{5, kC5}, {11, kC11}};
  for (const auto& k : curves) {
    for (double x : {0.0, 7.5, 25.0, 50.0}) {
      for (int g = 0; g < 4; ++g) {
        // On a grid line the blend must reduce to that line's own cubic, for y = 25, 50, 75 and
        // 100.
        EXPECT_NEAR(curve(k.n, x, 25.0 * (g + 1)), cubic(k.c[g], x), 1e-14) << k.n << " " << x;
      }
      EXPECT_NEAR(curve(k.n, x, 10.0), cubic(k.c[0], x), 1e-14);  // y of 25 or less
      EXPECT_NEAR(curve(k.n, x, 37.5), 0.5 * (cubic(k.c[0], x) + cubic(k.c[1], x)), 1e-14);
      // The weight is (60 - 50) / 25 = 0.4 between the second and third cubics; in the next check
      // it is (95 - 75) / 25 = 0.8 between the third and fourth.
      EXPECT_NEAR(curve(k.n, x, 60.0), cubic(k.c[1], x) + 0.4 * (cubic(k.c[2], x) - cubic(k.c[1], x)),
                  1e-14);
      EXPECT_NEAR(curve(k.n, x, 95.0), cubic(k.c[2], x) + 0.8 * (cubic(k.c[3], x) - cubic(k.c[2], x)),
                  1e-14);
      EXPECT_EQ(curve(k.n, x, 130.0), curve(k.n, x, 100.0));
    }
    // Here x is held to 0 and 50, the limits of these two curves.
    EXPECT_EQ(curve(k.n, -5, 40), curve(k.n, 0, 40));
    EXPECT_EQ(curve(k.n, 70, 40), curve(k.n, 50, 40));
  }
}

// ---- family C: cubics in x ----

struct CurveC {
  int n;
  // x is held to these limits before the cubic is evaluated, so they are part of the curve and not
  // just the sampling range of the test.
  double lo, hi;
  // Ascending powers of x; a zero in the last place makes the curve a quadratic.
  double a[4];
};

constexpr CurveC kFamilyC[] = {
    {2, 0, 100, {0.986486217534079, 0.0001413877485903, 1.4198900062E-6, -1.25351075E-8}},
    {3, 850, 1100, {22.5844168663768, -0.070277992306076, 7.48524892756E-5, -2.61694478E-8}},
    {8, 0, 100, {1.0000638895989, -4.736042714E-7, -1.24403767E-8, 1.078746E-10}},
    {9, 850, 1100, {0.600791525897144, 0.0013826348177609, -1.5523379892E-6, 5.690675E-10}},
    {14, -10, 50, {1.00613683357151, -0.0002420631582371, -1.259732355E-7, -1.02519687E-8}},
    {21, 22, 36, {1.18758184, -0.00637779, 1.83E-6, 8E-8}},
    {22, 22, 36, {0.96280199, 0.00023174, 4.078E-5, -2.4E-7}},
    {23, 22, 36, {1.131563, -0.00527936, 5.801E-5, -9.4E-7}},
    {24, 22, 36, {-24.60427676, 0.91488144, -0.01155806, 0.00028}},
    {25, 940, 1060, {0.0155110728, 0.0009429623, 2.83E-8, 0}},
    {26, 940, 1060, {1.0309127588, -3.45406E-5, 4E-9, 0}},
    {27, 940, 1060, {-0.0085971723, 0.0009908298, 4.5E-9, 0}},
    {28, 940, 1060, {11.82645289, -0.01304292, 1.35E-6, 0}},
    {29, 0, 100, {0.98881642, 0.00013857, -5E-8, 0}},
    {30, 0, 100, {0.99676846, 3.796E-5, 1E-8, 0}},
    {31, 0, 100, {1.01322588, -0.00015741, -2E-8, 0}},
    {32, 0, 100, {-5.73624496, 0.06915908, -7E-8, 0}},
    {35, 47.5, 51.5, {-65.91782359, 3.83797472, -0.07356773, 0.00047151}},
    {36, 47.5, 51.5, {28.56388374, -1.60074851, 0.03096583, -0.00019953}},
    {37, 47.5, 51.5, {-40.42430343, 2.34695523, -0.04462212, 0.00028505}},
    {38, 47.5, 51.5, {8361.70384163, -473.21353205, 8.96878243, -0.05698376}},
};

TEST(PlantCurveFamilyC, ValuesAndClamps) {
  for (const CurveC& c : kFamilyC) {
    SCOPED_TRACE(c.n);
    for (int i = 0; i <= 8; ++i) {
      // Nine evenly spaced samples include both limits, since i / 8 runs from 0 to 1.
      const double x = c.lo + (c.hi - c.lo) * i / 8.0;
      const double want = cubic(c.a, x);
      // The tolerance grows with the constant term because large terms cancel. For curve 38 near x
      // = 50, terms as large as 23661 leave about 0.013, so rounding error follows the size of the
      // terms and not of the result.
      EXPECT_NEAR(curve(c.n, x, 10), want, 1e-12 * (1 + std::fabs(c.a[0])));
      EXPECT_EQ(curve(c.n, x, 10), curve(c.n, x, 100));  // y is not used
    }
    // Stepping 1000 outside must give exactly the value at the limit, whatever the scale of x.
    EXPECT_EQ(curve(c.n, c.lo - 1000, 50), curve(c.n, c.lo, 50));
    EXPECT_EQ(curve(c.n, c.hi + 1000, 50), curve(c.n, c.hi, 50));
  }
  // Curve 2 near 1 at its reference, the same for y = 10 and y = 100.
  EXPECT_EQ(curve(2, 30, 10), curve(2, 30, 100));
}

// ---- family D ----

TEST(PlantCurveFamilyD, LinearCurves) {
  // The argument of curves 4 and 10 is u = x / 48490, held to 0.6 and 1.5, so this x gives u = 1.
  EXPECT_EQ(curve(4, 48490), 1.0);
  // Here u would be about 2.06 and is held to 1.5: 1.04152679 - 0.04152679 * 1.5 = 0.979236605.
  EXPECT_NEAR(curve(4, 100000), 0.979236605, 1e-12);
  EXPECT_NEAR(curve(4, 0), 1.04152679 - 0.04152679 * 0.6, 1e-15);
  EXPECT_NEAR(curve(10, 48490), 1.0, 1e-15);
  EXPECT_NEAR(curve(10, 1e9), 0.99529072 + 0.00470928 * 1.5, 1e-15);
  // A negative x is held to u = 0.6 like any other value that is too low, so the line is not
  // continued below it.
  EXPECT_NEAR(curve(10, -5), 0.99529072 + 0.00470928 * 0.6, 1e-15);
  // Curves 4 and 10 give 1 at u = 1, but the tabulated curves 6 and 12, 0.9955 + 0.005 u and
  // 1.0045 - 0.005 u, give 1 at u = 0.9 and 1.0005 and 0.9995 at u = 1. The plant data are kept.
  EXPECT_NEAR(curve(6, 1.0), 1.0005, 1e-15);
  EXPECT_NEAR(curve(12, 1.0), 0.9995, 1e-15);
  EXPECT_NEAR(curve(6, 0.9), 1.0, 1e-15);
  EXPECT_NEAR(curve(12, 0.9), 1.0, 1e-15);
  // Curves 6 and 12 take u directly instead of dividing x, and hold it to 0.6 and 1.0. Here 0.005
  // * 0.8 = 0.004.
  EXPECT_NEAR(curve(6, 0.8), 0.9955 + 0.004, 1e-15);
  EXPECT_EQ(curve(6, 5.0), curve(6, 1.0));
  EXPECT_EQ(curve(6, 0.1), curve(6, 0.6));
  EXPECT_EQ(curve(12, 5.0), curve(12, 1.0));
  // u = 0 is held to 0.6, which gives 0.005 * 0.6 = 0.003.
  EXPECT_NEAR(curve(12, 0.0), 1.0045 - 0.003, 1e-15);
}

// ---- family E ----

constexpr double kC33[3][4] = {
    {1.1891927060165, -9.644330332961E-6, 1.72021406E-10, -1.127E-15},
    {1.18464715808102, -9.508924691077E-6, 1.68598981E-10, -1.098E-15},
    {1.17710097584474, -9.152495231883E-6, 1.59984533E-10, -1.028E-15},
};
// The three rows belong to y = 3.1, 3.25 and 3.4. The higher coefficients are tiny because x is in
// the tens of thousands.
constexpr double kC34[3][4] = {
    {0.934074501142657, 3.256438259823E-6, -5.5909834E-11, 3.57E-16},
    {0.933384234149882, 3.341963951649E-6, -5.7508787E-11, 3.67E-16},
    {0.93497898117166, 3.277544437545E-6, -5.5934083E-11, 3.54E-16},
};

TEST(PlantCurveFamilyE, ThreeGridCubics) {
  const struct {
    int n;
    const double (*c)[4];
  } curves[] = {{33, kC33}, {34, kC34}};
  for (const auto& k : curves) {
    for (double x : {25000.0, 32000.0, 50000.0}) {
      EXPECT_NEAR(curve(k.n, x, 3.1), cubic(k.c[0], x), 1e-13);
      EXPECT_NEAR(curve(k.n, x, 3.25), cubic(k.c[1], x), 1e-13);
      EXPECT_NEAR(curve(k.n, x, 3.4), cubic(k.c[2], x), 1e-13);
      // 3.175 lies halfway between 3.1 and 3.25, and 3.325 halfway between 3.25 and 3.4, so both
      // weights are 0.5.
      EXPECT_NEAR(curve(k.n, x, 3.175), 0.5 * (cubic(k.c[0], x) + cubic(k.c[1], x)), 1e-13);
      EXPECT_NEAR(curve(k.n, x, 3.325), 0.5 * (cubic(k.c[1], x) + cubic(k.c[2], x)), 1e-13);
    }
    // Both arguments are held: y to 3.1 and 3.4, x to 25000 and 50000.
    EXPECT_EQ(curve(k.n, 30000, 3.0), curve(k.n, 30000, 3.1));
    EXPECT_EQ(curve(k.n, 30000, 4.0), curve(k.n, 30000, 3.4));
    EXPECT_EQ(curve(k.n, 1000, 3.2), curve(k.n, 25000, 3.2));
    EXPECT_EQ(curve(k.n, 90000, 3.2), curve(k.n, 50000, 3.2));
  }
}

// ---- family F ----

TEST(PlantCurveFamilyF, Curve13) {
  EXPECT_NEAR(curve(13, 0), 0.0, 1e-15);
  EXPECT_NEAR(curve(13, 25), 123.8, 1e-12);
  // 37.5 is halfway between the nodes at 25 and 50, so the result is the mean of their values.
  EXPECT_NEAR(curve(13, 37.5), 0.5 * (123.8 + 247.5), 1e-12);
  EXPECT_NEAR(curve(13, 75), 371.3, 1e-12);
  EXPECT_NEAR(curve(13, 100), 495.0, 1e-12);
  // The value is still held at 495.0 here, 4 past the node at 100.
  EXPECT_NEAR(curve(13, 104), 495.0, 1e-12);
  // By 105 the curve follows 4.952 * x, so it jumps from the held 495.0 to 519.96. Code that needs
  // a continuous curve must not assume one here.
  EXPECT_NEAR(curve(13, 105), 519.96, 1e-12);
  EXPECT_NEAR(curve(13, 200), 990.4, 1e-10);
  // There is no lower limit: the line through the origin continues, giving 4.952 * -10 = -49.52.
  EXPECT_NEAR(curve(13, -10), -49.52, 1e-12);
  EXPECT_EQ(curve(13, 50, 1), curve(13, 50, 99));
}

TEST(PlantCurve, NaNInputsReturnWithoutFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int k = 1; k <= 38; ++k) {
    if (k >= 15 && k <= 20) continue;
    double r = 0;
    // NaN fails every ordered comparison, so it can slip past limit checks and segment searches.
    // These calls show that NaN in x, in y or in both still returns.
    plantCurve(static_cast<double>(k), nan, nan, r);
    plantCurve(static_cast<double>(k), 1.0, nan, r);
    plantCurve(static_cast<double>(k), nan, 50.0, r);
    // This looks at the last call, as each call overwrites r. A NaN result passes too: the
    // selected curve must not report itself as absent, but its value is left open.
    EXPECT_NE(r, kNone);
  }
}

TEST(PlantCurve, PiecesChangeExactlyWhereTheCurveIsJoinedOrHeld) {
  // Two points on one piece of a curve, or on two: segments, grid intervals
  // and the limits the argument is held to.
  const struct {
    int curve;
    double x1, y1, x2, y2;
    // True when both points must get the same piece number. The numbers themselves are not fixed
    // by the test, only whether they are equal.
    bool same;
  } cases[] = {
      {1, 24.0, 80.0, 24.6, 80.0, true},    // segment 22 .. 24.7
      {1, 24.69, 80.0, 24.71, 80.0, false},  // across the breakpoint 24.7
      {1, 24.0, 74.9, 24.0, 75.1, false},   // across the grid curve 75
      {1, 49.9, 80.0, 50.1, 80.0, false},   // into the limit 50
      {5, 10.0, 50.0, 10.0, 50.1, false},   // grid intervals closed at 50
      {6, 0.7, 0, 0.9, 0, true},
      {6, 0.99, 0, 1.01, 0, false},         // held to 1.0 above
      {6, 0.59, 0, 0.61, 0, false},         // held to 0.6 below
      {13, 24.9, 0, 25.1, 0, false},
      {35, 48.0, 0, 51.0, 0, true},
      {35, 51.4, 0, 51.6, 0, false},
  };
  for (const auto& c : cases) {
    const int a = plantCurvePiece(c.curve, c.x1, c.y1), b = plantCurvePiece(c.curve, c.x2, c.y2);
    EXPECT_EQ(a == b, c.same) << "curve " << c.curve << " at " << c.x1 << "," << c.y1 << " and " << c.x2 << ","
                               << c.y2;
    // Zero is reserved for "no curve", so a point on an existing curve must not get it, even when
    // its argument is held at a limit.
    EXPECT_NE(a, 0);
  }
  // Another curve at the same point is another piece; no curve has none.
  EXPECT_NE(plantCurvePiece(2, 50, 0), plantCurvePiece(3, 50, 0));
  EXPECT_EQ(plantCurvePiece(17, 1, 1), 0);
  EXPECT_EQ(plantCurvePiece(std::numeric_limits<double>::quiet_NaN(), 1, 1), 0);
}

}  // namespace
}  // namespace tervin
