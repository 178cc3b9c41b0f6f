// Shared parts of the tervin subcommands: plants opened and compiled through
// the instance API, diagnostics in the compiler form, interrupt signals and
// checked writes to standard output.
#include "common.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tervin::cli {

namespace fs = std::filesystem;

// Gives the subcommands one way to open and compile a plant, report its diagnostics, react to
// signals and write results. Messages go to standard error, leaving standard output to the
// command's data. Two pieces of state are shared across the file: the plant that signals interrupt
// together with the signal that arrived, and a flag that stops output after its first failure. A
// command installs the handlers, opens and compiles the plant, writes through writeOut, and calls
// flushOut before it trusts outputOk.
void complain(const std::string& message) {
  std::fprintf(stderr, "tervin: %s\n", message.c_str());
}

// ---- option values -----------------------------------------------------------

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    // After a trailing comma start equals the size of s, which substr allows; it gives the empty
    // last part that the list checks look for.
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::optional<std::vector<int>> parseTaskList(const std::string& text) {
  std::vector<int> tasks;
  for (const std::string& part : splitCommas(text)) {
    const size_t dash = part.find('-');
    const auto lo = wholeNumber<int>(std::string_view(part).substr(0, dash));
    const auto hi = dash == std::string::npos
                        ? lo
                        : wholeNumber<int>(std::string_view(part).substr(dash + 1));
    // wholeNumber accepts a minus sign, so "1--3" reads hi as -3; the test lo > hi refuses it.
    // "-3" fails earlier, because its lower bound is empty.
    if (!lo || !hi || *lo < 1 || *hi > 7 || *lo > *hi) return std::nullopt;
    for (int t = *lo; t <= *hi; ++t) tasks.push_back(t);
  }
  return tasks;
}

// CLI11 takes an empty string from a validator as success and other text as the error message.
// Both ok and what are captured by copy, since the validator is called long after this function
// has returned.
CLI::Validator validator(std::function<bool(const std::string&)> ok, std::string what) {
  return CLI::Validator(
      [ok, what](std::string& value) { return ok(value) ? "" : what + ", not '" + value + "'"; },
      "");
}

CLI::Validator oneOf(std::vector<std::string> words) {
  // The words are joined for the message only: table, csv and json give "must be table or csv or
  // json". The comparison itself is exact, including case.
  std::string list;
  for (const std::string& w : words) list += (list.empty() ? "" : " or ") + w;
  return validator(
      [words](const std::string& value) {
        return std::find(words.begin(), words.end(), value) != words.end();
      },
      "must be " + list);
}

// Only tests the list and discards the result; the command calls parseTaskList again to get the
// numbers, so both accept the same texts.
CLI::Validator taskListCheck() {
  return validator([](const std::string& v) { return parseTaskList(v).has_value(); },
                   "needs task numbers 1..7 such as 1,3-5");
}

CLI::Validator tagListCheck() {
  return validator(
      [](const std::string& v) {
        const auto tags = splitCommas(v);
        return std::none_of(tags.begin(), tags.end(), [](const std::string& t) { return t.empty(); });
      },
      "has an empty tag");
}

bool resolveTags(const tervin_plant* p, const std::vector<std::string>& tags, const std::string& what,
                 std::vector<int>& points) {
  // Points are appended to what the caller passed in, and those found before a failing tag stay
  // there, so the vector is of use only when the result is true.
  for (const std::string& tag : tags) {
    int point = 0;
    if (tervin_find(p, tag.c_str(), &point) != TERVIN_OK) {
      complain(what + "no point has the tag '" + tag + "'");
      return false;
    }
    points.push_back(point);
  }
  return true;
}

// ---- paths and diagnostics ------------------------------------------------

std::string displayPath(const std::string& dir, const std::string& file) {
  // An empty name is returned as it is; joined to dir it would turn into the directory itself.
  if (file.empty()) return file;
  // An absolute file replaces dir in the join. Otherwise dir "plants/a" and file "../x.src" become
  // "plants/x.src".
  const fs::path joined = (fs::path(dir) / fs::path(file)).lexically_normal();
  if (joined.is_relative()) return joined.string();
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return joined.string();
  const fs::path rel = joined.lexically_relative(here);
  // A path below the start directory reads better relative; one elsewhere
  // stays absolute rather than climbing out with "..".
  if (rel.empty() || *rel.begin() == "..") return joined.string();
  return rel.string();
}

std::string diagnosticLine(const tervin_plant* p, const std::string& dir, int i) {
  std::vector<char> buf(512);
  int status = tervin_diagnostic_text(p, i, buf.data(), static_cast<int>(buf.size()));
  // The buffer grows fourfold from 512 bytes while the text is cut short, and stops once it
  // reaches 1 MiB or more (in fact 2 MiB). A text still cut then is shown as far as it fits.
  while (status == TERVIN_TRUNCATED && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 4);
    status = tervin_diagnostic_text(p, i, buf.data(), static_cast<int>(buf.size()));
  }
  std::string line = status == TERVIN_OK || status == TERVIN_TRUNCATED ? buf.data() : "";
  tervin_diagnostic d{};
  if (tervin_diagnostic_get(p, i, &d) != TERVIN_OK || d.file == nullptr || d.file[0] == '\0')
    return line;
  // The text leads with the file as the source list names it; show it as the
  // user would type it from here.
  const std::string named = d.file;
  // The name is replaced only where the line starts with exactly that name and a colon, so a text
  // in another form passes unchanged.
  if (line.compare(0, named.size() + 1, named + ":") == 0)
    line.replace(0, named.size(), displayPath(dir, named));
  return line;
}

void forEachDiagnostic(const tervin_plant* p, bool quiet,
                       const std::function<bool(int, const tervin_diagnostic&)>& f) {
  const int n = tervin_diagnostic_count(p);
  for (int i = 0; i < n; ++i) {
    tervin_diagnostic d{};
    // A record that cannot be read is skipped rather than ending the walk. i stays the index in
    // the full list, even with quiet, so f can pass it to diagnosticLine.
    if (tervin_diagnostic_get(p, i, &d) != TERVIN_OK) continue;
    if (quiet && d.severity != TERVIN_ERROR) continue;
    if (!f(i, d)) return;
  }
}

void printDiagnostics(const tervin_plant* p, const std::string& dir, bool quiet) {
  forEachDiagnostic(p, quiet, [&](int i, const tervin_diagnostic&) {
    std::fprintf(stderr, "%s\n", diagnosticLine(p, dir, i).c_str());
    return true;
  });
  std::fflush(stderr);
}

std::string errorText(const std::string& detail, int status) {
  return detail.empty() ? tervin_status_text(status) : detail;
}

// ---- opening and compiling -------------------------------------------------

Plant openPlant(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    complain("cannot open the plant directory '" + dir + "': " +
             (ec ? ec.message() : fs::exists(dir) ? "not a directory" : "no such directory"));
    return nullptr;
  }
  tervin_plant* raw = nullptr;
  const int status = tervin_open(dir.c_str(), &raw);
  // Plant takes ownership at once, so each return below closes the handle, also when tervin_open
  // reports a failure but has set it.
  Plant plant(raw);
  if (status != TERVIN_OK || !plant) {
    complain("cannot open the plant directory '" + dir + "': " + tervin_status_text(status));
    return nullptr;
  }
  // Standard output carries only the command's own table, CSV or JSON.
  tervin_set_console(plant.get(), STDERR_FILENO);
  // From here on signals reach this plant; one that arrived earlier is passed on inside the call.
  setInterruptedPlant(plant.get());
  return plant;
}

Compiled openAndCompile(Plant& plant, const std::string& dir, int mode, bool quiet) {
  Compiled c;
  // A plant that is already open is kept, so a command can compile the same one again. A new one
  // is stored in the caller's variable and stays open even when the compile fails.
  if (!plant) plant = openPlant(dir);
  if (!plant) {
    c.exit = kExitFailure;
    c.status = TERVIN_IO_ERROR;
    return c;
  }
  c.status = tervin_compile_mode(plant.get(), mode);
  // Copied before printDiagnostics, whose calls into the plant would clear the last error.
  c.detail = tervin_last_error(plant.get());
  printDiagnostics(plant.get(), dir, quiet);
  switch (c.status) {
    case TERVIN_OK:
    case TERVIN_IMAGE_WRITTEN:
    case TERVIN_RELOAD_PENDING:
      return c;
    case TERVIN_ERRORS:
    case TERVIN_FATAL:
      // The diagnostics name every error; a count closes the report.
      if (const int n = tervin_error_count(plant.get()); n > 0)
        complain("the plant has " + std::to_string(n) + (n == 1 ? " error" : " errors"));
      else
        complain(errorText(c.detail, c.status));
      break;
    // Remaining statuses are failures without an error count, so the last-error text, or else the
    // status text, is the reason shown.
    default:
      complain(errorText(c.detail, c.status));
      break;
  }
  c.exit = kExitFailure;
  return c;
}

// ---- interrupts ------------------------------------------------------------

namespace {

std::atomic<tervin_plant*> interruptedPlant{nullptr};
volatile std::sig_atomic_t arrivedSignal = 0;

extern "C" void onInterruptSignal(int sig) {
  // _exit is used because exit would run handlers and flush streams that the signal may have
  // caught halfway. SIGINT (2) gives status 130, SIGTERM (15) gives 143.
  if (arrivedSignal != 0) _exit(128 + sig);  // a second signal: stop at once
  arrivedSignal = sig;
  if (tervin_plant* p = interruptedPlant.load()) tervin_interrupt(p, 1);
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onInterruptSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocking call such as a sleep or read returns with EINTR, so a waiting
  // command gets the chance to check interruptSignal.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void setInterruptedPlant(tervin_plant* p) {
  // The pointer is stored before the signal is checked. A signal before the store is caught by the
  // check and one after it by the handler; the reverse order would leave a gap between the two.
  interruptedPlant.store(p);
  if (p != nullptr && arrivedSignal != 0) tervin_interrupt(p, 1);
}

void closePlant(tervin_plant* p) {
  tervin_plant* expected = p;
  // Clears the pointer only if it still names p, so closing one plant does not cut another off
  // from signals. It must come before tervin_close, or a later signal would use a closed plant.
  interruptedPlant.compare_exchange_strong(expected, nullptr);
  tervin_close(p);
}

int interruptSignal() { return arrivedSignal; }

// Meaningful only once interruptSignal is nonzero; without a signal it returns 128.
int interruptedExit() { return 128 + arrivedSignal; }

// ---- standard output -------------------------------------------------------

namespace {

bool outputFailed = false;

// Reports only the first failure and always returns false, so callers can return its result
// directly. An err of 0 is shown as EIO, since strerror(0) would describe a success.
bool outputError(int err) {
  if (!outputFailed)
    complain(std::string("cannot write to standard output: ") + std::strerror(err ? err : EIO));
  outputFailed = true;
  return false;
}

}  // namespace

bool writeOut(std::string_view text) {
  if (outputFailed) return false;
  // errno is cleared so that a failure which does not set it is not explained by an old, unrelated
  // error.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout))
    return outputError(errno);
  return true;
}

bool flushOut() {
  if (outputFailed) return false;
  errno = 0;
  // fwrite may only fill the buffer, so a full disk or closed pipe can first show here. A command
  // must flush before it reports success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return outputError(errno);
  return true;
}

bool outputOk() { return !outputFailed; }

std::optional<Setting> parseSetting(const std::string& text) {
  const size_t eq = text.find('=');
  // The first equals sign ends the tag, and an empty tag is refused. "MS-PRES=12.5:3" gives tag
  // MS-PRES, value 12.5 and quality 3; without a colon the quality stays 0.
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  Setting s;
  s.tag = text.substr(0, eq);
  std::string_view rest = std::string_view(text).substr(eq + 1);
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    // Reading as int16_t makes the range check part of the parse: 32767 is accepted, 32768 is not.
    const auto q = wholeNumber<int16_t>(rest.substr(colon + 1));
    if (!q) return std::nullopt;
    s.quality = *q;
    rest = rest.substr(0, colon);
  }
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), s.value);
  // from_chars must use up the whole text. It also reads "inf" and "nan", hence the isfinite test.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() ||
      !std::isfinite(s.value))
    return std::nullopt;
  return s;
}

bool applySettings(tervin_plant* p, const std::vector<Setting>& sets) {
  for (const Setting& s : sets) {
    int point = 0;
    if (tervin_find(p, s.tag.c_str(), &point) != TERVIN_OK) {
      complain("--set: no point has the tag '" + s.tag + "'");
      return false;
    }
    // Requests take effect one by one; those before a failing one stay set.
    const int status = tervin_set(p, point, s.value, s.quality);
    if (status != TERVIN_OK) {
      complain("--set " + s.tag + ": " + errorText(tervin_last_error(p), status));
      return false;
    }
  }
  return true;
}

std::string callerPath(const std::string& path) {
  std::error_code ec;
  // absolute does not need the file to exist, so this also serves files yet to be written. If the
  // current directory cannot be read, the path is returned unchanged.
  const auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

}  // namespace tervin::cli
