// Shared pieces of the fuzz targets.
#include "harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "control/calculate.h"
#include "control/compile.h"
#include "executor/xqt.h"
#include "platform/stop.h"
#include "state/reset.h"

namespace fs = std::filesystem;

namespace {

// Flags of libFuzzer whose value is a path (or a path prefix).
constexpr std::string_view kPathFlags[] = {
    "-artifact_prefix=", "-exact_artifact_path=", "-dict=",         "-features_dir=",
    "-merge_control_file=", "-stop_file=",        "-mutation_graph_file=", "-data_flow_trace=",
};

std::string absolute(const std::string& cwd, std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  return cwd + "/" + std::string(path);
}

// A comma-separated list of paths, or @file naming one.
std::string absoluteList(const std::string& cwd, std::string_view list) {
  if (!list.empty() && list.front() == '@') return "@" + absolute(cwd, list.substr(1));
  std::string out;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (!out.empty()) out += ',';
    out += absolute(cwd, list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string scratchDir;  // empty until entered

void removeScratch() {
  if (scratchDir.empty()) return;
  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(scratchDir, ec);
}

// Scratch directories are named tervin-fuzz-<pid>-XXXXXX; those of processes
// that no longer exist are left over from crashes (a crash ends the process
// without running exit handlers).
void removeLeftovers(const fs::path& base) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "tervin-fuzz-";
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), &end, 10);
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

fs::path scratchBase() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

}  // namespace

// Relative paths on the command line are resolved against the directory the
// fuzzer was started in, before any target changes the working directory.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  if (ec) return 0;
  static std::vector<std::string> args;
  static std::vector<char*> ptrs;
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string_view a = (*argv)[i];
    std::string out(a);
    if (i > 0 && !a.empty() && a.front() != '-') {
      out = absolute(cwd, a);  // a corpus directory or an input file
    } else if (a.rfind("-seed_inputs=", 0) == 0) {
      out = "-seed_inputs=" + absoluteList(cwd, a.substr(std::strlen("-seed_inputs=")));
    } else {
      for (std::string_view flag : kPathFlags) {
        if (a.rfind(flag, 0) == 0) {
          out = std::string(flag) + absolute(cwd, a.substr(flag.size()));
          if (flag == "-artifact_prefix=") artifactPrefix = true;
        }
      }
    }
    args.push_back(out);
  }
  // Crash files go to the starting directory, not into the scratch directory.
  if (!artifactPrefix) args.push_back("-artifact_prefix=" + cwd + "/");
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = ptrs.data();
  return 0;
}

namespace tervin::fuzz {

void enterScratchDir() {
  if (!scratchDir.empty()) return;
  const fs::path base = scratchBase();
  removeLeftovers(base);
  std::string tmpl = (base / ("tervin-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratchDir = tmpl;
  std::atexit(removeScratch);
  fs::current_path(scratchDir);
}

void writeFile(const char* name, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

void writeFile(const char* name, const std::string& text) {
  writeFile(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void writeSourceList(const std::string& list) {
  writeFile("EXFORM.DAT", "plant.lst\n");
  writeFile("plant.lst", list);
}

void writeSourceList(const uint8_t* data, size_t size) {
  writeFile("EXFORM.DAT", "plant.lst\n");
  writeFile("plant.lst", data, size);
}

std::unique_ptr<State> freshState() { return std::make_unique<State>(); }

State& reusedState(int slot) {
  static std::unique_ptr<State> pool[4];
  if (slot < 0 || slot >= 4) std::abort();
  std::unique_ptr<State>& s = pool[slot];
  if (!s) {
    s = freshState();
  } else {
    resetState(*s);
  }
  return *s;
}

bool compileOrStop(State& s, int unit) {
  try {
    COMPILE(s, unit);
  } catch (const ProgramStop&) {
    return false;
  }
  return true;
}

int runTaskBounded(State& s, int kt, int maxSteps) {
  if (kt < 1 || kt > s.nkt) return 0;
  s.kt = kt;
  int n = s.task().npt;
  if (n <= 0) return 0;
  int i = 1;
  for (int step = 1; step <= maxSteps; ++step) {
    XQT(s, i, 0);
    int before = i;
    jumpStep(s, i, 0);
    if (i != before) {
      if (i < 1 || i > n) return step;
      continue;
    }
    if (i >= n) return step;
    ++i;
  }
  return -1;
}

}  // namespace tervin::fuzz
