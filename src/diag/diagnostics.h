// Diagnostics of a compile: one record per message raised while compiling a
// plant, and per warning of the checker, with the source position it points
// at. The compile records into State::diagnostics when a sink is attached;
// with none attached (the faithful face) nothing is recorded or allocated.
//
// The same records serve `tervin check`, the instance API and the Python
// package; their one text form is the compiler form
//   file:line:col: error: text [code]
#pragma once

#include <string>
#include <vector>

namespace tervin {

enum class Severity { Note = 0, Warning = 1, Error = 2 };

struct Diagnostic {
  std::string file;       // the path as the source list names it ("" for none)
  int slot = 0;           // slot of the file (0: none, or EXFORM.DAT)
  int line = 0;           // 1-based; 0 when the diagnostic has no line
  int column = 0;         // 1-based column of the offending token; 0 unknown
  int endColumn = 0;      // 1-based column just past the token; 0 unknown
  Severity severity = Severity::Error;
  std::string code;       // stable kebab-case code, e.g. "undefined-name"
  int message = 0;        // the system's message number; 0 for a checker warning
  std::string text;       // the message's own text, never the control file's
  std::string hint;       // fix-it suggestion ("did you mean 'FWP'?"), may be empty
  std::string statement;  // the assembled statement text, may be empty
  int task = 0;           // task being compiled (0: start-up)
};

// Where a compile sends its diagnostics.
struct DiagnosticSink {
  virtual ~DiagnosticSink() = default;
  virtual void report(Diagnostic d) = 0;
};

// A sink that keeps every record in order.
struct DiagnosticList final : DiagnosticSink {
  std::vector<Diagnostic> items;
  void report(Diagnostic d) override { items.push_back(std::move(d)); }
  int errors() const {
    int n = 0;
    for (const auto& d : items) n += d.severity == Severity::Error;
    return n;
  }
};

const char* severityName(Severity s);  // "note", "warning", "error"

// The one text form: "file:line:col: severity: text [code]" (with the hint
// after the text as "; hint"); the parts that are unknown are left out, as a
// compiler does ("file: error: ...").
std::string formatDiagnostic(const Diagnostic& d);

}  // namespace tervin
