// Command-line parsing of the tervin host: commands, options and their values.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "cli.h"

namespace tervin::cli {

namespace {

// Turns the host's argument vector into a Parsed value: filled options, a request for the usage
// text, or one error message. parseArguments drives the work and hands option values to small
// parsers that return nullopt for text they do not accept; the first refusal ends parsing. Only
// printUsage writes anything, so the caller decides where messages go and how to exit. The usage
// text repeats defaults kept in Options (cycles 1, tasks 1-7, interval 1), so both must change
// together.
constexpr std::string_view kUsage =
    "Usage: tervin run [DIR] [OPTIONS]\n"
    "       tervin compile [DIR]\n"
    "\n"
    "Compiles the formula sources of a plant directory and calculates its\n"
    "tasks. DIR (default: the current directory) holds EXFORM.DAT, which names\n"
    "the source list.\n"
    "\n"
    "Commands:\n"
    "  run [DIR]        compile the plant, calculate the tasks and print the\n"
    "                   named points and every point a formula writes\n"
    "  compile [DIR]    compile the plant and write its compiled image file\n"
    "                   (slots 169 and 170 of the source list), for a\n"
    "                   'tervin run --follow' in another terminal to pick up\n"
    "\n"
    "Options of run:\n"
    "  --cycles N       calculate the tasks N times (default 1; with --follow\n"
    "                   stop after N cycles instead of running until Ctrl-C)\n"
    "  --tasks LIST     tasks to calculate, in order, e.g. 1,3-5 (default 1-7)\n"
    "  --show TAGS      print only these points, e.g. MS-PRES,MS-TEMP\n"
    "  --format FMT     table (default), csv or json\n"
    "  --load FILE      load a value snapshot after compiling\n"
    "  --dump FILE      write a value snapshot after the last cycle\n"
    "  --follow         keep calculating, printing the points every cycle and\n"
    "                   reloading the tables when a new compiled image appears\n"
    "  --interval S     seconds between cycles with --follow (default 1)\n"
    "  -h, --help       show this help and exit\n"
    "\n"
    "Exit status: 0 success, 1 the plant could not be compiled or calculated,\n"
    "2 wrong usage.\n";

std::optional<Format> parseFormat(std::string_view s) {
  if (s == "table") return Format::Table;
  if (s == "csv") return Format::Csv;
  if (s == "json") return Format::Json;
  return std::nullopt;
}

// Every comma ends a part, even an empty one: "a,,b" gives three parts and "a," ends with an empty
// part. Callers rely on seeing these empty parts to refuse the list.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Starts from a fresh Parsed, so options filled in before the error are dropped and the caller
// sees only defaults beside the message.
Parsed fail(std::string message) {
  Parsed p;
  p.kind = Parsed::Kind::Error;
  p.error = std::move(message);
  return p;
}

}  // namespace

void printUsage(std::FILE* out) { std::fwrite(kUsage.data(), 1, kUsage.size(), out); }

std::optional<int> parseCount(const std::string& text) {
  // Nine digits at most keep the sum within a 32-bit int: the largest result is 999999999, below
  // 2147483647. Signs, blanks and points fail the digit test below.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would otherwise refuse good input.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must reach the end of the text: "5s"
  // is refused. It also reads "inf" and "nan", which the isfinite test turns away.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0 ||
      v > 86400.0)
    return std::nullopt;
  return v;
}

std::optional<std::vector<int>> parseTaskList(const std::string& text) {
  std::vector<int> tasks;
  for (const std::string& part : splitCommas(text)) {
    const size_t dash = part.find('-');
    // Without a dash substr takes the whole part and hi equals lo, so "1,3-5" gives 1, 3, 4, 5. A
    // leading dash leaves an empty lower bound, which parseCount refuses.
    const auto lo = parseCount(part.substr(0, dash));
    const auto hi = dash == std::string::npos ? lo : parseCount(part.substr(dash + 1));
    // Checking lo from below and hi from above is enough, since lo <= hi bounds the other two
    // sides. Order and repeats are kept: "3,1,3" calculates task 3 twice.
    if (!lo || !hi || *lo < 1 || *hi > 7 || *lo > *hi) return std::nullopt;
    for (int t = *lo; t <= *hi; ++t) tasks.push_back(t);
  }
  return tasks;
}

Parsed parseArguments(int argc, const char* const* argv) {
  Parsed p;
  Options& o = p.options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help is looked for before anything else, so it wins over a missing command or a wrong option,
  // and even over a place where a value is expected.
  for (auto a : args) {
    if (a == "-h" || a == "--help") {
      p.kind = Parsed::Kind::Help;
      return p;
    }
  }
  if (args.empty()) return fail("missing command (run or compile)");
  o.command = std::string(args[0]);
  if (o.command != "run" && o.command != "compile")
    return fail("unknown command '" + o.command + "' (expected run or compile)");

  bool dirGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // An empty argument and a lone "-" count as the directory; other words with a leading dash are
    // options. The directory may stand before, between or after them.
    if (a.empty() || a[0] != '-' || a == "-") {
      if (dirGiven) return fail("more than one directory given: '" + std::string(a) + "'");
      o.dir = std::string(a);
      dirGiven = true;
      continue;
    }
    // Options of the form --name VALUE or --name=VALUE.
    std::string name(a), value;
    bool hasValue = false;
    // Only the first equals sign separates, so --dump=a=b names the file "a=b". hasValue keeps
    // "--load=" (an empty value) apart from "--load" (value in the next argument).
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const bool isFlag = name == "--follow";
    constexpr std::array<std::string_view, 7> kValued = {"--cycles", "--tasks", "--show",
                                                          "--format", "--interval", "--load",
                                                          "--dump"};
    bool valued = false;
    for (auto v : kValued) valued = valued || name == v;
    // Unknown names are refused before the compile check, so a misspelt option is reported as
    // unknown under either command.
    if (!isFlag && !valued) return fail("unknown option '" + std::string(a) + "'");
    if (o.command == "compile") return fail("option '" + name + "' is not used by compile");
    if (isFlag) {
      if (hasValue) return fail("option --follow takes no value");
      o.follow = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
      // Moves i past the value so that the loop does not read it again as a directory or an
      // option. The word is taken as it is, even with a leading dash.
      value = std::string(args[++i]);
    }
    if (name == "--cycles") {
      const auto n = parseCount(value);
      if (!n) return fail("--cycles needs a whole number of 0 or more, not '" + value + "'");
      o.cycles = *n;
      // Tells --cycles 1 from the default of 1, which cycles alone cannot show; the difference
      // matters with --follow, which runs on when no count was given.
      o.cyclesGiven = true;
    } else if (name == "--tasks") {
      const auto t = parseTaskList(value);
      if (!t) return fail("--tasks needs task numbers 1..7 such as 1,3-5, not '" + value + "'");
      o.tasks = *t;
    } else if (name == "--show") {
      // A repeated --show replaces the earlier list instead of adding to it, as the other options
      // do with their values.
      o.show.clear();
      for (auto& tag : splitCommas(value)) {
        if (tag.empty()) return fail("--show has an empty tag in '" + value + "'");
        o.show.push_back(tag);
      }
    } else if (name == "--format") {
      const auto f = parseFormat(value);
      if (!f) return fail("--format must be table, csv or json, not '" + value + "'");
      o.format = *f;
    } else if (name == "--interval") {
      const auto s = parseSeconds(value);
      if (!s) return fail("--interval needs seconds (0 to 86400), not '" + value + "'");
      o.interval = *s;
    } else if (name == "--load") {
      if (value.empty()) return fail("--load needs a file name");
      o.load = value;
    } else if (name == "--dump") {
      if (value.empty()) return fail("--dump needs a file name");
      o.dump = value;
    }
  }
  // kind starts as Error, so options count as usable only after every argument has been accepted.
  p.kind = Parsed::Kind::Run;
  return p;
}

}  // namespace tervin::cli
