// F010: modes, saturation in both directions with the side rule, conversions, the
// range messages as exact text on st.out, the fall-backs, the clamps, the message limit, the
// region-3 solve with its cache and KKK line, and termination for any six floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "library/if97.h"
#include "library/library.h"

namespace tervin {
namespace {

constexpr double kAta = 10.19716212977928;
constexpr double kKcal = 0.2388458966274959;
constexpr float kUnset = -12345.0f;

// Points st.out at a memory stream; text() returns everything written so far.
class Capture {
 public:
  explicit Capture(SteamState& st) : st_(st) {
    f_ = open_memstream(&buf_, &len_);
    st_.out = f_;
  }
  ~Capture() {
    st_.out = stdout;
    std::fclose(f_);
    std::free(buf_);
  }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }
  std::string take() {
    std::string t = text();
    std::fclose(f_);
    std::free(buf_);
    buf_ = nullptr;
    len_ = 0;
    f_ = open_memstream(&buf_, &len_);
    st_.out = f_;
    return t;
  }

 private:
  SteamState& st_;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_ = nullptr;
};

struct Args {
  float P, T, V = kUnset, H = kUnset, S = kUnset, X;
};

Args call(SteamState& st, float P, float T, int mode) {
  Args a{P, T, kUnset, kUnset, kUnset, static_cast<float>(-mode)};
  F010(st, a.P, a.T, a.V, a.H, a.S, a.X);
  return a;
}

float kcal(double kj) { return static_cast<float>(kj * kKcal); }
double mpa(float ata) { return static_cast<double>(ata) / kAta; }
double kelvin(float c) { return static_cast<double>(c) + 273.15; }

const std::string kMessageA =
    "\n"
    "      ??? R-LIB ERROR ???  ---  ENTRY IS   F010\n"
    "          UPPER LIMIT  ** 224.990 **         **373.946 **\n"
    "          INPUT       P =%s (ATA)    T =%s(DEG.C)\n"
    "          LOWER LIMIT  **   0.001**         **  0.001**  \n"
    "\n";
const std::string kMessageB =
    "\n"
    "      ??? R-LIB ERROR ???  ---  ENTRY IS   F010\n"
    "          UPPER LIMIT  **1019.72   **         **800.0  **\n"
    "          INPUT       P =%s (ATA)    T =%s(DEG.C)\n"
    "          LOWER LIMIT  **   0.00622**         **  0.001**\n"
    "\n";

std::string message(const std::string& layout, const char* p, const char* t) {
  std::string s = layout;
  s.replace(s.find("%s"), 2, p);
  s.replace(s.find("%s"), 2, t);
  return s;
}

// ---- modes ----

TEST(F010Mode, InvalidModesWriteNothing) {
  SteamState st;
  Capture cap(st);
  for (float X : {0.0f, -0.5f, -8.0f, -9.0f, 1.0f, 2.0f, -100.0f, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    float P = 10.0f, T = 100.0f, V = kUnset, H = kUnset, S = kUnset, x = X;
    F010(st, P, T, V, H, S, x);
    EXPECT_EQ(P, 10.0f);
    EXPECT_EQ(T, 100.0f);
    EXPECT_EQ(V, kUnset);
    EXPECT_EQ(H, kUnset);
    EXPECT_EQ(S, kUnset);
    if (std::isnan(X)) {
      EXPECT_TRUE(std::isnan(x));
    } else {
      EXPECT_EQ(x, X);
    }
    EXPECT_EQ(std::string(st.routine, 4), "F010");  // stored at every entry
  }
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(st.messageCount, 0);
}

TEST(F010Mode, ModeIsTruncationOfPointZeroOneMinusX) {
  SteamState st;
  // -0.995 gives 1.005: mode 1; -7.5 gives 7.51: mode 7; -2.0 gives 2.01: mode 2.
  float P = 10.0f, T = 100.0f, V = kUnset, H = kUnset, S = kUnset, X = -0.995f;
  F010(st, P, T, V, H, S, X);
  EXPECT_NE(V, kUnset);
  EXPECT_EQ(H, kUnset);
  X = -7.5f;
  V = H = S = kUnset;
  F010(st, P, T, V, H, S, X);
  EXPECT_NE(V, kUnset);
  EXPECT_NE(H, kUnset);
  EXPECT_NE(S, kUnset);
  EXPECT_NE(X, -7.5f);
}

TEST(F010Mode, EachModeWritesOnlyItsOutputs) {
  // 30 ata, 100 deg C: region 1.
  const double p = mpa(30.0f), T = kelvin(100.0f);
  ASSERT_EQ(if97::region(p, T, 0), 1);
  const float v = static_cast<float>(if97::prop1(1, p, T));
  const float h = kcal(if97::prop1(2, p, T));
  const float s = kcal(if97::prop1(3, p, T));
  const float cp = kcal(if97::prop1(4, p, T));
  SteamState st;
  Args a = call(st, 30.0f, 100.0f, 1);
  EXPECT_EQ(a.V, v);
  EXPECT_EQ(a.H, kUnset);
  EXPECT_EQ(a.S, kUnset);
  EXPECT_EQ(a.X, -1.0f);
  a = call(st, 30.0f, 100.0f, 2);
  EXPECT_EQ(a.V, kUnset);
  EXPECT_EQ(a.H, h);
  EXPECT_EQ(a.S, kUnset);
  EXPECT_EQ(a.X, -2.0f);
  a = call(st, 30.0f, 100.0f, 3);
  EXPECT_EQ(a.V, kUnset);
  EXPECT_EQ(a.H, kUnset);
  EXPECT_EQ(a.S, s);
  EXPECT_EQ(a.X, -3.0f);
  a = call(st, 30.0f, 100.0f, 4);
  EXPECT_EQ(a.V, kUnset);
  EXPECT_EQ(a.H, kUnset);
  EXPECT_EQ(a.S, kUnset);
  EXPECT_EQ(a.X, cp);
  for (int mode : {5, 6, 7}) {
    a = call(st, 30.0f, 100.0f, mode);
    EXPECT_EQ(a.P, 30.0f);
    EXPECT_EQ(a.T, 100.0f);
    EXPECT_EQ(a.V, v);
    EXPECT_EQ(a.H, h);
    EXPECT_EQ(a.S, s);
    EXPECT_EQ(a.X, cp);
  }
  // Sanity of the conversions: about 100.3 kcal/kg for water at 100 deg C.
  EXPECT_NEAR(h, 100.6, 0.5);
}

TEST(F010Mode, Regions2And5) {
  SteamState st;
  Args a = call(st, 5.0f, 300.0f, 7);  // region 2
  ASSERT_EQ(if97::region(mpa(5.0f), kelvin(300.0f), 0), 2);
  EXPECT_EQ(a.V, static_cast<float>(if97::prop2(1, mpa(5.0f), kelvin(300.0f))));
  EXPECT_EQ(a.H, kcal(if97::prop2(2, mpa(5.0f), kelvin(300.0f))));
  EXPECT_EQ(a.S, kcal(if97::prop2(3, mpa(5.0f), kelvin(300.0f))));
  EXPECT_EQ(a.X, kcal(if97::prop2(4, mpa(5.0f), kelvin(300.0f))));
  a = call(st, 5.0f, 1200.0f, 7);  // region 5
  ASSERT_EQ(if97::region(mpa(5.0f), kelvin(1200.0f), 0), 5);
  EXPECT_EQ(a.V, static_cast<float>(if97::prop5(1, mpa(5.0f), kelvin(1200.0f))));
  EXPECT_EQ(a.H, kcal(if97::prop5(2, mpa(5.0f), kelvin(1200.0f))));
  EXPECT_EQ(a.S, kcal(if97::prop5(3, mpa(5.0f), kelvin(1200.0f))));
  EXPECT_EQ(a.X, kcal(if97::prop5(4, mpa(5.0f), kelvin(1200.0f))));
}

// ---- saturation ----

TEST(F010Saturation, HslpAndHsvpGiveBothSidesAndWriteTBack) {
  SteamState st;
  const double p = mpa(10.0f);
  const double Ts = if97::tsat(p);
  const Args liq = call(st, 10.0f, -1.0f, 2);  // HSLP
  EXPECT_EQ(st.side, 1);
  EXPECT_EQ(liq.T, static_cast<float>(Ts - 273.15));
  EXPECT_EQ(liq.P, 10.0f);
  EXPECT_EQ(liq.H, kcal(if97::prop1(2, p, Ts)));
  const Args vap = call(st, 10.0f, 0.0f, 2);  // HSVP
  EXPECT_EQ(st.side, 0);
  EXPECT_EQ(vap.T, liq.T);
  EXPECT_EQ(vap.H, kcal(if97::prop2(2, p, Ts)));
  // 10 ata: saturation at about 179.04 deg C, h' about 181.3, h'' about 663.1 kcal/kg.
  EXPECT_NEAR(liq.T, 179.04, 0.01);
  EXPECT_NEAR(liq.H, 181.27, 0.05);
  EXPECT_NEAR(vap.H, 663.13, 0.05);
}

TEST(F010Saturation, HptWithZeroOrNegativeTIsHsvpOrHslp) {
  SteamState st;
  for (float P : {1.0f, 50.0f, 150.0f, 200.0f}) {
    const Args hsvp = call(st, P, 0.0f, 2);
    const Args hslp = call(st, P, -1.0f, 2);
    const Args hpt0 = call(st, P, 0.0f, 2);
    const Args hptm = call(st, P, -25.0f, 2);  // any negative t: liquid side
    EXPECT_EQ(hpt0.H, hsvp.H) << P;
    EXPECT_EQ(hptm.H, hslp.H) << P;
    EXPECT_GT(hsvp.H, hslp.H);
  }
}

TEST(F010Saturation, PsltReturnsPressureOnlyInMode6) {
  SteamState st;
  const Args a = call(st, -1.0f, 200.0f, 6);
  EXPECT_EQ(a.P, static_cast<float>(if97::psat(kelvin(200.0f)) * kAta));
  EXPECT_EQ(a.T, 200.0f);
  EXPECT_EQ(a.V, kUnset);
  EXPECT_EQ(a.H, kUnset);
  EXPECT_EQ(a.S, kUnset);
  EXPECT_EQ(a.X, -6.0f);
  EXPECT_EQ(st.side, 1);  // -1.0 passed: liquid side
  EXPECT_NEAR(a.P, 15.85, 0.01);  // 1.5551 MPa
  const Args b = call(st, 0.0f, 200.0f, 6);
  EXPECT_EQ(st.side, 0);
  EXPECT_EQ(b.P, a.P);
}

TEST(F010Saturation, TslpReturnsTemperatureOnlyInMode5) {
  SteamState st;
  const Args a = call(st, 1.0f, -1.0f, 5);
  EXPECT_EQ(a.T, static_cast<float>(if97::tsat(mpa(1.0f)) - 273.15));
  EXPECT_NEAR(a.T, 99.06, 0.01);
  EXPECT_EQ(a.P, 1.0f);
  EXPECT_EQ(a.V, kUnset);
  EXPECT_EQ(a.H, kUnset);
  EXPECT_EQ(a.S, kUnset);
  EXPECT_EQ(a.X, -5.0f);
}

TEST(F010Saturation, Mode5WithPressureToFindAndMode6WithTemperatureToFindGiveAllFour) {
  SteamState st;
  Args a = call(st, -1.0f, 150.0f, 5);  // P to be found, mode 5: all four
  const double p = if97::psat(kelvin(150.0f));
  EXPECT_EQ(a.P, static_cast<float>(p * kAta));
  EXPECT_EQ(a.V, static_cast<float>(if97::prop1(1, p, kelvin(150.0f))));
  EXPECT_EQ(a.H, kcal(if97::prop1(2, p, kelvin(150.0f))));
  EXPECT_NE(a.S, kUnset);
  EXPECT_NE(a.X, -5.0f);
  a = call(st, 20.0f, 0.0f, 6);  // T to be found, mode 6: all four (vapour)
  const double T = if97::tsat(mpa(20.0f));
  EXPECT_EQ(a.T, static_cast<float>(T - 273.15));
  EXPECT_EQ(a.V, static_cast<float>(if97::prop2(1, mpa(20.0f), T)));
  EXPECT_EQ(a.X, kcal(if97::prop2(4, mpa(20.0f), T)));
}

TEST(F010Saturation, SideIsKeptWhenBothAreGiven) {
  SteamState st;
  EXPECT_EQ(st.side, 0);  // vapour before any call that sets it
  call(st, 10.0f, -1.0f, 2);
  EXPECT_EQ(st.side, 1);
  call(st, 10.0f, 150.0f, 2);
  EXPECT_EQ(st.side, 1);
  call(st, 0.0f, 150.0f, 6);
  EXPECT_EQ(st.side, 0);
  call(st, 10.0f, 150.0f, 2);
  EXPECT_EQ(st.side, 0);
}

TEST(F010Saturation, NegativeZeroIsTheVapourSide) {
  SteamState st;
  call(st, 10.0f, -1.0f, 2);
  call(st, 10.0f, -0.0f, 2);
  EXPECT_EQ(st.side, 0);
}

// ---- saturation-range failure: message A and the critical-point fall-back ----

void expectCriticalFallBack(const Args& a, float V) {
  EXPECT_EQ(a.P, 224.99f);
  EXPECT_EQ(a.T, 373.946f);
  EXPECT_EQ(a.H, 503.34f);
  EXPECT_EQ(a.S, 1.06116f);
  EXPECT_EQ(a.X, 5.278E8f);
  EXPECT_EQ(a.V, V);  // V is not written
}

TEST(F010MessageA, TslpAbove224_990Ata) {
  SteamState st;
  Capture cap(st);
  const Args a = call(st, 230.0f, -1.0f, 5);
  EXPECT_EQ(cap.text(), message(kMessageA, " 230.00000", " -1.000"));
  expectCriticalFallBack(a, kUnset);
  EXPECT_EQ(st.messageCount, 1);
  EXPECT_EQ(st.side, 0);  // not set by a failed saturation
}

TEST(F010MessageA, PsltAbove373_946C) {
  SteamState st;
  Capture cap(st);
  const Args a = call(st, -1.0f, 380.0f, 6);
  EXPECT_EQ(cap.text(), message(kMessageA, "  -1.00000", "380.000"));
  expectCriticalFallBack(a, kUnset);
}

TEST(F010MessageA, EveryModeGetsTheFallBack) {
  SteamState st;
  Capture cap(st);
  for (int mode = 1; mode <= 7; ++mode) {
    expectCriticalFallBack(call(st, 300.0f, 0.0f, mode), kUnset);  // HSVP at 300 ata
  }
  EXPECT_EQ(st.messageCount, 7);
}

TEST(F010MessageA, Limits) {
  SteamState st;
  Capture cap(st);
  // 22.06400145 MPa is in reach, a float pressure just above it is not.
  EXPECT_NE(call(st, 224.99f, -1.0f, 5).T, 373.946f);
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(call(st, 225.0f, -1.0f, 5).T, 373.946f);
  EXPECT_NE(cap.take(), "");
  // T_K = 647.0961 is in reach (373.9461 deg C rounds to a float just below it), 374 is not.
  EXPECT_NE(call(st, -1.0f, 373.946f, 6).P, 224.99f);
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(call(st, -1.0f, 374.0f, 6).P, 224.99f);
  EXPECT_NE(cap.take(), "");
}

// ---- property-range failure: message B, clamp and retry ----

TEST(F010MessageB, HptAt200Ata900CComputesAt800C) {
  SteamState st;
  Capture cap(st);
  const Args a = call(st, 200.0f, 900.0f, 2);
  EXPECT_EQ(cap.text(), message(kMessageB, " 200.00000", "900.000"));
  EXPECT_EQ(a.T, 800.0f);  // the clamped value is written into T
  EXPECT_EQ(a.P, 200.0f);
  const Args ref = call(st, 200.0f, 800.0f, 2);
  EXPECT_EQ(a.H, ref.H);
  EXPECT_EQ(st.messageCount, 1);
}

TEST(F010MessageB, LowPressureAbove2000CComputesAt2000C) {
  SteamState st;
  Capture cap(st);
  const Args a = call(st, 5.0f, 2500.0f, 7);
  EXPECT_EQ(cap.text(), message(kMessageB, "   5.00000", "*******"));  // 2500.000 does not fit F7.3
  EXPECT_EQ(a.T, 2000.0f);
  const Args ref = call(st, 5.0f, 2000.0f, 7);
  EXPECT_EQ(a.H, ref.H);
  EXPECT_EQ(a.V, ref.V);
  EXPECT_EQ(a.S, ref.S);
  EXPECT_EQ(a.X, ref.X);
}

TEST(F010MessageB, PressureAbove1019_72AtaComputesAt100MPa) {
  SteamState st;
  Capture cap(st);
  const Args a = call(st, 1100.0f, 500.0f, 2);
  EXPECT_EQ(cap.text(), message(kMessageB, "1100.00000", "500.000"));
  EXPECT_EQ(a.P, 1019.7162f);
  EXPECT_EQ(a.P, static_cast<float>(100.0 * kAta));
  EXPECT_LE(mpa(a.P), 100.0);
  EXPECT_EQ(a.T, 500.0f);
  EXPECT_EQ(a.H, call(st, 1019.7162f, 500.0f, 2).H);
}

TEST(F010MessageB, BothClampsAtOnce) {
  SteamState st;
  Capture cap(st);
  const Args a = call(st, 2000.0f, 1000.0f, 2);
  EXPECT_EQ(a.P, 1019.7162f);
  EXPECT_EQ(a.T, 800.0f);
  EXPECT_EQ(a.H, call(st, 1019.7162f, 800.0f, 2).H);
  EXPECT_EQ(st.messageCount, 1);
}

TEST(F010MessageB, SeventhAndLaterFailuresPrintNothingButComputeTheSame) {
  SteamState st;
  Capture cap(st);
  const Args first = call(st, 200.0f, 900.0f, 2);
  const std::string one = message(kMessageB, " 200.00000", "900.000");
  EXPECT_EQ(cap.take(), one);
  for (int i = 2; i <= 6; ++i) {
    EXPECT_EQ(call(st, 200.0f, 900.0f, 2).H, first.H);
    EXPECT_EQ(cap.take(), one) << i;
  }
  for (int i = 7; i <= 10; ++i) {
    const Args a = call(st, 200.0f, 900.0f, 2);
    EXPECT_EQ(a.H, first.H);
    EXPECT_EQ(a.T, 800.0f);
    EXPECT_EQ(cap.take(), "") << i;
  }
  // The counter is shared with message A.
  expectCriticalFallBack(call(st, 230.0f, -1.0f, 5), kUnset);
  EXPECT_EQ(cap.take(), "");
  EXPECT_EQ(st.messageCount, 11);
}

TEST(F010MessageB, CounterSaturatesInsteadOfOverflowing) {
  SteamState st;
  Capture cap(st);
  st.messageCount = INT_MAX;
  call(st, 200.0f, 900.0f, 2);
  EXPECT_EQ(st.messageCount, INT_MAX);
  EXPECT_EQ(cap.text(), "");
}

TEST(F010MessageB, BothNotGivenPrintsOnceAndWritesNothing) {
  SteamState st;
  Capture cap(st);
  for (int mode = 1; mode <= 7; ++mode) {
    const Args a = call(st, -1.0f, 0.0f, mode);
    EXPECT_EQ(a.P, -1.0f);
    EXPECT_EQ(a.T, 0.0f);
    EXPECT_EQ(a.V, kUnset);
    EXPECT_EQ(a.H, kUnset);
    EXPECT_EQ(a.S, kUnset);
    EXPECT_EQ(a.X, static_cast<float>(-mode));
    // Printed while the counter is 6 or less.
    EXPECT_EQ(cap.take(), mode <= 6 ? message(kMessageB, "  -1.00000", "  0.000") : "") << mode;
  }
  EXPECT_EQ(st.messageCount, 7);
}

TEST(F010MessageB, TemperatureFromAPressureBelowTheTriplePoint) {
  SteamState st;
  Capture cap(st);
  // 0.005 ata = 0.00049 MPa, below the triple point: TSAT gives about -3.3 deg C.
  const float Ts = static_cast<float>(if97::tsat(mpa(0.005f)) - 273.15);
  ASSERT_LT(Ts, 0.0f);
  // Mode 5 returns the temperature and prints nothing.
  Args a = call(st, 0.005f, -1.0f, 5);
  EXPECT_EQ(a.T, Ts);
  EXPECT_EQ(cap.take(), "");
  // Any other mode: T written back at the saturation step, then message B once, nothing else.
  for (int mode : {1, 2, 3, 4, 6, 7}) {
    a = call(st, 0.005f, -1.0f, mode);
    EXPECT_EQ(a.T, Ts);
    EXPECT_EQ(a.P, 0.005f);
    EXPECT_EQ(a.V, kUnset);
    EXPECT_EQ(a.H, kUnset);
    EXPECT_EQ(a.S, kUnset);
    EXPECT_EQ(a.X, static_cast<float>(-mode));
    char t[16];
    std::snprintf(t, sizeof t, "%7.3f", static_cast<double>(Ts));
    EXPECT_EQ(cap.take(), message(kMessageB, "   0.00500", t)) << mode;
  }
}

TEST(F010MessageB, FieldsOverflowToAsterisksAndShowNaN) {
  SteamState st;
  Capture cap(st);
  call(st, 123456.0f, 100.0f, 2);
  EXPECT_EQ(cap.take(), message(kMessageB, "**********", "100.000"));
  call(st, std::numeric_limits<float>::quiet_NaN(), 100.0f, 2);
  EXPECT_EQ(cap.take(), message(kMessageB, "       NaN", "100.000"));
  call(st, std::numeric_limits<float>::infinity(), 100.0f, 2);
  EXPECT_EQ(cap.take(), message(kMessageB, "  Infinity", "100.000"));
  call(st, 10.0f, std::numeric_limits<float>::infinity(), 2);
  EXPECT_EQ(cap.take(), message(kMessageB, "  10.00000", "    Inf"));
}

// ---- NaN and infinities: F010 returns for any six floats ----

TEST(F010Termination, SpecialValuesInEveryMode) {
  SteamState st;
  Capture cap(st);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float den = std::numeric_limits<float>::denorm_min();
  const float values[] = {nan, -nan, inf, -inf, 0.0f, -0.0f, den, -den, 1e-30f, -1e-30f,
                          1e-7f, 1.0f, -1.0f, 150.0f, 224.99f, 373.946f, 1e30f, -1e30f,
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  int calls = 0;
  for (float P : values) {
    for (float T : values) {
      for (int mode = 1; mode <= 7; ++mode) {
        float p = P, t = T, v = 0, h = 0, s = 0, x = static_cast<float>(-mode);
        F010(st, p, t, v, h, s, x);  // must return
        ++calls;
      }
    }
  }
  EXPECT_EQ(calls, 20 * 20 * 7);
}

TEST(F010Termination, RandomBitPatterns) {
  SteamState st;
  Capture cap(st);
  std::mt19937 rng(20240601u);
  auto anyFloat = [&] {
    const std::uint32_t u = rng();
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  };
  std::uniform_real_distribution<float> pressure(-50.0f, 1200.0f), temperature(-50.0f, 2600.0f);
  for (int i = 0; i < 100000; ++i) {
    // Half arbitrary bit patterns, half plausible plant values; the mode mostly valid.
    float P = (i & 1) ? anyFloat() : pressure(rng);
    float T = (i & 2) ? anyFloat() : temperature(rng);
    float V = anyFloat(), H = anyFloat(), S = anyFloat();
    float X = (i & 4) ? anyFloat() : -static_cast<float>(1 + i % 7);
    F010(st, P, T, V, H, S, X);  // must return
    if (i % 8192 == 0) cap.take();
  }
  SUCCEED();
}

TEST(F010Termination, NaNGivenValueIsAPropertyFailureWithNothingWritten) {
  SteamState st;
  Capture cap(st);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Above 647.096 K a NaN pressure would fall to region 3 in REGION; it is caught before.
  for (float T : {100.0f, 500.0f}) {
    Args a = call(st, nan, T, 7);
    EXPECT_TRUE(std::isnan(a.P));
    EXPECT_EQ(a.T, T);
    EXPECT_EQ(a.V, kUnset);
    EXPECT_EQ(a.H, kUnset);
  }
  Args a = call(st, 10.0f, nan, 7);
  EXPECT_TRUE(std::isnan(a.T));
  EXPECT_EQ(a.V, kUnset);
  // A NaN saturation input is out of reach: message A and the fall-back.
  cap.take();
  a = call(st, -1.0f, nan, 6);
  EXPECT_EQ(a.P, 224.99f);
  EXPECT_EQ(cap.take(), message(kMessageA, "  -1.00000", "    NaN"));
  a = call(st, nan, -1.0f, 5);
  EXPECT_EQ(a.T, 373.946f);
}

TEST(F010Termination, InfinitiesAreClamped) {
  SteamState st;
  Capture cap(st);
  const float inf = std::numeric_limits<float>::infinity();
  Args a = call(st, inf, 100.0f, 2);
  EXPECT_EQ(a.P, 1019.7162f);
  EXPECT_EQ(a.H, call(st, 1019.7162f, 100.0f, 2).H);
  a = call(st, 5.0f, inf, 2);
  EXPECT_EQ(a.T, 2000.0f);
  a = call(st, 500.0f, inf, 2);
  EXPECT_EQ(a.T, 800.0f);
}

TEST(F010Termination, VolumeBeyondTheFloatRangeBecomesInfinity) {
  SteamState st;
  // A denormal pressure is region 2 (no lower limit): v = R T / p is far beyond the float range.
  const Args a = call(st, std::numeric_limits<float>::denorm_min(), 100.0f, 7);
  EXPECT_EQ(a.V, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isfinite(a.H));
  EXPECT_NEAR(a.H, call(st, 0.001f, 100.0f, 2).H, 0.01);  // the ideal-gas enthalpy
}

TEST(F010Termination, TemperatureRoundingTo273_15KReturns) {
  SteamState st;
  Capture cap(st);
  // T > 0 is given, but T + 273.15 rounds to 273.15 K: no region and no clamp applies.
  const Args a = call(st, 10.0f, 1e-20f, 2);
  EXPECT_EQ(a.H, kUnset);
  EXPECT_EQ(a.T, 1e-20f);
  EXPECT_EQ(st.messageCount, 1);
}

// ---- region 3 ----

TEST(F010Region3, SecantSolveReproducesThePressure) {
  SteamState st;
  Capture cap(st);
  const float P = 250.0f, T = 400.0f;
  const double p = mpa(P), tK = kelvin(T);
  ASSERT_EQ(if97::region(p, tK, 0), 3);
  const Args a = call(st, P, T, 7);
  EXPECT_GT(st.lastSolvePasses, 0);
  EXPECT_LE(st.lastSolvePasses, 20);
  EXPECT_EQ(cap.text(), "");  // 20 passes or fewer: no KKK line
  EXPECT_TRUE(st.cacheValid);
  EXPECT_EQ(st.cacheP, p);
  EXPECT_EQ(st.cacheT, tK);
  EXPECT_EQ(st.cacheSide, st.side);
  EXPECT_EQ(a.V, static_cast<float>(st.cacheV));
  EXPECT_NEAR(if97::p3(1.0 / st.cacheV, tK), p, 1e-8 * p);
  // phi_delta of the last iterate belongs to the v used.
  EXPECT_NEAR(st.lastPhiDelta, if97::phi3Delta(1.0 / st.cacheV / 322.0, 647.096 / tK),
              1e-12 * std::fabs(st.lastPhiDelta));
  EXPECT_EQ(a.H, kcal(if97::prop3(2, st.cacheV, tK, st.lastPhiDelta)));
  EXPECT_EQ(a.S, kcal(if97::prop3(3, st.cacheV, tK, st.lastPhiDelta)));
  EXPECT_EQ(a.X, kcal(if97::prop3(4, st.cacheV, tK, st.lastPhiDelta)));
  // About 2.3 times the critical density's volume... v near 0.0063, h near 623 kcal/kg.
  EXPECT_NEAR(a.V, 0.00635, 0.0001);
}

TEST(F010Region3, SecondCallWithTheSameStateUsesTheCache) {
  SteamState st;
  Capture cap(st);
  const Args first = call(st, 300.0f, 390.0f, 7);
  ASSERT_GT(st.lastSolvePasses, 0);
  const double phid = st.lastPhiDelta;
  const Args second = call(st, 300.0f, 390.0f, 7);
  EXPECT_EQ(st.lastSolvePasses, 0);  // did not iterate
  EXPECT_EQ(st.lastPhiDelta, phid);
  EXPECT_EQ(second.V, first.V);
  EXPECT_EQ(second.H, first.H);
  EXPECT_EQ(second.S, first.S);
  EXPECT_EQ(second.X, first.X);
  // Another state solves again; going back solves again too (one entry only).
  call(st, 300.0f, 395.0f, 2);
  EXPECT_GT(st.lastSolvePasses, 0);
  EXPECT_EQ(call(st, 300.0f, 390.0f, 2).H, first.H);
  EXPECT_GT(st.lastSolvePasses, 0);
}

TEST(F010Region3, CacheKeyIncludesTheSide) {
  SteamState st;
  Capture cap(st);
  call(st, 300.0f, 390.0f, 2);
  ASSERT_EQ(st.side, 0);
  call(st, 300.0f, 390.0f, 2);
  EXPECT_EQ(st.lastSolvePasses, 0);
  call(st, 10.0f, -1.0f, 2);  // sets the liquid side (region 1, no solve)
  call(st, 300.0f, 390.0f, 2);
  EXPECT_GT(st.lastSolvePasses, 0);
}

TEST(F010Region3, SaturatedStatesUseBisectionAndPrintTheKkkLine) {
  SteamState st;
  Capture cap(st);
  const Args liq = call(st, 200.0f, -1.0f, 7);  // HSLP-like at 200 ata: 364.1 deg C
  const int liqPasses = st.lastSolvePasses;
  EXPECT_GT(liqPasses, 20);
  const double vl = st.cacheV;
  EXPECT_LT(vl, 1.0 / 322.0);
  char line[128];
  std::snprintf(line, sizeof line, " KKK,VV,ALF %d %.16E %.1f\n", liqPasses, vl, 1.0);
  EXPECT_EQ(cap.take(), line);
  // Repeating the same call writes nothing (cache).
  EXPECT_EQ(call(st, 200.0f, -1.0f, 7).H, liq.H);
  EXPECT_EQ(st.lastSolvePasses, 0);
  EXPECT_EQ(cap.take(), "");
  const Args vap = call(st, 200.0f, 0.0f, 7);
  EXPECT_GT(st.lastSolvePasses, 20);
  EXPECT_GT(st.cacheV, 1.0 / 322.0);
  EXPECT_EQ(cap.take().rfind(" KKK,VV,ALF ", 0), 0u);
  // Phase equilibrium: equal Gibbs energies g = h - T s on both sides.
  const double T = kelvin(liq.T);
  EXPECT_NEAR(liq.H - T * liq.S, vap.H - T * vap.S, 2e-4 * std::fabs(liq.H - T * liq.S));
  EXPECT_LT(liq.H, vap.H);
  EXPECT_NEAR(liq.T, 364.12, 0.01);
  EXPECT_EQ(vap.T, liq.T);
}

TEST(F010Region3, BisectionBracketsAndTolerance) {
  SteamState st;
  Capture cap(st);
  for (float P : {170.0f, 190.0f, 210.0f, 224.0f}) {
    for (float T : {-1.0f, 0.0f}) {
      call(st, P, T, 1);
      const double v = st.cacheV;
      const double tK = if97::tsat(mpa(P));
      if (T < 0) {
        EXPECT_GE(v, 0.0013);
        EXPECT_LE(v, 1.0 / 322.0);
      } else {
        EXPECT_GE(v, 1.0 / 322.0);
        EXPECT_LE(v, 0.0089);
      }
      EXPECT_NEAR(if97::p3(1.0 / v, tK), mpa(P), 1e-6 * mpa(P)) << P << " " << T;
      EXPECT_GT(st.lastSolvePasses, 20);
      EXPECT_LT(st.lastSolvePasses, 50);
    }
  }
}

TEST(F010Region3, SaturatedRegion3MeetsRegions1And2At623_15K) {
  // Just above 16.53 MPa (168.55 ata) the saturated states are in region 3; they join the
  // region-1 and region-2 values just below within the IF97 consistency.
  SteamState st;
  Capture cap(st);
  const Args l3 = call(st, 168.8f, -1.0f, 2);
  ASSERT_GT(st.lastSolvePasses, 0);
  const Args l1 = call(st, 168.4f, -1.0f, 2);
  EXPECT_NEAR(l3.H, l1.H, 0.5);
  const Args v3 = call(st, 168.8f, 0.0f, 2);
  const Args v2 = call(st, 168.4f, 0.0f, 2);
  EXPECT_NEAR(v3.H, v2.H, 1.0);
}

// ---- region 3: the stable root near the saturation line ----

// Density (kg/m3) of the stable phase at (p MPa, T K) in region 3, found independently of F010's
// solve: below the critical temperature the branch is chosen by the saturation pressure, then a
// scan in steps of `step` from the branch's far end (50 kg/m3 for vapour, 800 kg/m3 for liquid)
// towards 322 kg/m3 finds the first crossing of p, and bisection on the full region-3 pressure
// narrows it down. Above the critical temperature the isotherm falls monotonically: bisection on
// [50, 800].
double stableDensity(double p, double T, double step) {
  double lo = 50.0, hi = 800.0;  // p3(lo) < p < p3(hi) throughout region 3
  EXPECT_LT(if97::p3(lo, T), p);
  EXPECT_GT(if97::p3(hi, T), p);
  if (T < 647.096) {
    const double ps = if97::psat(T);
    if (p < ps) {  // vapour: the smallest density with p3 = p
      for (double r = lo;; r *= step) {
        if (r * step >= 322.0 || if97::p3(r * step, T) > p) {
          lo = r;
          hi = std::min(r * step, 322.0);
          break;
        }
      }
    } else if (p > ps) {  // liquid: the largest density with p3 = p
      for (double r = hi;; r /= step) {
        if (r / step <= 322.0 || !(if97::p3(r / step, T) > p)) {
          hi = r;
          lo = std::max(r / step, 322.0);
          break;
        }
      }
    }
  }
  for (int i = 0; i < 64; ++i) {
    const double m = 0.5 * (lo + hi);
    (if97::p3(m, T) > p ? hi : lo) = m;
  }
  return 0.5 * (lo + hi);
}

// Enthalpy in kcal/kg of region 3 at rho kg/m3 and T K, with phi_delta evaluated at the state.
float region3Enthalpy(double rho, double T) {
  const double phid = if97::phi3Delta(rho / 322.0, 647.096 / T);
  return kcal(if97::prop3(2, 1.0 / rho, T, phid));
}

// Vapour states close to the saturation line, where the secant started at the liquid volume v_lo
// crosses the isotherm's loop: at 200 ata and 366 deg C it ends at the liquid-like root (V 0.002168,
// H 444.6); at 183.3 ata and 361.8 deg C it runs out of passes (H 404.0). Both are solved again on
// the vapour branch.
TEST(F010Region3, VapourStatesNearSaturationGetTheVapourRoot) {
  struct Row {
    float P, T;   // ata, deg C
    float V, H;   // expected, m3/kg and kcal/kg (rounded)
  };
  const Row rows[] = {
      {200.0f, 366.0f, 0.006701f, 594.7f},
      {183.3f, 361.8f, 0.0f, 619.7f},  // V not quoted
  };
  for (const Row& r : rows) {
    SteamState st;
    Capture cap(st);
    const double p = mpa(r.P), T = kelvin(r.T);
    ASSERT_EQ(if97::region(p, T, 0), 3);
    ASSERT_LT(p, if97::psat(T));  // vapour side of the line
    const Args a = call(st, r.P, r.T, 7);
    const double rho = stableDensity(p, T, 1.001);
    EXPECT_NEAR(a.V, 1.0 / rho, 1e-6 / rho) << r.P;
    EXPECT_NEAR(a.H, region3Enthalpy(rho, T), 1e-6 * a.H) << r.P;
    EXPECT_NEAR(a.H, r.H, 0.05) << r.P;
    if (r.V != 0.0f) {
      EXPECT_NEAR(a.V, r.V, 5e-7) << r.P;
    }
    EXPECT_GT(st.cacheV, 1.0 / 322.0);
    // The result, its phi_delta, the cache and the pass count belong to one solve.
    EXPECT_EQ(a.V, static_cast<float>(st.cacheV));
    EXPECT_NEAR(st.lastPhiDelta, if97::phi3Delta(1.0 / st.cacheV / 322.0, 647.096 / T),
                1e-12 * st.lastPhiDelta);
    EXPECT_EQ(a.H, kcal(if97::prop3(2, st.cacheV, T, st.lastPhiDelta)));
    EXPECT_GE(st.lastSolvePasses, 1);
    EXPECT_LE(st.lastSolvePasses, 49);
    EXPECT_EQ(cap.take().empty(), st.lastSolvePasses <= 20);
    // A repeat is a cache hit with the same values.
    const Args again = call(st, r.P, r.T, 7);
    EXPECT_EQ(st.lastSolvePasses, 0);
    EXPECT_EQ(again.V, a.V);
    EXPECT_EQ(again.H, a.H);
    EXPECT_EQ(again.S, a.S);
    EXPECT_EQ(again.X, a.X);
  }
}

// Every given (P, T) state of a grid over region 3 converges to the stable root: the whole region
// coarsely and, finely, the band along the saturation line (165..230 ata, 350..375 deg C) where the
// secant from v_lo alone takes the wrong root or runs out for about one state in nine. The states
// are solved one after another in one SteamState, so the phi_delta memory carries over as in a
// plant's scan.
TEST(F010Region3, GridSweepFindsNoWrongRootAndNoRunOut) {
  struct Grid {
    float p0, p1, dp;  // ata
    float t0, t1, dt;  // deg C
  };
  const Grid grids[] = {
      {165.0f, 1020.0f, 5.0f, 350.0f, 590.0f, 2.0f},
      {165.0f, 230.0f, 1.0f, 350.0f, 375.0f, 0.5f},
  };
  SteamState st;
  Capture cap(st);
  int states = 0, wrong = 0, ranOut = 0;
  for (const Grid& g : grids) {
    const int np = static_cast<int>(std::lround((g.p1 - g.p0) / g.dp));
    const int nt = static_cast<int>(std::lround((g.t1 - g.t0) / g.dt));
    for (int i = 0; i <= np; ++i) {
      for (int j = 0; j <= nt; ++j) {
        const float P = g.p0 + static_cast<float>(i) * g.dp;
        const float T = g.t0 + static_cast<float>(j) * g.dt;
        const double p = mpa(P), tK = kelvin(T);
        if (if97::region(p, tK, 0) != 3) continue;
        ++states;
        const Args a = call(st, P, T, 2);
        if (st.lastSolvePasses > 49) {
          ++ranOut;
          continue;
        }
        const double rho = stableDensity(p, tK, 1.01);
        if (std::fabs(st.cacheV * rho - 1.0) > 1e-6 || std::fabs(a.H - region3Enthalpy(rho, tK)) > 1e-6 * a.H) {
          if (++wrong <= 5) ADD_FAILURE() << "P " << P << " T " << T << " v " << st.cacheV << " want " << 1.0 / rho;
        }
      }
    }
    cap.take();
  }
  EXPECT_GT(states, 14000);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ranOut, 0);
}

}  // namespace
}  // namespace tervin
