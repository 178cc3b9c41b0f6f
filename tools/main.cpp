// tervin: the command for plant engineers, on the instance API of the library.
//
//   tervin run [DIR] [OPTIONS]       compile in memory, calculate, print points
//   tervin compile [DIR]             compile and hand the image to a follower
//   tervin check [DIR]               every mistake of the plant, compiler style
//   tervin replay DIR --input FILE   recalculate a history of scans
//   tervin uncertainty [DIR]         uncertainty of results from the instruments
//   tervin serve [DIR]               calculate as a service: HTTP, web view, MQTT
//                                    (the program tervin-serve, built from this
//                                    file with TERVIN_SERVE_ONLY)
//
// Exit status: 0 success, 1 the plant could not be compiled, calculated or
// written out, 2 wrong usage, 128 + the signal when interrupted.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "common.h"
#include "replay.h"

namespace tervin::cli {

namespace {

constexpr const char* kCommands = "run, compile, check, replay, uncertainty or serve";

// Help opens with the usage lines (those of the whole command list its
// subcommands), then the description.
class Formatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App*) const override { return ""; }
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const std::string usage =
        app->get_parent() != nullptr
            ? CLI::Formatter::make_usage(app, std::move(name))
            : "Usage: tervin run [DIR] [OPTIONS]\n"
              "       tervin compile [DIR] [--quiet]\n"
              "       tervin check [DIR] [--format text|json] [--strict] [--quiet]\n"
              "       tervin replay DIR --input FILE [OPTIONS]\n"
              "       tervin uncertainty [DIR] [--outputs TAGS] [OPTIONS]\n"
              "       tervin serve [DIR] [OPTIONS]\n"
              "       tervin --version\n";
    return usage + "\n" + app->get_description() + "\n";
  }
};

// The subcommand named name, or the command itself.
const CLI::App* appNamed(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == name) return sub;
  return &app;
}

// Whether another subcommand knows the option (--name or --name=value).
bool knownElsewhere(const CLI::App& app, const std::string& name) {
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
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && app.get_subcommands().empty()) {
    const auto rest = app.remaining();
    if (rest.empty()) return std::string("missing command (") + kCommands + ")";
    return "unknown command '" + rest.front() + "' (expected " + kCommands + ")";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The error carries the name of the (sub)command that had the extras.
    const CLI::App* where = appNamed(app, e.get_name());
    const auto rest = where->remaining();
    const std::string extra = rest.empty() ? "" : rest.front();
    if (where == &app) return "unknown command '" + extra + "' (expected " + kCommands + ")";
    if (extra.size() > 1 && extra[0] == '-') {
      const std::string name = extra.substr(0, extra.find('='));
      if (knownElsewhere(app, name))
        return "option '" + name + "' is not used by " + where->get_name();
      return "unknown option '" + extra + "'";
    }
    return "more than one directory given: '" + extra + "'";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const std::string what = e.what();
    const size_t colon = what.find(':');
    return "option " + (colon == std::string::npos ? what : what.substr(0, colon)) +
           " needs a value";
  }
  return e.what();
}

}  // namespace

#ifndef TERVIN_SERVE_ONLY
// serve lives in a program of its own, tervin-serve, so that the other
// commands load none of its libraries (TLS, compression, MQTT, protobuf).
// `tervin serve ARGS` runs it in this process's place: same process, same
// signals, same exit status.
#ifndef TERVIN_SERVE_MISSING
#define TERVIN_SERVE_MISSING "its libraries (this build was configured with TERVIN_SERVE=OFF)"
#endif
void addServeForward(CLI::App& app, int& exitStatus) {
  CLI::App* serve = app.add_subcommand("serve", "calculate the plant as a service: web view, HTTP API, MQTT");
  serve->set_help_flag();
  serve->prefix_command();
  serve->allow_extras();
  serve->callback([serve, &exitStatus] {
#ifdef TERVIN_HAVE_SERVE
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::path(".") : self.parent_path();
    std::filesystem::path program = dir / "tervin-serve";
    if (::access(program.c_str(), X_OK) != 0) program = (dir / TERVIN_SERVE_FROM_BIN).lexically_normal();
    std::vector<std::string> args = {program.string(), "serve"};
    for (const std::string& a : serve->remaining()) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!flushOut()) {
      exitStatus = kExitFailure;
      return;
    }
    ::execv(program.c_str(), argv.data());
    complain("cannot run " + program.string() + ": " + std::strerror(errno));
#else
    complain(std::string("this tervin was built without serve; it needs ") + TERVIN_SERVE_MISSING);
#endif
    exitStatus = kExitFailure;
  });
}
#endif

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
#ifdef TERVIN_SERVE_ONLY
  addServeCommand(app, exitStatus);
#else
  addRunCommand(app, exitStatus);
  addCompileCommand(app, exitStatus);
  addCheckCommand(app, exitStatus);
  addReplayCommand(app, exitStatus);
  addUncertaintyCommand(app, exitStatus);
  addServeForward(app, exitStatus);
#endif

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
