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
#include <type_traits>
#include <algorithm>
#include <array>
#include <cmath>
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

// An empty path stays empty, so a flag given without a value does not turn into the starting
// directory. Nothing is normalised: with cwd /work, "corpus" becomes "/work/corpus" and "../in"
// becomes "/work/../in".
std::string absolute(const std::string& cwd, std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  return cwd + "/" + std::string(path);
}

// A comma-separated list of paths, or @file naming one.
std::string absoluteList(const std::string& cwd, std::string_view list) {
  // Only the name of the list file is made absolute; the paths inside that file are not read or
  // changed here.
  if (!list.empty() && list.front() == '@') return "@" + absolute(cwd, list.substr(1));
  std::string out;
  // The last entry ends at list.size(), which puts start one past the end and stops the loop. With
  // cwd /w, "a,/b" gives "/w/a,/b".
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

// Runs as an exit handler. It leaves the scratch directory before deleting it, and takes errors
// through ec because an exception thrown from an exit handler would terminate the process.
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
  // When base cannot be opened, the iterator made with ec equals the end iterator, so the loop
  // does not run and the fuzzer starts all the same.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "tervin-fuzz-";
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), &end, 10);
    // A pid of 0 or below must not reach kill, where it would mean a process group or every
    // process. The '-' check accepts "tervin-fuzz-123-ab" and passes over names whose digits end
    // in anything else.
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    // Signal 0 delivers nothing and only asks whether the process exists. A failure other than
    // ESRCH, such as EPERM for a process of another user, still means it exists, so its directory
    // is kept.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// Prefers /dev/shm, which Linux keeps in memory, because the targets rewrite their files for every
// input. Creating entries there needs both write and search permission.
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
  // Static, because libFuzzer goes on using the argv pointers after this function has returned.
  static std::vector<std::string> args;
  static std::vector<char*> ptrs;
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string_view a = (*argv)[i];
    std::string out(a);
    // Element 0 is the program name and is passed on unchanged.
    if (i > 0 && !a.empty() && a.front() != '-') {
      out = absolute(cwd, a);  // a corpus directory or an input file
    } else if (a.rfind("-seed_inputs=", 0) == 0) {
      out = "-seed_inputs=" + absoluteList(cwd, a.substr(std::strlen("-seed_inputs=")));
    } else {
      // Each match rebuilds out from the original argument a, not from an earlier result. The '='
      // is part of every flag in the table, so a longer flag that merely starts the same way does
      // not match.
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
  // Pointers are taken only once args is complete: a later push_back could move the strings and
  // leave earlier pointers dangling.
  for (std::string& a : args) ptrs.push_back(a.data());
  // argv ends with a null pointer by convention; it is not included in argc, which comes from
  // args.
  ptrs.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = ptrs.data();
  return 0;
}

namespace tervin::fuzz {

// Each target calls this first for every input, but only the first call in a process does the
// work. Files written for earlier inputs therefore stay in place until they are overwritten or
// unlinked.
void enterScratchDir() {
  if (!scratchDir.empty()) return;
  const fs::path base = scratchBase();
  removeLeftovers(base);
  std::string tmpl = (base / ("tervin-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratchDir = tmpl;
  // Registered at run time, after scratchDir was constructed, so the handler runs before that
  // string is destroyed.
  std::atexit(removeScratch);
  fs::current_path(scratchDir);
}

// Replaces any earlier file of that name. With size 0 it leaves an empty file and does not touch
// data. The result of fclose counts too, since buffered bytes may reach the file only then.
void writeFile(const char* name, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

void writeFile(const char* name, const std::string& text) {
  writeFile(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// EXFORM.DAT holds just the name of the list file. Both names are relative, so enterScratchDir
// must have run before.
void writeSourceList(const std::string& list) {
  writeFile("EXFORM.DAT", "plant.lst\n");
  writeFile("plant.lst", list);
}

void writeSourceList(const uint8_t* data, size_t size) {
  writeFile("EXFORM.DAT", "plant.lst\n");
  writeFile("plant.lst", data, size);
}

std::unique_ptr<State> freshState() { return std::make_unique<State>(); }

// Hands out the slot as its last user left it, created on first use and kept until the process
// ends. That suits the target of cloneState, which resets it anyway; a State to compile into comes
// from reusedState.
State& pooledState(int slot) {
  static std::unique_ptr<State> pool[4];
  if (slot < 0 || slot >= 4) std::abort();
  if (!pool[slot]) pool[slot] = freshState();
  return *pool[slot];
}

// Resets in place, so a reference obtained earlier for the same slot now sees the cleared State.
State& reusedState(int slot) {
  State& s = pooledState(slot);
  resetState(s);
  return s;
}

namespace {

// Takes the next byte (0 once the input is used up).
uint8_t take(const uint8_t*& data, size_t& size) {
  if (size == 0) return 0;
  --size;
  return *data++;
}

// The byte is taken modulo the table length, so adding, removing or reordering entries changes
// what saved corpus inputs decode to. Once the input is used up, the first entry is picked.
template <size_t N>
const char* pick(const char* const (&list)[N], const uint8_t*& data, size_t& size) {
  return list[take(data, size) % N];
}

constexpr const char* kNumbers[] = {"0", "1", "2", "0.5", "3", "100", "1.0E6", "80", "80.5", "2.5E-3",
                                    "1.0E30", "538", "225", "374", "0.001", "1.0E-20"};
// All of these are defined in a generated plant: P1..P8 by writePlantFiles, C1..C3 and S1..S6 by
// the opening lines of formulaSource.
constexpr const char* kNames[] = {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "S1",
                                  "S2", "S3", "S4", "S5", "S6", "C1", "C2", "C3"};
// P3, P4, C2 and C3 are missing, so generated statements read them but never assign them.
constexpr const char* kTargets[] = {"P1", "P2", "P5", "P6", "P7", "P8", "S1",
                                    "S2", "S3", "S4", "S5", "S6", "C1"};
constexpr const char* kOneArg[] = {"ABS", "SIN", "COS", "TAN", "SQRT", "ALOG", "EXP", "ATAN",
                                   "HSLP", "HSVP", "PSLT", "TSLP", "ALOG10", "F1"};
constexpr const char* kTwoArg[] = {"HPT", "MAX", "MIN"};
constexpr const char* kOps[] = {"+", "-", "*", "/", "**"};
constexpr const char* kRelations[] = {"GT", "GE", "EQ", "LE", "LT"};

// A name or a number, with a sign when asked.
std::string operand(const uint8_t*& data, size_t& size, bool signedOk) {
  // Bit 7 asks for the sign, bit 6 chooses number over name, and a second byte picks the entry.
  // With signs allowed, 0xC0 then 3 gives "-0.5"; used-up input gives "P1".
  const uint8_t b = take(data, size);
  std::string out = signedOk && (b & 0x80) ? "-" : "";
  return out + ((b & 0x40) ? pick(kNumbers, data, size) : pick(kNames, data, size));
}

std::string term(const uint8_t*& data, size_t& size) {
  // Two of the ten values, 8 and 9, fall to the plain operand. Used-up input takes case 0 and
  // yields "ABS(P1)", so a term is complete even when the bytes run out inside it.
  switch (take(data, size) % 10) {
    case 0: return std::string(pick(kOneArg, data, size)) + "(" + operand(data, size, false) + ")";
    case 1: {
      // The first argument is read in a statement of its own, so its bytes come before those of
      // the other parts; C++ leaves the order of calls within one + chain open.
      std::string a = operand(data, size, true);
      return std::string(pick(kTwoArg, data, size)) + "(" + a + "," + operand(data, size, true) + ")";
    }
    case 2: {
      std::string a = operand(data, size, true), b = operand(data, size, true);
      return "SWI(" + a + "," + b + "," + operand(data, size, true) + ")";
    }
    case 3: {
      std::string a = operand(data, size, true);
      const char* rel = pick(kRelations, data, size);
      return "IF(" + a + "," + rel + "," + operand(data, size, true) + ")";
    }
    case 4: {
      std::string call = "INTER(";
      // The number of arguments is fixed at eight; only their contents come from the input.
      for (int k = 0; k < 8; ++k) call += (k ? "," : "") + operand(data, size, true);
      return call + ")";
    }
    case 5: {
      std::string call = "HGAST(";
      for (int k = 0; k < 6; ++k) call += (k ? "," : "") + operand(data, size, true);
      return call + ")";
    }
    case 6: {
      std::string x = operand(data, size, true);
      // The table number runs from 0 to 39.
      return "FUNC3(" + std::to_string(take(data, size) % 40) + "," + x + "," + operand(data, size, true) + ")";
    }
    case 7: return "(" + operand(data, size, false) + pick(kOps, data, size) + operand(data, size, false) + ")";
    default: return operand(data, size, false);
  }
}

}  // namespace

// Advances data and size for the caller, so a second call continues with the bytes the first left
// over; the targets build src1.f and src2.f this way. With no input left, the result is just the
// fixed opening sections and the six symbol assignments.
std::string formulaSource(const uint8_t*& data, size_t& size) {
  std::string src = "*CONS\nC1=2.5, C2=-3, C3=0\n*FUNC\nF1/0,10,20/\n=/0,100,150/\n*FORM\n";
  // Every symbol exists before any statement reads it.
  for (int k = 1; k <= 6; ++k) src += "S" + std::to_string(k) + " = " + std::to_string(k) + "\n";
  const int statements = 1 + take(data, size) % 40;
  // The loop stops between statements when the bytes run out, while a statement already begun is
  // completed from zeros.
  for (int n = 0; n < statements && size > 0; ++n) {
    const uint8_t kind = take(data, size);
    // One byte decides the form: low three bits zero give a label, bits 3 and 4 its number, bits 5
    // to 7 the kind of statement. 72 gives "L2: " and what 2, an assignment whose right side
    // starts with a minus. Labels may repeat, and a jump may name one that no statement carries.
    if (kind % 8 == 0) src += "L" + std::to_string(1 + (kind >> 3) % 4) + ": ";
    const uint8_t what = (kind >> 5) % 8;
    if (what == 0) {
      std::string a = pick(kNames, data, size);
      const char* rel = pick(kRelations, data, size);
      src += "IF (" + a + "." + rel + "." + operand(data, size, false) + ") GOTO L" +
             std::to_string(1 + take(data, size) % 4) + "\n";
      src += "S6 = S6 + 1\n";  // a jump is tested after a formula
    } else if (what == 1 && (kind & 1)) {
      // Needs an odd kind, so a plain GOTO never carries a label; an even kind with what 1 becomes
      // an assignment.
      src += "GOTO L" + std::to_string(1 + take(data, size) % 4) + "\n";
      src += "S5 = S5 + 1\n";
    } else {
      std::string target = pick(kTargets, data, size);
      std::string rhs = (what == 2 ? "-" : "") + term(data, size);
      // Adds zero to two further terms, each behind an operator of its own.
      for (int k = take(data, size) % 3; k > 0; --k) rhs += pick(kOps, data, size) + term(data, size);
      src += target + " = " + rhs + "\n";
    }
  }
  return src;
}

void writePlantFiles(int atmosphere) {
  writeFile("names.dat",
            "1,P1,Pressure\nP2,Temperature\nP3,Flow\nP4,Zero\nP5,Negative\nP6,Huge\nP7,Tiny\nP8,Nan\n");
  // P8 starts at 0.0 here; the targets that want a NaN store it into the State after the compile.
  writeFile("values.dat", "1,98.5,538.0,120.0,0.0,-2.0,1.0E30,1.0E-30,0.0\n");
  std::string ctl = "1:Syntax\n16:Left over\n18:Undefined\n21:Div\n22:Root\n23:Log\n24:Exp\nEND\nVALUE 20\n";
  // The setting has to stand before the closing END, next to VALUE. With atmosphere 0 the line is
  // left out altogether rather than written as 0.
  if (atmosphere != 0) ctl += "INDX 25," + std::to_string(atmosphere) + "\n";
  ctl += "END\n";
  writeFile("ctl.dat", ctl);
}

namespace {

// Compares raw bytes, so padding and the sign of a zero count as differences. Task 0 in the
// message means the value belongs to no single task.
template <typename T>
bool same(const T& x, const T& y, const char* what, int task = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (std::memcmp(&x, &y, sizeof(T)) == 0) return true;
  std::fprintf(stderr, "differs: %s (task %d)\n", what, task);
  return false;
}

// Floating-point values: the same bits, or both NaN. Which NaN an IEEE sum or
// product of two NaN operands gives depends on the order of the operands in
// the machine instruction, which compilers choose freely for + and *.
template <typename F>
bool sameNumber(F x, F y) {
  return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
}

template <typename F, size_t N>
bool sameNumbers(const std::array<F, N>& x, const std::array<F, N>& y, const char* what, int task = 0) {
  // The whole-array comparison settles the usual case quickly. Only when some bits differ are
  // elements checked one by one, to let pairs of NaN pass and to report the first real difference
  // by index.
  if (std::memcmp(x.data(), y.data(), sizeof x) == 0) return true;
  for (size_t i = 0; i < N; ++i) {
    if (!sameNumber(x[i], y[i])) {
      std::fprintf(stderr, "differs: %s %zu (task %d)\n", what, i, task);
      return false;
    }
  }
  return true;
}

bool sameNumber(double x, double y, const char* what) {
  if (sameNumber(x, y)) return true;
  std::fprintf(stderr, "differs: %s\n", what);
  return false;
}

}  // namespace

bool sameStore(const State& a, const State& b, int nvalue) {
  // Limits only the name records and reserve words; values, quality words and texts are compared
  // over their whole arrays. A negative nvalue counts as 0, one above kPoints as kPoints.
  const size_t n = static_cast<size_t>(std::clamp(nvalue, 0, kPoints));
  if (!sameNumbers(a.store.value, b.store.value, "point value") ||
      !same(a.store.quality, b.store.quality, "point quality words") ||
      !same(a.store.text, b.store.text, "point texts"))
    return false;
  if (std::memcmp(&a.store.name[1], &b.store.name[1], n * sizeof a.store.name[1]) != 0 ||
      std::memcmp(&a.store.reserve[1], &b.store.reserve[1], n * sizeof a.store.reserve[1]) != 0) {
    std::fprintf(stderr, "differs: name records or reserve words of points 1..%zu\n", n);
    return false;
  }
  return true;
}

// Stops at the first difference, so one line on stderr names the cause. Calculated numbers go
// through sameNumber, which accepts any two NaN, while flags, words and names must match bit for
// bit. State that is not listed here can diverge without a target noticing.
bool sameExecution(const State& a, const State& b) {
  bool ok = true;
  for (int k = 1; ok && k <= kTasks; ++k) {
    const Task& x = a.tasks[k];
    const Task& y = b.tasks[k];
    ok = sameNumbers(x.symValue, y.symValue, "symbol value", k) &&
         same(x.symQuality, y.symQuality, "symbol quality words", k) &&
         same(x.inst, y.inst, "instructions", k);
  }
  const SteamState &p = a.steam, &q = b.steam;
  return ok && sameNumbers(a.tval, b.tval, "temporary") &&
         same(a.tvalQuality, b.tvalQuality, "temporary quality words") &&
         sameNumber(a.a, b.a, "register a") && sameNumber(a.b, b.b, "register b") && sameNumber(a.r, b.r, "register r") &&
         same(a.nameA, b.nameA, "name of A") && same(a.nameB, b.nameB, "name of B") &&
         sameNumber(a.savedFirst, b.savedFirst, "saved argument") && sameNumber(a.g1, b.g1, "gas G1") &&
         sameNumber(a.g2, b.g2, "gas G2") && sameNumber(a.g3, b.g3, "gas G3") && sameNumber(a.g4, b.g4, "gas G4") &&
         sameNumber(a.im, b.im, "INTER m") && sameNumber(a.ix, b.ix, "INTER x") && sameNumber(a.ix1, b.ix1, "INTER x1") &&
         sameNumber(a.ix2, b.ix2, "INTER x2") && sameNumber(a.ix3, b.ix3, "INTER x3") &&
         sameNumber(a.iy1, b.iy1, "INTER y1") && sameNumber(a.iy2, b.iy2, "INTER y2") &&
         sameNumber(a.iy3, b.iy3, "INTER y3") && same(a.qacc, b.qacc, "quality accumulator") && same(a.qneg, b.qneg, "negative word since the reset") &&
         same(a.atmOffset, b.atmOffset, "atmospheric offset") && same(a.mpaFlag, b.mpaFlag, "MPa flag") &&
         same(a.kt, b.kt, "current task") && same(p.routine, q.routine, "steam identifier") &&
         same(p.messageCount, q.messageCount, "steam message counter") && same(p.side, q.side, "steam side") &&
         same(p.cacheSide, q.cacheSide, "region-3 cache side") && sameNumber(p.cacheP, q.cacheP, "region-3 cache P") &&
         sameNumber(p.cacheT, q.cacheT, "region-3 cache T") && sameNumber(p.cacheV, q.cacheV, "region-3 cache v") &&
         same(p.cacheValid, q.cacheValid, "region-3 cache flag") &&
         sameNumber(p.lastPhiDelta, q.lastPhiDelta, "last phi_delta") &&
         same(p.unresolved, q.unresolved, "steam unresolved flag") && same(p.region, q.region, "steam region");
}

void cloneState(State& dst, const State& src) {
  // An open channel cannot be duplicated by copying members, so src must have closed everything
  // but standard output.
  for (int u = 0; u <= io::kMaxUnit; ++u) {
    if (u != kUnitStdout && src.channels.isOpen(u)) std::abort();
  }
  // Cloning a State onto itself would wipe it in the reset below before anything was copied.
  if (src.channels.file(kUnitStdout) != stdout || &dst == &src) std::abort();
  // A fresh dst (its channels closed, its generated code freed), then every
  // group of members with values of their own; the channels (none open in
  // src), the reload flag's watch (a mapping of its own: dst looks afresh)
  // and the generated code (owned by one State, made again on first use)
  // stay dst's. The derived lookups are copied as they are: they check
  // their owner and their source words before use.
  resetState(dst);
  // Each cast assigns one base part of State, so a new group, or a new member outside the groups,
  // needs its own line here or keeps its reset value in dst.
  static_cast<StoreGroup&>(dst) = src;
  static_cast<TaskGroup&>(dst) = src;
  static_cast<ConfigGroup&>(dst) = src;
  static_cast<CompileGroup&>(dst) = src;
  static_cast<RegisterGroup&>(dst) = src;
  static_cast<DerivedGroup&>(dst) = src;
  static_cast<HookGroup&>(dst) = src;
  // The steam message stream comes along, so both States print to the same one until the caller
  // sets out again.
  dst.steam = src.steam;
  dst.imageScratch = src.imageScratch;
}

// False covers every ProgramStop whatever its reason, and the State may then be only partly
// compiled. Other exceptions pass through and end the fuzz run as a finding.
bool compileOrStop(State& s, int unit) {
  try {
    COMPILE(s, unit);
  } catch (const ProgramStop&) {
    return false;
  }
  return true;
}

// Returns the number of instructions executed, 0 when there is nothing to run, or -1 when the task
// has not ended within maxSteps. The task stays current in s afterwards. Targets use it ahead of
// CALCULATE, which has no such bound.
int runTaskBounded(State& s, int kt, int maxSteps) {
  if (kt < 1 || kt > s.nkt) return 0;
  s.kt = kt;
  int n = s.task().npt;
  if (n <= 0) return 0;
  int i = 1;
  for (int step = 1; step <= maxSteps; ++step) {
    XQT(s, i, 0);
    int before = i;
    // Changes i when a jump is taken. The target instruction then runs next without the increment
    // below, and a target outside 1..n ends the task. With n = 3, a straight run returns 3, and a
    // jump from 2 to 5 returns 2.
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
