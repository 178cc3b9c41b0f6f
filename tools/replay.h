// The replay subcommand of tervin: recalculates a history of scans through the
// plant's formulas.
#pragma once

#include <CLI/CLI.hpp>

namespace tervin::cli {

// Registers `replay` on app; its callback leaves the command's exit status in
// exitStatus.
void addReplayCommand(CLI::App& app, int& exitStatus);

}  // namespace tervin::cli
