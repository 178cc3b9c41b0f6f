// The nearest-name search: edit distance with cheap case differences.
#include "diag/nearest.h"

#include <algorithm>

#include "diag/problems.h"
#include "platform/ascii.h"

namespace tervin {
using ascii::toLower;

int editCost(std::string_view a, std::string_view b) {
  // Optimal string alignment over the case-folded names, plus 1 when the
  // names differ in case only where they match.
  constexpr size_t kLongest = 32;
  const size_t n = a.size(), m = b.size();
  if (n > kLongest || m > kLongest) return 1 << 20;
  int d[kLongest + 1][kLongest + 1];
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(2 * i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(2 * j);
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const bool same = toLower(a[i - 1]) == toLower(b[j - 1]);
      int v = std::min({d[i - 1][j] + 2, d[i][j - 1] + 2, d[i - 1][j - 1] + (same ? 0 : 2)});
      if (i > 1 && j > 1 && toLower(a[i - 1]) == toLower(b[j - 2]) && toLower(a[i - 2]) == toLower(b[j - 1]))
        v = std::min(v, d[i - 2][j - 2] + 2);
      d[i][j] = v;
    }
  return d[n][m] + (a == b ? 0 : 1);
}

void Nearest::offer(std::string_view candidate) {
  candidate = trimName(candidate);
  if (candidate.empty() || candidate == name_) return;
  const int cost = editCost(name_, candidate);
  if (cost < bestCost_) {
    bestCost_ = cost;
    best_ = std::string(candidate);
  }
}

void Nearest::offerTags(const State& s) {
  for (int p = 1; p <= std::clamp(s.nvalue, 0, kPoints); ++p)
    offer(std::string_view(s.store.name[static_cast<size_t>(p)].data() + 12, 8));
}

std::string Nearest::hint() const {
  // Near enough: a case difference, or edits of at most a third of the name
  // (one edit for a short name).
  // Names of one or two characters are too short for a guess beyond case.
  const int len = static_cast<int>(name_.size());
  const int allowed = len <= 2 ? 1 : 2 * std::max(1, len / 3) + 1;
  if (best_.empty() || bestCost_ > allowed) return {};
  return "did you mean '" + best_ + "'?";
}

}  // namespace tervin
