// The replay subcommand: recalculating a history of scans through the plant.
#include "replay.h"

#include "common.h"

namespace tervin::cli {

void addReplayCommand(CLI::App& app, int& exitStatus) {
  CLI::App* replay = app.add_subcommand("replay", "recalculate a history of scans (not available)");
  replay->callback([&exitStatus] {
    complain("replay is not available in this build");
    exitStatus = kExitFailure;
  });
}

}  // namespace tervin::cli
