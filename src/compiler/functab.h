// Name tables of the formula language: the accepted spellings of the 21
// built-in functions and of the five relation words read by IF.
#pragma once

#include <string_view>

#include "isa/opcodes.h"
#include "state/state.h"

namespace tervin {

// Queue codes of the built-ins that TRANS hands to a multi-argument handler.
inline constexpr int kCodeHPT = 10013, kCodeMAX = 10014, kCodeMIN = 10015;
inline constexpr int kCodeSWI = 10017, kCodeIF = 10018, kCodeHGAST = 10019;
inline constexpr int kCodeINTER = 10020, kCodeFUNC3 = 10021;

// Function number 1..21 of an exactly matching spelling, or 0.
int builtinNumber(const Name8& name);

// The upper-case spelling of built-in k (1..21), "" for any other k.
std::string_view builtinName(int k);

// True for the 20 spellings of GT, GE, EQ, LE, LT.
bool isRelationWord(const Name8& name);

}  // namespace tervin
