// Built-in functions of the executor with an algorithm of their own: the steam
// functions around F010 (gauge pressure in kgf/cm2 or MPa to ata and back; a
// result F010 could not reach from its inputs carries a status),
// the three-point interpolation INTER, the relation test of IF and the user
// table functions FANC.
#include "executor/builtins.h"

#include <cmath>

#include "isa/opcodes.h"
#include "executor/xqt.h"
#include "platform/records.h"

namespace tervin {
namespace exec {
namespace {

// MPa to ata divisor, held in single precision (0.09806499630212784).
constexpr float kAtaPerMpa = 0.098065f;

// Gauge pressure of a formula to absolute pressure in ata.
float absolutePressure(const State& s, double gauge) {
  float p = static_cast<float>(gauge + static_cast<double>(s.atmOffset));
  if (s.mpaFlag != 0) p = p / kAtaPerMpa;
  return p;
}

// Determinant of the 3x3 matrix with the columns u, v, w (row i = u[i], v[i], w[i]).
double det3(const double (&u)[3], const double (&v)[3], const double (&w)[3]) {
  return u[0] * (v[1] * w[2] - v[2] * w[1]) - v[0] * (u[1] * w[2] - u[2] * w[1]) +
         w[0] * (u[1] * v[2] - u[2] * v[1]);
}

constexpr Name8 kRelations[] = {
    {'G', 'T', ' ', ' ', ' ', ' ', ' ', ' '}, {'G', 'E', ' ', ' ', ' ', ' ', ' ', ' '},
    {'E', 'Q', ' ', ' ', ' ', ' ', ' ', ' '}, {'L', 'E', ' ', ' ', ' ', ' ', ' ', ' '},
    {'L', 'T', ' ', ' ', ' ', ' ', ' ', ' '},
};

}  // namespace

void applyAtmosphere(State& s) {
  const int32_t setting = s.indx[25];
  if (setting <= 0) return;
  // The setting is the atmospheric pressure in millionths of the pressure
  // unit; half a unit or less can only be MPa.
  float offset = static_cast<float>(static_cast<double>(setting) / 1000000.0);
  s.mpaFlag = offset <= 0.5f ? 1 : 0;
  if (offset <= 0.001f) {
    offset = 0.0f;
    s.mpaFlag = 0;
  }
  s.atmOffset = offset;
  s.indx[25] = 0;
}

int steam(State& s, int op, double a, double b, double& r) {
  SteamState& st = s.steam;
  switch (op) {
    case kTslp: r = static_cast<double>(saturationTemperature(st, absolutePressure(s, a))); break;
    case kPslt: {
      const float p = saturationPressure(st, static_cast<float>(a));
      // Back to a gauge pressure in the formula's unit.
      const float g = s.mpaFlag != 0 ? p * kAtaPerMpa - s.atmOffset : p - s.atmOffset;
      r = static_cast<double>(g);
      break;
    }
    default: {
      // A temperature to be found is passed as -1 (liquid side) or 0 (vapour
      // side); X carries the negated mode.
      float p = 0.0f, t = -1.0f, x = -2.0f, v = 0.0f, h = 0.0f, e = 0.0f;
      switch (op) {
        case kHslp: p = absolutePressure(s, a); break;
        case kHsvp: p = absolutePressure(s, a); t = 0.0f; break;
        case kHpt: p = absolutePressure(s, a); t = static_cast<float>(b); break;
        default: r = 0.0; return 0;
      }
      F010(st, p, t, v, h, e, x);
      r = static_cast<double>(h);
      break;
    }
  }
  return st.unresolved ? kStatusSteamUnresolved : 0;
}

double interpolate(State& s, int lut) {
  const double m = s.im, x = s.ix;
  const double x1 = s.ix1, x2 = s.ix2, x3 = s.ix3;
  const double y1 = s.iy1, y2 = s.iy2, y3 = s.iy3;
  double r = y2;
  if (m > 1.5) {
    // Parabola A x^2 + B x + C through the three points, by Cramer's rule.
    const double d = x1 * (x3 * x3) + x2 * (x1 * x1) + x3 * (x2 * x2) - x2 * (x3 * x3) -
                     x3 * (x1 * x1) - x1 * (x2 * x2);
    if (std::fabs(d) > kTiny) {
      const double sq[3] = {x1 * x1, x2 * x2, x3 * x3};
      const double xs[3] = {x1, x2, x3};
      const double ys[3] = {y1, y2, y3};
      const double one[3] = {1.0, 1.0, 1.0};
      const double ca = det3(ys, xs, one) / d;
      const double cb = det3(sq, ys, one) / d;
      const double cc = det3(sq, xs, ys) / d;
      if (lut > 0) {
        io::ListRecord rec;
        rec << " A,B,C" << ca << cb << cc;
        s.channels.writeRecord(lut, rec.str());
      }
      r = ca * (x * x) + cb * x + cc;
    }
  } else if (x > x2) {
    if (x2 != x3) r = y3 + (x - x3) * (y2 - y3) / (x2 - x3);
  } else {
    if (x1 != x2) r = y2 + (x - x2) * (y1 - y2) / (x1 - x2);
  }
  return r;
}

bool relationHolds(const Name8& rel, double x, double y) {
  if (rel == kRelations[0]) return x > y;
  if (rel == kRelations[1]) return x >= y;
  if (rel == kRelations[2]) return x == y;
  if (rel == kRelations[3]) return x <= y;
  if (rel == kRelations[4]) return x < y;
  return false;
}

}  // namespace exec

int exec::tableSegment(const Task& t, int j, double x) {
  if (j < 1 || j > t.nf1 || j > kMaxFuncN) return 0;
  const int lo = t.funcFirst[j], hi = t.funcLast[j];
  if (lo < 1 || hi > kMaxFuncD || lo >= hi) return 0;
  for (int k = lo + 1; k <= hi; ++k)
    if (x <= t.funcX[k]) return k;
  return hi;
}

// Piecewise-linear table function j of the current task: the segment is the
// first one whose upper abscissa is at or above x, the end segments
// extrapolate. Functions whose number or point range does not fit the task's
// tables give 0.0; a single-point function gives its only ordinate.
void FANC(State& s, int j, double x, double& r) {
  r = 0.0;
  if (s.kt < 1 || s.kt > kTasks) return;
  const Task& t = s.tasks[s.kt];
  if (j < 1 || j > t.nf1 || j > kMaxFuncN) return;
  const int lo = t.funcFirst[j], hi = t.funcLast[j];
  if (lo < 1 || hi > kMaxFuncD || lo > hi) return;
  if (lo == hi) {
    r = t.funcY[lo];
    return;
  }
  const int i = exec::tableSegment(t, j, x);
  const double x1 = t.funcX[i - 1], y1 = t.funcY[i - 1];
  const double x2 = t.funcX[i], y2 = t.funcY[i];
  if (std::fabs(x2 - x1) > exec::kTiny) r = y1 + (y2 - y1) * (x - x1) / (x2 - x1);
}

}  // namespace tervin
