// Name lookup, multi-argument function calls and *FUNC table functions.
#pragma once

#include <string>

#include "state/state.h"

namespace tervin {

// err: 0 found or created, 1 a new symbol was needed and SYM is full, 2 unknown.
void LOOKNM(State& s, const Name8& name, int& code, int& err);

// i1, i2: queue positions of "(" and the matching ")"; the function code is at
// i1 - 1. irc: 0 ok, 1 no room for an instruction, 2 malformed, 3 no temporary.
void FUNCT2(State& s, int k, int i1, int i2, int& irc);
void FUNCT3(State& s, int k, int i1, int i2, int& irc);
void FUNCT6(State& s, int k, int i1, int i2, int& irc);
void FUNCT8(State& s, int k, int i1, int i2, int& irc);

// "did you mean 'X'?" for an unknown name of task KT: the nearest built-in,
// table function, constant, symbol or point tag, or "" when none is near.
std::string suggestName(const State& s, const Name8& name);

// Compiles one line of a *FUNC section.
void CFUNC(State& s);

}  // namespace tervin
