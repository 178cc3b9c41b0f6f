// The check subcommand: every mistake of a plant, found by a checking compile
// that writes nothing, printed in the compiler form or as JSON.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"

namespace tervin::cli {

namespace {

// Compiles a plant in checking mode, prints its diagnostics and turns the outcome into an exit
// status. The command line fills a CheckOptions, and the subcommand's callback hands it to
// checkPlant. That opens the plant, compiles it, writes either one JSON array or a line per
// diagnostic, and only then weighs the compile status against the error and warning counts.
struct CheckOptions {
  std::string dir = ".";
  std::string format = "text";
  bool strict = false;
  bool quiet = false;
};

const char* severityName(int severity) {
  switch (severity) {
    case TERVIN_ERROR: return "error";
    case TERVIN_WARNING: return "warning";
    default: return "note";
  }
}

// The ordered JSON type keeps the keys in the order written here. Null strings among the wrapped
// fields become empty ones.
nlohmann::ordered_json diagnosticsJson(const tervin_plant* p, const std::string& dir, bool quiet) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  forEachDiagnostic(p, quiet, [&](int, const tervin_diagnostic& d) {
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    nlohmann::ordered_json j = {{"file", displayPath(dir, text(d.file))},
                                {"line", d.line},
                                {"column", d.column},
                                {"end_column", d.end_column},
                                {"severity", severityName(d.severity)},
                                {"code", text(d.code)},
                                {"message", d.message},
                                {"text", text(d.text)}};
    // The hint key is present only when there is a hint, so readers of the JSON must treat it as
    // optional.
    if (!text(d.hint).empty()) j["hint"] = text(d.hint);
    all.push_back(std::move(j));
    return true;
  });
  return all;
}

int checkPlant(const CheckOptions& o) {
  Plant plant = openPlant(o.dir);
  if (!plant) return kExitFailure;
  tervin_plant* p = plant.get();
  const int status = tervin_compile_mode(p, TERVIN_COMPILE_CHECK);
  const std::string detail = tervin_last_error(p);  // later calls clear it
  // Stays true when there is nothing to print in text form, so an empty report counts as written.
  bool written = true;
  if (o.format == "json") {
    // Text in a plant may be any bytes; JSON output replaces what is not UTF-8.
    written = writeOut(diagnosticsJson(p, o.dir, o.quiet)
                           .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "\n");
  } else {
    forEachDiagnostic(p, o.quiet, [&](int i, const tervin_diagnostic&) {
      // The result is both kept for the test after the loop and returned to the iteration.
      written = writeOut(diagnosticLine(p, o.dir, i) + "\n");
      return written;
    });
  }
  // Output that could not be delivered fails the command even when the plant has no errors.
  if (!written || !flushOut()) return kExitFailure;

  const int errors = tervin_error_count(p), warnings = tervin_warning_count(p);
  switch (status) {
    case TERVIN_OK:
    case TERVIN_ERRORS:
    case TERVIN_FATAL:
      break;
    default:
      // The plant could not be checked at all (no source list, a file that
      // could not be read): say why unless a diagnostic already did.
      if (errors == 0) {
        // Uses the detail saved right after the compile, since the calls made in between may have
        // cleared it.
        complain(errorText(detail, status));
        return kExitFailure;
      }
      break;
  }
  // The status is tested as well as the count, so TERVIN_FATAL fails even with zero errors
  // counted.
  if (errors > 0 || (status != TERVIN_OK && status != TERVIN_ERRORS)) return kExitFailure;
  // With 0 errors and 2 warnings the result is kExitOk, or kExitFailure under strict. The count
  // comes from the plant, not from what was printed, so quiet does not hide warnings from strict.
  return o.strict && warnings > 0 ? kExitFailure : kExitOk;
}

}  // namespace

void addCheckCommand(CLI::App& app, int& exitStatus) {
  // The options are bound by reference and the callback runs during parsing, after this function
  // has returned. The callback's copy of the shared pointer keeps them alive; exitStatus is
  // captured by reference and must outlive the parse.
  auto o = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check", "find every error and risky construct of the plant, compiler style");
  check->footer(
      "Compiles every task without stopping at the first error and prints every\n"
      "error and warning as file:line:col: severity: text [code], the file\n"
      "relative to the current directory. Writes no compiled image and never\n"
      "reads or clears the reload flag.\n"
      "\n"
      "Exit status: 0 no errors, 1 errors (or warnings under --strict), or the\n"
      "plant could not be read; 2 wrong usage.");
  check->add_option("DIR", o->dir, "plant directory (default: the current directory)")->type_name("");
  check->add_option("--format", o->format, "text (default) or json, a JSON array of the diagnostics")
      ->type_name("FMT")
      ->check(oneOf({"text", "json"}));
  check->add_flag("--strict", o->strict, "exit 1 on warnings too");
  check->add_flag("-q,--quiet", o->quiet, "print only the errors");
  check->callback([o, &exitStatus] { exitStatus = checkPlant(*o); });
}

}  // namespace tervin::cli
