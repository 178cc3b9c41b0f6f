// What the benchmarks print beside their goals: the minimum and median of
// interleaved rounds, and one line per figure with its goal and whether it
// was met (or why it was skipped).
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tervin::bench {

struct Spread {
  double min = 0.0, median = 0.0;
};

inline Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

// A ratio (or a time) against its goal; a value of 0 or less means its peer
// is absent from this build.
inline void goalLine(const char* what, double value, double goal) {
  if (value <= 0.0) {
    std::printf("  %-44s %8s   (goal <= %.2f)   skipped: peer absent\n", what, "-", goal);
    return;
  }
  std::printf("  %-44s %8.3f   (goal <= %.2f)   %s\n", what, value, goal, value <= goal ? "met" : "NOT MET");
}

}  // namespace tervin::bench
