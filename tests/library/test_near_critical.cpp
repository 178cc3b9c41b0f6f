// Saturated states at the last single-precision pressures below the critical limit of the
// saturation range (224.9902 ata). There the region-3 isotherm at the saturation temperature has a
// single root, below 1/322 m3/kg: the vapour side must find it as the liquid side does, with a
// positive heat capacity, while every other pressure keeps its result to the last bit (pinned by
// a digest of the results over a dense sweep below the limit and a sample of the whole range).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "library/library.h"

namespace tervin {
namespace {

constexpr double kVc = 1.0 / 322.0;  // critical specific volume, m3/kg

struct Saturated {
  float P, T, V, H, S, X;
  double phiDelta;
  int passes;
};

// F010 in mode 7 on a saturated state from a fresh library state, so that each result depends
// on its pressure alone (the region-3 solve remembers phi_delta across calls).
Saturated saturated(float P, bool vapour) {
  SteamState st;
  st.out = nullptr;  // the KKK line of region-3 states is not wanted here
  Saturated r{P, vapour ? 0.0f : -1.0f, 0, 0, 0, -7.0f, 0, 0};
  F010(st, r.P, r.T, r.V, r.H, r.S, r.X);
  r.phiDelta = st.lastPhiDelta;
  r.passes = st.lastSolvePasses;
  return r;
}

// FNV-1a over the bits of every field.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  void add(const Saturated& r) {
    for (float f : {r.P, r.T, r.V, r.H, r.S, r.X}) add(&f, sizeof f);
    add(&r.phiDelta, sizeof r.phiDelta);
    add(&r.passes, sizeof r.passes);
  }
};

// The highest float pressure of the saturation range and the seven below it whose vapour state
// lies on the single root.
constexpr float kLastPressure = 224.990189f;
constexpr int kSingleRoot = 7;

std::vector<float> pressuresBelowTheLimit(int n) {
  std::vector<float> out;
  float P = kLastPressure;
  for (int k = 0; k < n; ++k, P = std::nextafter(P, 0.0f)) out.push_back(P);
  return out;
}

TEST(NearCritical, SingleRootStatesAreFoundOnTheVapourSide) {
  const std::vector<float> last = pressuresBelowTheLimit(kSingleRoot);
  EXPECT_EQ(last.back(), 224.990097f);
  for (float P : last) {
    SCOPED_TRACE(P);
    const Saturated vap = saturated(P, true), liq = saturated(P, false);
    EXPECT_LT(vap.V, kVc);  // V is written in mode 7
    EXPECT_GT(vap.X, 0.0f);
    EXPECT_NEAR(vap.H, liq.H, 1e-6 * liq.H);
    EXPECT_NEAR(vap.S, liq.S, 1e-6 * liq.S);
    EXPECT_NEAR(vap.V, liq.V, 1e-6 * liq.V);
    EXPECT_EQ(vap.T, liq.T);
  }
  // Beyond the limit: message A and the fall-back, as before.
  const Saturated over = saturated(std::nextafter(kLastPressure, 1000.0f), true);
  EXPECT_EQ(over.H, 503.34f);
}

TEST(NearCritical, EveryOtherPressureKeepsItsResultToTheBit) {
  // Both sides over 20000 consecutive float pressures below the limit (down to about 224.69 ata),
  // the seven single-root vapour states left out, and both sides at 2000 pressures spread over
  // the whole saturation range.
  Digest near;
  int k = 0;
  for (float P : pressuresBelowTheLimit(20000)) {
    near.add(saturated(P, false));
    if (k++ >= kSingleRoot) near.add(saturated(P, true));
  }
  Digest wide;
  for (int i = 0; i < 2000; ++i) {
    const float P = static_cast<float>(0.00612 * std::pow(224.99 / 0.00612, i / 1999.0));
    wide.add(saturated(P, false));
    wide.add(saturated(P, true));
  }
  // The digests of these results as the library gave them before the single-root states were
  // bracketed.
  EXPECT_EQ(near.h, 0x974b4e3b03b7e81dull);
  EXPECT_EQ(wide.h, 0x1216eb47d7e61461ull);
}

}  // namespace
}  // namespace tervin
