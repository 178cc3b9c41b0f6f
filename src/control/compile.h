// The compile driver: source list, start-up, value files, then tasks 1..7
// statement by statement, table listing and compiled image per task.
#pragma once

#include "state/state.h"

namespace tervin {

// How one compile runs. The defaults are the compile of the exports.
struct CompileOptions {
  // Hand the tables over to the calculating process: write the compiled
  // image and raise the reload flag when the source list names them (slots
  // 169, 170). false: the tables stay in memory.
  bool handover = true;
  // The checker's compile: no handover, no listing and no comment trace
  // written, and no fatal message ends it, so every error is found.
  bool check = false;
  // Receives a record of every message with its source position; null
  // records nothing and allocates nothing.
  DiagnosticSink* diagnostics = nullptr;
  // Where the positions are kept; null: the compile keeps its own while a
  // sink is given.
  SourceTracker* source = nullptr;
};

// May raise ProgramStop (source list unusable, fatal message, image written).
void COMPILE(State& s, int sourceUnit, const CompileOptions& options = {});

}  // namespace tervin
