// F010's unresolved flag (a return without a state of the inputs), and the single-property
// saturation paths of TSLP and PSLT checked against F010 itself: result bits, every SteamState
// field and the text printed, over every class of input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "library/library.h"

namespace tervin {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// Everything F010 keeps, compared field by field (doubles by their bits).
void expectSameState(const SteamState& a, const SteamState& b) {
  EXPECT_EQ(std::memcmp(a.routine, b.routine, sizeof a.routine), 0);
  EXPECT_EQ(a.messageCount, b.messageCount);
  EXPECT_EQ(a.side, b.side);
  EXPECT_EQ(a.cacheSide, b.cacheSide);
  EXPECT_EQ(bits(a.cacheP), bits(b.cacheP));
  EXPECT_EQ(bits(a.cacheT), bits(b.cacheT));
  EXPECT_EQ(bits(a.cacheV), bits(b.cacheV));
  EXPECT_EQ(a.cacheValid, b.cacheValid);
  EXPECT_EQ(bits(a.lastPhiDelta), bits(b.lastPhiDelta));
  EXPECT_EQ(a.lastSolvePasses, b.lastSolvePasses);
  EXPECT_EQ(a.unresolved, b.unresolved);
}

// A SteamState whose range messages go to a memory stream.
class Captured {
 public:
  Captured() {
    f_ = open_memstream(&buf_, &len_);
    st.out = f_;
  }
  ~Captured() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }
  SteamState st;

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_ = nullptr;
};

struct Outcome {
  float value;
  bool unresolved;
};

Outcome viaF010(SteamState& st, float P, float T, int mode, bool wantP) {
  float v = 0, h = 0, s = 0, x = static_cast<float>(-mode);
  F010(st, P, T, v, h, s, x);
  return {wantP ? P : T, st.unresolved};
}

// ---- the unresolved flag ----

TEST(F010Unresolved, SetExactlyWhenNoRuleReachesAResult) {
  struct Row {
    const char* what;
    float P, T;
    int mode;
    bool unresolved;
  };
  const Row rows[] = {
      {"both to be found (gauge -2 for HSLP)", -0.96677f, -1.0f, 2, true},
      {"both to be found (PSLT of 0)", -1.0f, 0.0f, 6, true},
      {"both to be found (TSLP of gauge -2)", -0.96677f, -1.0f, 5, true},
      {"T to be found below the triple point, property mode", 0.005f, -1.0f, 2, true},
      {"NaN pressure given", kNaN, 100.0f, 2, true},
      {"NaN temperature given", 10.0f, kNaN, 2, true},
      {"NaN temperature, pressure clamped", 2000.0f, kNaN, 2, true},
      {"NaN pressure to a saturation temperature", kNaN, -1.0f, 5, true},
      {"NaN temperature to a saturation pressure", -1.0f, kNaN, 6, true},
      {"temperature rounding to 273.15 K", 10.0f, 1e-20f, 2, true},
      {"invalid mode", 10.0f, 100.0f, 9, true},
      {"region 1", 100.0f, 100.0f, 2, false},
      {"saturated vapour", 10.0f, 0.0f, 2, false},
      {"TSLP", 10.0f, -1.0f, 5, false},
      {"PSLT", -1.0f, 100.0f, 6, false},
      {"T to be found below the triple point, mode 5", 0.005f, -1.0f, 5, false},
      {"above the saturation range: the critical fall-back", 230.0f, -1.0f, 5, false},
      {"infinite pressure above the saturation range", kInf, -1.0f, 2, false},
      {"saturation temperature of a tiny positive temperature", -1.0f, 1e-20f, 6, false},
      {"clamped to 800 deg C", 200.0f, 900.0f, 2, false},
      {"clamped to 100 MPa", kInf, 100.0f, 2, false},
  };
  Captured c;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    c.st.unresolved = !row.unresolved;
    viaF010(c.st, row.P, row.T, row.mode, false);
    EXPECT_EQ(c.st.unresolved, row.unresolved);
  }
}

// ---- direct paths against F010 ----

// Float inputs of every class: specials, boundaries of both saturation ranges and their float
// neighbours, denormals, negative values, a dense run near each limit and random bit patterns.
std::vector<float> sweepInputs(float low, float high) {
  std::vector<float> in = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, -1.0f, -2.0f,
                           std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                           -std::numeric_limits<float>::max(), 1e-20f, 1e-7f, 0.001f, 0.00611f,
                           0.00622f, 224.99f, 224.9902f, 373.946f, 373.9461f, 1019.72f, 1e30f};
  for (float edge : {low, high, 224.990189f, 373.9461f, 0.00611f}) {
    float f = edge;
    for (int k = 0; k < 200; ++k) f = std::nextafter(f, -kInf);
    for (int k = 0; k < 400; ++k, f = std::nextafter(f, kInf)) in.push_back(f);
  }
  std::mt19937 rng(1776u);
  std::uniform_real_distribution<float> plant(low, high);
  for (int k = 0; k < 20000; ++k) in.push_back(plant(rng));
  for (int k = 0; k < 20000; ++k) {
    const uint32_t u = rng();
    float f;
    std::memcpy(&f, &u, sizeof f);
    in.push_back(f);
  }
  return in;
}

struct DirectCase {
  const char* name;
  bool wantP;  // PSLT: the pressure is found from a given temperature
  int mode;
  float (*direct)(SteamState&, float);
  float low, high;  // the plant range of the input
};

class SaturationPath : public ::testing::TestWithParam<DirectCase> {};

std::string caseName(const ::testing::TestParamInfo<DirectCase>& param) { return param.param.name; }

TEST_P(SaturationPath, BitForBitTheF010Call) {
  const DirectCase& dc = GetParam();
  Captured viaEntry, viaPath;
  // Both states start from a region-3 solve, so that the fields a saturation mode must not touch
  // hold something.
  for (Captured* c : {&viaEntry, &viaPath}) viaF010(c->st, 250.0f, 400.0f, 7, false);
  int i = 0;
  for (float x : sweepInputs(dc.low, dc.high)) {
    const Outcome ref =
        dc.wantP ? viaF010(viaEntry.st, -1.0f, x, dc.mode, true) : viaF010(viaEntry.st, x, -1.0f, dc.mode, false);
    const float got = dc.direct(viaPath.st, x);
    ASSERT_EQ(bits(got), bits(ref.value)) << "input " << x << " (bits " << bits(x) << ")";
    ASSERT_EQ(viaPath.st.unresolved, ref.unresolved) << x;
    // The message counter stops printing after six failures: restart it now and then so that
    // the printed text is compared on many inputs, not only on the first six failures.
    if (++i % 997 == 0) viaEntry.st.messageCount = viaPath.st.messageCount = 0;
  }
  expectSameState(viaPath.st, viaEntry.st);
  EXPECT_EQ(viaPath.text(), viaEntry.text());
  EXPECT_NE(viaPath.text(), "");  // the sweep reached the range messages
}

INSTANTIATE_TEST_SUITE_P(
    TslpAndPslt, SaturationPath,
    ::testing::Values(DirectCase{"TSLP", false, 5, saturationTemperature, 0.001f, 230.0f},
                      DirectCase{"PSLT", true, 6, saturationPressure, -5.0f, 380.0f}),
    caseName);

// Field by field after single calls of each class, so that a difference names its input.
TEST(SaturationPathState, EveryFieldAfterEachClassOfInput) {
  const float inputs[] = {10.0f, 0.0f, -3.0f, kNaN, 230.0f, 1e-20f, 100.0f, kInf, 0.005f};
  for (float x : inputs) {
    SCOPED_TRACE(x);
    for (bool pslt : {false, true}) {
      Captured a, b;
      a.st.side = b.st.side = 0;
      if (pslt) {
        viaF010(a.st, -1.0f, x, 6, true);
        saturationPressure(b.st, x);
      } else {
        viaF010(a.st, x, -1.0f, 5, false);
        saturationTemperature(b.st, x);
      }
      expectSameState(b.st, a.st);
      EXPECT_EQ(b.text(), a.text());
    }
  }
}

}  // namespace
}  // namespace tervin
