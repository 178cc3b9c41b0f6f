// The nearest-name search behind the "did you mean" hints.
#pragma once

#include <string>
#include <string_view>

#include "state/state.h"

namespace tervin {

// "did you mean 'X'?" for the nearest of the candidates by edit distance
// (case differences cost little), or "" when none is near enough.
class Nearest {
 public:
  explicit Nearest(std::string_view name) : name_(name) {}
  void offer(std::string_view candidate);
  // Offers the tags of points 1..NVALUE.
  void offerTags(const State& s);
  std::string hint() const;
  const std::string& best() const { return best_; }

 private:
  std::string name_;
  std::string best_;
  int bestCost_ = 1 << 30;
};
// Edit distance (adjacent transpositions count once); a difference only in
// case costs 1 per name, other edits 2 each.
int editCost(std::string_view a, std::string_view b);

}  // namespace tervin
