// Built-in functions of the executor that call the engineering library or
// carry an algorithm of their own: the steam functions with the gauge and unit
// conversions, the three-point interpolation, the relation test of IF.
// Internal to the executor.
#pragma once

#include "state/state.h"

namespace tervin::exec {

// Derives the atmospheric offset and the MPa flag from INDX(25) when it is
// positive, then clears it.
void applyAtmosphere(State& s);

// HSLP, HSVP, PSLT, TSLP (from a) and HPT (from a and b) through F010 (TSLP
// and PSLT through its single-property saturation paths): the result into r,
// and the status kStatusSteamUnresolved when F010 could not bring the inputs
// into range (r then holds what the arguments were left at), else 0.
int steam(State& s, int op, double a, double b, double& r);

// INTER from the saved arguments im, ix, ix1..ix3, iy1..iy3. With lut > 0 the
// parabola's coefficients are traced (" A,B,C").
double interpolate(State& s, int lut);

// The segment of user table function j of task t that x falls on: the point
// k of FUNCD ending it (the first abscissa at or above x, else the last), or
// 0 when the function has no segment (no such function, a single point).
int tableSegment(const Task& t, int j, double x);

// IF: x rel y, rel one of the upper-case words GT, GE, EQ, LE, LT padded to 8.
bool relationHolds(const Name8& rel, double x, double y);

}  // namespace tervin::exec
