// The message routine. MESS(n >= 1) reports message n to the listing;
// numbers below 20 end the run (ProgramStop) when a listing is open and the
// message is defined. The start-up of a compile, MESS(n <= 0) of the system,
// is compileStartup (frontend/startup.h): it reads the control file.
#pragma once

#include <string_view>

#include "state/state.h"

namespace tervin {

void MESS(State& s, int nmess, std::string_view text);

}  // namespace tervin
