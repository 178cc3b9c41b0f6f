// The message routine. MESS(n <= 0) is the start-up of every compile: table
// reset, message defaults, control file, listing and comment trace, start-up
// listing. MESS(n >= 1) reports message n to the listing; numbers below 20 end
// the run (ProgramStop) when a listing is open and the message is defined.
#pragma once

#include <string_view>

#include "state/state.h"

namespace tervin {

void MESS(State& s, int nmess, std::string_view text);

}  // namespace tervin
