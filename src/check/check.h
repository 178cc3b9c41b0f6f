// The checker: compiles a plant with every message recorded as a diagnostic
// at its file, line and column, and adds warnings for what the system
// accepts silently although it is almost always a mistake (jumps to labels
// that do not exist, tables that do not ascend, tags given twice, symbols
// read before they are written, ...). The same records serve `tervin check`,
// the instance API and the Python package.
#pragma once

#include "control/compile.h"
#include "diag/diagnostics.h"
#include "state/state.h"

namespace tervin {

// Compiles every task of the plant on s as `tervin check` does and reports
// every diagnostic to out, in the order found: the compile's errors and the
// warnings of its readers, then the warnings over the compiled tables.
// - Files are read exactly as COMPILE reads them (EXFORM.DAT in the channels'
//   base directory); nothing is written: no listing, no comment trace, no
//   compiled image, no reload flag.
// - A fatal message never ends the compile, so every error of every task
//   that can be reached is reported.
// - The tables of s hold the checked compile.
// - A source list that cannot be set up is reported as an error; nothing
//   else can be checked then.
// Returns the number of errors reported (warnings not counted); *setUp,
// when given, whether the source list could be set up.
int checkPlant(State& s, DiagnosticSink& out, int sourceUnit = 21, bool* setUp = nullptr);

// The ordinary compile (COMPILE with options; their sink and tracker are
// this call's) with its diagnostics recorded to out: errors and reader
// warnings as they arise, then, when the compile got through every task (it
// returned, or it ended by writing the compiled image), the warnings over
// the tables. A ProgramStop of the compile is rethrown after the
// diagnostics are reported.
void compileRecorded(State& s, DiagnosticSink& out, int sourceUnit = 21, const CompileOptions& options = {});

}  // namespace tervin
