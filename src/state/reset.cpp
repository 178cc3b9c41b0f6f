// Reset of a whole State in place.
#include "state/reset.h"

#include <memory>

namespace tervin {

void resetState(State& s) {
  // Destroying closes the channels; value-initialising the storage again
  // zeroes it (padding included) before the member initialisers run, exactly
  // as std::make_unique<State>() builds a new one.
  std::destroy_at(&s);
  ::new (static_cast<void*>(&s)) State();
}

}  // namespace tervin
