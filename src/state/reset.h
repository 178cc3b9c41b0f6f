// Reset of a whole State in place: afterwards it is, member for member and
// byte for byte, a freshly constructed State, without allocating another.
#pragma once

#include "state/state.h"

namespace tervin {

// Closes every channel the State holds open (flushing what was written), then
// gives every member its initial value: value store, task tables, control
// words, messages, executor registers, steam-library state, derived lookups
// and the hooks of the modern layer (all null again). The State's address
// does not change, so pointers to it stay valid.
void resetState(State& s);

}  // namespace tervin
