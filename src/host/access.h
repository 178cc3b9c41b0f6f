// Value store access by point number and by tag name, on a State. The C
// exports are thin wrappers over these.
#pragma once

#include <cstdint>
#include <string>

#include "state/state.h"

namespace tervin {

inline constexpr double kBadPointValue = -100000.0;
inline constexpr double kUnknownTagValue = -9999.9;

double VGET(const State& s, int32_t point);
int32_t VSET(State& s, int32_t point, double value);
int16_t QGET(const State& s, int32_t point);
int32_t QSET(State& s, int32_t point, int16_t quality);
void CGET(const State& s, int32_t point, char* buffer54);
void TGET(const State& s, int32_t point, char* buffer12);
int32_t NGET(const State& s, int32_t task);

// First point 1..5000 whose tag field equals the NUL-terminated string, or 0.
int32_t findTag(const State& s, const char* tag);

double VGETT(const State& s, const char* tag);
int32_t VSETT(State& s, const char* tag, double value);
int16_t QGETT(const State& s, const char* tag);
int32_t QSETT(State& s, const char* tag, int16_t quality);
void CGETT(const State& s, const char* tag, char* buffer54);

// Closes the listing: 1 when it was open, else 0.
int32_t LUPCLS(State& s);
void CALCLOSE(State& s);

int32_t GetCmdImpl(const char* command, int32_t& number, int32_t& count, int32_t& position);
// path is resolved by the channels of s, as every file of the plant is;
// error (when given) receives "path: reason" of a failure (the resolved path).
int32_t LOADImpl(State& s, const char* path, std::string* error = nullptr);
int32_t DUMPImpl(const State& s, const char* path, std::string* error = nullptr);

}  // namespace tervin
