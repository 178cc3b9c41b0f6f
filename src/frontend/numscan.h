// Free-format scanner for names and numbers (NUMSCN single precision, NUMSCD
// double precision), used by every configuration and value reader.
// line points at position 1 of the line; ipos is the last position consumed.
#pragma once

#include "state/state.h"

namespace tervin {

void NUMSCN(int mode, int& ipos, int nmax, int& ival, float& rval, Name8& word, const char* line,
            int len, int& itype);
void NUMSCD(int mode, int& ipos, int nmax, int& ival, double& rval, Name8& word, const char* line,
            int len, int& itype);

}  // namespace tervin
