// The subcommands of tervin besides replay: each registers itself on the
// application and leaves its exit status in exitStatus when it has run.
#pragma once

#include <CLI/CLI.hpp>

namespace tervin::cli {

void addRunCommand(CLI::App& app, int& exitStatus);
void addCompileCommand(CLI::App& app, int& exitStatus);
void addCheckCommand(CLI::App& app, int& exitStatus);
void addUncertaintyCommand(CLI::App& app, int& exitStatus);
// serve, in the program tervin-serve only (tools/serve/serve.cpp).
void addServeCommand(CLI::App& app, int& exitStatus);

}  // namespace tervin::cli
