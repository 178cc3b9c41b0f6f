// Measurement uncertainty of a plant's results after ASME PTC 19.1: the
// instrument table of the plant directory's uncertainty.csv, and the
// propagation of each instrument's systematic and random standard
// uncertainty through the sensitivities of the plant's own tasks.
//
// For a result R and inputs X_i with sensitivities theta_i = dR/dX_i:
//   b_R = sqrt(sum (theta_i b_i)^2)        systematic standard uncertainty
//   s_R = sqrt(sum (theta_i s_i)^2)        random standard uncertainty
//   u_R = sqrt(b_R^2 + s_R^2)              combined standard uncertainty
//   U_R = 2 u_R                            expanded uncertainty (k = 2, ~95 %)
//   contribution_i = 100 theta_i^2 (b_i^2 + s_i^2) / u_R^2   (sums to 100 %)
// Inputs are taken as independent (no correlated systematic errors).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "analysis/sensitivity.h"
#include "diag/diagnostics.h"
#include "state/state.h"

namespace tervin::analysis {

// The name of the file in the plant directory.
inline constexpr const char* kUncertaintyFile = "uncertainty.csv";

// One line of uncertainty.csv: a point's standard uncertainties, each in the
// point's own unit or in percent of its reading.
struct Instrument {
  int point = 0;
  std::string tag;
  double systematic = 0.0;
  bool systematicPercent = false;
  double random = 0.0;
  bool randomPercent = false;
  std::string note;  // how the figures were found (distribution, certificate), free text
  int line = 0;      // where it was given; 0 when set through the API
  // The absolute standard uncertainties at reading x.
  double systematicAt(double x) const { return systematicPercent ? std::fabs(x) * systematic / 100.0 : systematic; }
  double randomAt(double x) const { return randomPercent ? std::fabs(x) * random / 100.0 : random; }
};

// Reads the instruments of text (the contents of the file shown as `file`)
// for the points of s: every problem is reported to out at its line and
// column; returns the number of errors. The instruments are appended to
// `into` only when there is none.
int readInstruments(const State& s, std::string_view text, const std::string& file,
                    std::vector<Instrument>& into, DiagnosticSink& out);

// The uncertainty of one output.
struct OutputUncertainty {
  double value = 0.0;
  int16_t quality = 0;
  double systematic = 0.0, random = 0.0, combined = 0.0, expanded = 0.0;
  int crossings = 0;                  // inputs whose step crossed a branch that moves this output
  std::vector<double> contribution;   // per instrument, percent of u_R^2
};

// Propagates: table from Analyzer::run over the instruments' points (in
// their order) to output o.
void propagate(const SensitivityTable& table, const std::vector<Instrument>& instruments, int o,
               OutputUncertainty& out);

// Expanded uncertainty's coverage factor.
inline constexpr double kCoverage = 2.0;

}  // namespace tervin::analysis
