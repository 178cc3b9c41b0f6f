// Fuzz target: a compile against its reloaded image. A generated plant of two
// tasks is compiled with the image and flag slots named, which writes the
// image and stops. Then
// - a State that holds nothing but the source list reloads the image: every
//   saved table of every task with a block (counts, names, values, jump and
//   label tables, literals, instruction words 1..4, table functions) and the
//   name records and reserve words must equal the compile's bit for bit, and
//   executing with the compile's point values gives the same values;
// - a copy of the compiling State reloads the image over its own tables:
//   nothing may change, and executing gives the same values, quality words,
//   status words and registers as the compiling State itself.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "control/compile.h"
#include "control/image.h"
#include "control/srclist.h"
#include "harness.h"
#include "platform/stop.h"

namespace {

using namespace tervin;

constexpr int kSteps = 20000;

std::vector<char> readAll(const char* name) {
  std::vector<char> bytes;
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return bytes;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

template <typename T>
bool equalRange(const T* x, const T* y, int n) {
  return n <= 0 || std::memcmp(x, y, static_cast<size_t>(n) * sizeof(T)) == 0;
}

// The tables a task block holds, compared as the image records them.
bool sameSavedTables(const Task& a, const Task& b) {
  const bool counts = a.ncons == b.ncons && a.nsym == b.nsym && a.nif == b.nif && a.ngo == b.ngo &&
                      a.nlab == b.nlab && a.nc == b.nc && a.np == b.np && a.npt == b.npt &&
                      a.nf1 == b.nf1 && a.funcState == b.funcState;
  if (!counts) return false;
  bool ok = equalRange(&a.consName[1], &b.consName[1], a.ncons) &&
            equalRange(&a.consValue[1], &b.consValue[1], a.ncons) &&
            equalRange(&a.symName[1], &b.symName[1], a.nsym) &&
            equalRange(&a.symValue[1], &b.symValue[1], a.nsym) &&
            equalRange(&a.tcon[1], &b.tcon[1], a.nc) &&
            equalRange(&a.funcName[1], &b.funcName[1], a.nf1) &&
            equalRange(&a.funcFirst[1], &b.funcFirst[1], a.nf1) &&
            equalRange(&a.funcLast[1], &b.funcLast[1], a.nf1);
  if (a.nf1 > 0) ok = ok && a.funcX == b.funcX && a.funcY == b.funcY;
  for (int e = 1; ok && e <= a.nif; ++e) {
    const IfEntry &x = a.ifs[e], &y = b.ifs[e];
    ok = x.label == y.label && x.no == y.no && x.a1 == y.a1 && x.ip == y.ip && x.a2 == y.a2 && x.jm == y.jm;
  }
  for (int g = 1; ok && g <= a.ngo; ++g)
    ok = a.gotos[g].label == b.gotos[g].label && a.gotos[g].no == b.gotos[g].no && a.gotos[g].jm == b.gotos[g].jm;
  for (int l = 1; ok && l <= a.nlab; ++l) ok = a.labels[l].label == b.labels[l].label && a.labels[l].pos == b.labels[l].pos;
  for (int i = 1; ok && i <= a.np; ++i) {
    const Instruction &x = a.inst[i], &y = b.inst[i];
    ok = x.a == y.a && x.op == y.op && x.b == y.b && x.r == y.r;
  }
  return ok;
}

// Runs every task of every State the same bounded way; false when one loops.
bool runAll(std::initializer_list<State*> states) {
  for (int kt = 1; kt <= kTasks; ++kt) {
    for (State* s : states) {
      if (fuzz::runTaskBounded(*s, kt, kSteps) < 0) return false;
    }
  }
  return true;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "compile and reloaded image differ: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDir();
  ::unlink("flag.dat");
  ::unlink("image.dat");
  fuzz::writePlantFiles(size > 0 && (data[0] & 1) ? 101325 : 0);
  fuzz::writeSourceList("151,ctl.dat\n152,names.dat\n150,values.dat\n154,src1.f\n156,src2.f\n"
                        "169,flag.dat\n170,image.dat\n");
  fuzz::writeFile("src1.f", fuzz::formulaSource(data, size));
  fuzz::writeFile("src2.f", fuzz::formulaSource(data, size));

  State& compiled = fuzz::reusedState(0);
  std::FILE* sink = std::fopen("/dev/null", "w");
  try {
    COMPILE(compiled, 21);
    std::fclose(sink);
    return 0;  // nothing compiled, nothing written
  } catch (const ProgramStop& stop) {
    if (stop.reason != ProgramStop::Reason::ImageWritten) {
      std::fclose(sink);
      return 0;
    }
  }
  const std::vector<char> flag = readAll("flag.dat");
  compiled.store.value[8] = std::numeric_limits<double>::quiet_NaN();  // P8

  // A State with nothing but the source list, as the start-up of a compile
  // leaves it, reloads the image.
  State& loaded = fuzz::reusedState(1);
  int32_t total = -kSourceListCheckValue;  // stays negative: no check total
  int result = 0;
  setupSourceList(loaded, total, result);
  if (result != 0) differ("source list");
  loaded.nkt = kTasks;
  const ReloadReport fresh = reloadCheck(loaded);
  if (!fresh.flagSeen || fresh.damaged) differ("the image does not load");
  for (int k = 1; k <= kTasks; ++k) {
    if (compiled.tasks[k].np > 0 && !sameSavedTables(compiled.tasks[k], loaded.tasks[k])) differ("task tables");
  }
  if (loaded.nvalue != compiled.nvalue || !equalRange(&loaded.store.name[1], &compiled.store.name[1], compiled.nvalue) ||
      !equalRange(&loaded.store.reserve[1], &compiled.store.reserve[1], compiled.nvalue))
    differ("name records");

  // The compiling State's copy reloads over its own tables.
  State& again = fuzz::pooledState(2);
  fuzz::cloneState(again, compiled);
  fuzz::writeFile("flag.dat", reinterpret_cast<const uint8_t*>(flag.data()), flag.size());
  if (!reloadCheck(again).flagSeen) differ("the image does not load again");
  again.kt = compiled.kt;  // a reload leaves the task of its last block current
  if (!fuzz::sameExecution(compiled, again) || !fuzz::sameStore(compiled, again, kPoints)) differ("after the reload");

  // Executing: the reloaded copy exactly as the compile; the bare State,
  // given the compile's point values, with the same values (its statement
  // markers, which the image does not hold, are 0, so its quality words are
  // sums over more statements).
  loaded.store.value = compiled.store.value;
  loaded.store.quality = compiled.store.quality;
  // The atmospheric setting comes with the control file, not with the image.
  loaded.indx = compiled.indx;
  loaded.atmOffset = compiled.atmOffset;
  loaded.mpaFlag = compiled.mpaFlag;
  for (State* s : {&compiled, &again, &loaded}) s->steam.out = sink;
  if (runAll({&compiled, &again, &loaded})) {
    if (!fuzz::sameExecution(compiled, again) || !fuzz::sameStore(compiled, again, kPoints))
      differ("executing the reloaded copy");
    for (int p = 1; p <= kPoints; ++p) {
      const double x = compiled.store.value[p], y = loaded.store.value[p];
      if (std::memcmp(&x, &y, sizeof x) != 0 && !(std::isnan(x) && std::isnan(y))) differ("point values");
    }
  }
  for (State* s : {&compiled, &again, &loaded}) s->steam.out = stdout;
  std::fclose(sink);
  return 0;
}
