// Plants written to a temporary directory and checked there; the
// diagnostics come back in their text form.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "check/check.h"
#include "support/test_support.h"

namespace tervin::test {

// Files of a plant by name; EXFORM.DAT is added (naming "plant.lst") unless
// the plant gives its own.
using PlantFiles = std::map<std::string, std::string>;

struct CheckResult {
  int errors = 0;
  std::vector<Diagnostic> items;
  std::vector<std::string> lines;  // formatDiagnostic of each
};

// Writes the plant into a fresh directory, enters it and runs checkPlant.
CheckResult checkFiles(const PlantFiles& files);
// The same with compileRecorded (an ordinary compile with a sink).
CheckResult compileFiles(const PlantFiles& files);

// A plant with one task: the source list names the given control file
// text (none when empty), name file, value file and task 1 source.
PlantFiles onePlant(const std::string& task1, const std::string& names = "",
                    const std::string& values = "", const std::string& control = "");

// Copies examples/plant into a fresh directory and checks it there.
CheckResult checkExample();

}  // namespace tervin::test
