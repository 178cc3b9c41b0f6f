// Token scanner over the assembled statement text (positions 1..L-1, blanks
// removed; L is State::scanLength).
#pragma once

#include "state/state.h"

namespace tervin {

// Token kinds.
enum TokenKind : int {
  kTokNumber = 1, kTokName = 2, kTokPlus = 3, kTokMinus = 4, kTokStar = 5, kTokSlash = 6,
  kTokOpen = 7, kTokClose = 8, kTokComma = 9, kTokDot = 10, kTokEquals = 11, kTokDollar = 12,
  kTokAt = 13, kTokEnd = 14,
};

void NEXTCH(State& s, char& ch);
int CHCLAS(char ch);
void GETTOK(State& s, Name8& name, double& value, int& kind, int& error);

}  // namespace tervin
