// tervin: the command for plant engineers, on the instance API of the library.
//
//   tervin run [DIR] [OPTIONS]       compile in memory, calculate, print points
//   tervin compile [DIR]             compile and hand the image to a follower
//   tervin check [DIR]               every mistake of the plant, compiler style
//   tervin replay DIR --input FILE   recalculate a history of scans
//
// Exit status: 0 success, 1 the plant could not be compiled, calculated or
// written out, 2 wrong usage, 128 + the signal when interrupted.
#include <cstdio>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "common.h"
#include "replay.h"

namespace tervin::cli {

namespace {

constexpr const char* kCommands = "run, compile, check or replay";

// The usage line of the whole command lists its subcommands.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() != nullptr) return CLI::Formatter::make_usage(app, std::move(name));
    return "Usage: tervin run [DIR] [OPTIONS]\n"
           "       tervin compile [DIR] [--quiet]\n"
           "       tervin check [DIR] [--format text|json] [--strict] [--quiet]\n"
           "       tervin replay DIR --input FILE [OPTIONS]\n"
           "       tervin --version\n";
  }
};

// The extra arguments of the subcommand that was given, or of the command.
std::string firstExtra(const CLI::App& app, const CLI::App*& where) {
  where = &app;
  for (const CLI::App* sub : app.get_subcommands()) {
    if (!sub->remaining().empty()) {
      where = sub;
      return sub->remaining().front();
    }
  }
  const auto rest = app.remaining();
  return rest.empty() ? "" : rest.front();
}

// An option name another subcommand knows, or "".
bool knownElsewhere(const CLI::App& app, const std::string& option) {
  const std::string name = option.substr(0, option.find('='));
  for (const CLI::App* sub : app.get_subcommands({})) {
    for (const CLI::Option* opt : sub->get_options({})) {
      for (const std::string& lname : opt->get_lnames())
        if ("--" + lname == name) return true;
    }
  }
  return false;
}

// One line naming what was wrong with the command line.
std::string usageMessage(const CLI::App& app, const CLI::ParseError& e) {
  const std::string kind = e.get_name();
  if (kind == "RequiredError" && app.get_subcommands().empty())
    return std::string("missing command (") + kCommands + ")";
  if (kind == "ExtrasError") {
    const CLI::App* where = nullptr;
    const std::string extra = firstExtra(app, where);
    if (where == &app && app.get_subcommands().empty())
      return "unknown command '" + extra + "' (expected " + kCommands + ")";
    if (!extra.empty() && extra[0] == '-' && extra != "-") {
      const std::string name = extra.substr(0, extra.find('='));
      if (knownElsewhere(app, extra))
        return "option '" + name + "' is not used by " + where->get_name();
      return "unknown option '" + extra + "'";
    }
    return "more than one directory given: '" + extra + "'";
  }
  if (kind == "ArgumentMismatch") {
    std::string what = e.what();
    const size_t colon = what.find(':');
    return "option " + (colon == std::string::npos ? what : what.substr(0, colon)) +
           " needs a value";
  }
  return e.what();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Compiles the formula sources of a plant directory and calculates its tasks.\n"
               "DIR (default: the current directory) holds EXFORM.DAT, which names the\n"
               "source list.",
               "tervin");
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("--version", std::string(tervin_version()), "print the library version and exit");
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success, 1 the plant could not be compiled, calculated or\n"
      "written out, 2 wrong usage, 130 or 143 when interrupted (SIGINT, SIGTERM).\n"
      "Run 'tervin COMMAND --help' for the options of a command.");

  int exitStatus = kExitOk;
  addRunCommand(app, exitStatus);
  addCompileCommand(app, exitStatus);
  addCheckCommand(app, exitStatus);
  addReplayCommand(app, exitStatus);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 && flushOut() ? kExitOk : kExitFailure;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 && flushOut() ? kExitOk : kExitFailure;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 && flushOut() ? kExitOk : kExitFailure;
  } catch (const CLI::ParseError& e) {
    complain(usageMessage(app, e));
    std::fprintf(stderr, "Try 'tervin --help' for more information.\n");
    return kExitUsage;
  }
  if (!flushOut()) return kExitFailure;
  return exitStatus;
}

}  // namespace tervin::cli

int main(int argc, char** argv) { return tervin::cli::main(argc, argv); }
