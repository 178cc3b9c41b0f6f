// The text form of a diagnostic record, shared by every face that prints one.
#include "diag/diagnostics.h"

namespace tervin {

const char* severityName(Severity s) {
  switch (s) {
    case Severity::Note: return "note";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
  }
  return "error";
}

std::string formatDiagnostic(const Diagnostic& d) {
  std::string out = d.file.empty() ? std::string("tervin") : d.file;
  if (d.line > 0) {
    out += ':' + std::to_string(d.line);
    if (d.column > 0) out += ':' + std::to_string(d.column);
  }
  out += ": ";
  out += severityName(d.severity);
  out += ": ";
  out += d.text;
  if (!d.hint.empty()) out += "; " + d.hint;
  if (!d.code.empty()) out += " [" + d.code + "]";
  return out;
}

}  // namespace tervin
