// Benchmarks of the compile and calculate paths and the by-tag access, with
// muparser evaluating the same arithmetic as a peer when it is installed (and
// the ratio of the two), and the size of the library's state.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plants.h"
#include "control/calculate.h"
#include "control/compile.h"
#include "executor/jit.h"
#include "host/access.h"
#include "platform/stop.h"
#include "state/state.h"

#ifdef TERVIN_HAVE_MUPARSER
#include <muParser.h>
#endif

namespace {

using tervin::State;
using tervin::bench::compilePlant;
using tervin::bench::PlantDir;
using tervin::bench::writeFullPlant;

// Statement k of an arithmetic task: four instructions (*, /, +, -) over
// default point tags, its target a point of its own.
std::string arithmeticStatement(int k, int base) {
  auto tag = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, i < 1000 ? "VALUE%03d" : "VALU%04d", i);
    return std::string(buf);
  };
  int a = 1 + (k * 4) % 97, b = 2 + (k * 7) % 97, c = 3 + (k * 5) % 97, d = 4 + (k * 3) % 97;
  return tag(base + k) + "=" + tag(a) + "*" + tag(b) + "+" + tag(c) + "-" + tag(d) + "/2.5\n";
}

// Writes a one-task plant of `statements` arithmetic statements; with jumps,
// 50 IF statements (never true) and 50 GO TO statements to the next label.
void writeArithmeticPlant(const PlantDir& dir, int statements, bool jumps) {
  dir.write("EXFORM.DAT", dir.path() + "/plant.lst\n");
  dir.write("plant.lst", "154," + dir.path() + "/task1.f\n150," + dir.path() + "/values.dat\n");
  // Lines of 80 columns: five values after the first point's number.
  std::string values;
  for (int i = 1; i <= 100; i += 5) {
    values += std::to_string(i);
    for (int j = i; j < i + 5; ++j) values += "," + std::to_string(1.0 + j * 0.25);
    values += "\n";
  }
  dir.write("values.dat", values);
  std::string src = "*FORM\n";
  int ifs = 0, gotos = 0;
  for (int k = 1; k <= statements; ++k) {
    src += arithmeticStatement(k, 200);
    if (jumps && k % 3 == 0 && ifs < 50) {
      src += "IF(VALUE001.GT.1000)GOTO SKIP" + std::to_string(++ifs) + "\n";
    } else if (jumps && k % 3 == 1 && gotos < 50) {
      std::string label = "N" + std::to_string(++gotos);
      src += "GOTO " + label + "\n" + label + ":\n";
    }
  }
  src += "SKIP1:\n";
  dir.write("task1.f", src);
}

void calculateTask(benchmark::State& bs, bool jumps) {
  PlantDir dir;
  writeArithmeticPlant(dir, 175, jumps);
  auto s = compilePlant(dir);
  int n = s->tasks[1].npt;
  if (n <= 0) {
    bs.SkipWithError("task did not compile");
    return;
  }
  for (auto _ : bs) {
    tervin::CALCULATE(*s, 1);
    benchmark::DoNotOptimize(s->store.value[201]);
  }
  bs.counters["instructions"] = n;
  bs.counters["ns_per_instruction"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(bs.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CalculateArithmetic700(benchmark::State& bs) { calculateTask(bs, false); }
void BM_CalculateWithJumps(benchmark::State& bs) { calculateTask(bs, true); }
BENCHMARK(BM_CalculateArithmetic700);
BENCHMARK(BM_CalculateWithJumps);

#ifdef TERVIN_HAVE_MUPARSER
// The 175 statements of the arithmetic task as muparser expressions over the
// values v[1..100] (the same operands as the points of the task).
std::vector<std::unique_ptr<mu::Parser>> muparserStatements(std::vector<double>& v) {
  v.assign(400, 0.0);
  for (int i = 1; i <= 100; ++i) v[i] = 1.0 + i * 0.25;
  std::vector<std::unique_ptr<mu::Parser>> parsers;
  for (int k = 1; k <= 175; ++k) {
    int a = 1 + (k * 4) % 97, b = 2 + (k * 7) % 97, c = 3 + (k * 5) % 97, d = 4 + (k * 3) % 97;
    auto p = std::make_unique<mu::Parser>();
    p->DefineVar("a", &v[a]);
    p->DefineVar("b", &v[b]);
    p->DefineVar("c", &v[c]);
    p->DefineVar("d", &v[d]);
    p->SetExpr("a*b+c-d/2.5");
    p->Eval();
    parsers.push_back(std::move(p));
  }
  return parsers;
}

// The same 175 statements of four operations each, evaluated by muparser.
void BM_MuparserArithmetic700(benchmark::State& bs) {
  std::vector<double> v;
  auto parsers = muparserStatements(v);
  for (auto _ : bs) {
    for (int k = 0; k < 175; ++k) v[200 + k] = parsers[static_cast<size_t>(k)]->Eval();
    benchmark::DoNotOptimize(v[201]);
  }
  bs.counters["ns_per_operation"] = benchmark::Counter(
      700.0 * static_cast<double>(bs.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MuparserArithmetic700);

// The executor's time per instruction over muparser's time per operation on
// the same 700 operations, both measured here back to back (best of several
// rounds each); the goal is a ratio of at most 0.35.
void BM_MuparserRatio(benchmark::State& bs) {
  PlantDir dir;
  writeArithmeticPlant(dir, 175, false);
  auto s = compilePlant(dir);
  if (s->tasks[1].npt != 700) {
    bs.SkipWithError("task did not compile to 700 instructions");
    return;
  }
  std::vector<double> v;
  auto parsers = muparserStatements(v);
  auto best = [](auto&& body) {
    double bestNs = 1e300;
    for (int round = 0; round < 15; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int rep = 0; rep < 400; ++rep) body();
      const auto t1 = std::chrono::steady_clock::now();
      bestNs = std::min(bestNs, std::chrono::duration<double, std::nano>(t1 - t0).count() / (400.0 * 700.0));
    }
    return bestNs;
  };
  double executorNs = 0.0, muparserNs = 0.0;
  for (auto _ : bs) {
    executorNs = best([&] {
      tervin::CALCULATE(*s, 1);
      benchmark::DoNotOptimize(s->store.value[201]);
    });
    muparserNs = best([&] {
      for (int k = 0; k < 175; ++k) v[200 + k] = parsers[static_cast<size_t>(k)]->Eval();
      benchmark::DoNotOptimize(v[201]);
    });
  }
  bs.counters["executor_ns_per_instruction"] = executorNs;
  bs.counters["muparser_ns_per_operation"] = muparserNs;
  bs.counters["ratio"] = executorNs / muparserNs;
  std::printf("executor / muparser per operation: %.3f ns / %.3f ns = ratio %.3f (goal <= 0.35)\n",
              executorNs, muparserNs, executorNs / muparserNs);
}
BENCHMARK(BM_MuparserRatio)->Iterations(1);
#endif

// The library's whole state is the one State object (goal: below 2 MB).
void BM_StateSize(benchmark::State& bs) {
  for (auto _ : bs) benchmark::DoNotOptimize(sizeof(State));
  bs.counters["sizeof_State_bytes"] = static_cast<double>(sizeof(State));
  bs.counters["sizeof_State_MiB"] = static_cast<double>(sizeof(State)) / (1024.0 * 1024.0);
  std::printf("sizeof(State) = %zu bytes (%.3f MiB)\n", sizeof(State),
              static_cast<double>(sizeof(State)) / (1024.0 * 1024.0));
}
BENCHMARK(BM_StateSize)->Iterations(1);

// One small task around a built-in, calculated repeatedly.
void calculateFormula(benchmark::State& bs, const std::string& body, bool interpreter = false) {
  PlantDir dir;
  dir.write("EXFORM.DAT", dir.path() + "/plant.lst\n");
  dir.write("plant.lst", "154," + dir.path() + "/task1.f\n");
  dir.write("task1.f", body);
  auto s = compilePlant(dir);
  if (s->tasks[1].npt <= 0) {
    bs.SkipWithError("task did not compile");
    return;
  }
  if (interpreter) tervin::exec::setJitEnabled(*s, false);
  double x = 0.0;
  for (auto _ : bs) {
    s->store.value[1] = 100.0 + x;  // vary the input so nothing is hoisted
    x = x < 900.0 ? x + 1.0 : 0.0;
    tervin::CALCULATE(*s, 1);
    benchmark::DoNotOptimize(s->store.value[2]);
  }
}

void BM_HGAST(benchmark::State& bs) {
  calculateFormula(bs, "*FORM\nVALUE002=HGAST(VALUE001,0.72,0.05,0.08,0.14,0.01)\n");
}
void BM_FUNC3(benchmark::State& bs) { calculateFormula(bs, "*FORM\nVALUE002=FUNC3(1,VALUE001,60)\n"); }
void BM_TableFunction50(benchmark::State& bs) {
  std::string xs, ys;
  for (int i = 0; i < 50; ++i) {
    xs += (i ? "," : "") + std::to_string(i * 20);
    ys += (i ? "," : "") + std::to_string(i * i);
  }
  calculateFormula(bs, "*FUNC\nCURVE/" + xs + "/\n=/" + ys + "/\n*FORM\nVALUE002=CURVE(VALUE001)\n");
}
// Small integer powers and square roots, inline in both engines (argument 0:
// generated code, 1: the interpreter); ten of each per calculation.
void powerOrRoot(benchmark::State& bs, const std::string& rhs) {
  std::string body = "*FORM\n";
  for (int k = 0; k < 10; ++k) body += "VALUE0" + std::to_string(10 + k) + "=" + rhs + "\n";
  calculateFormula(bs, body, bs.range(0) == 1);
  bs.SetLabel(bs.range(0) == 1 ? "interpreter, 10 per iteration" : "generated code, 10 per iteration");
}
void BM_PowerSquare(benchmark::State& bs) { powerOrRoot(bs, "VALUE001**2"); }
void BM_PowerCube(benchmark::State& bs) { powerOrRoot(bs, "VALUE001**3"); }
void BM_PowerHalf(benchmark::State& bs) { powerOrRoot(bs, "VALUE001**0.5"); }
void BM_SquareRoot(benchmark::State& bs) { powerOrRoot(bs, "SQRT(VALUE001)"); }
BENCHMARK(BM_PowerSquare)->Arg(0)->Arg(1);
BENCHMARK(BM_PowerCube)->Arg(0)->Arg(1);
BENCHMARK(BM_PowerHalf)->Arg(0)->Arg(1);
BENCHMARK(BM_SquareRoot)->Arg(0)->Arg(1);
BENCHMARK(BM_HGAST);
BENCHMARK(BM_FUNC3);
BENCHMARK(BM_TableFunction50);

// The full-size plant (see plants.h).
void BM_CompileFullPlant(benchmark::State& bs) {
  PlantDir dir;
  writeFullPlant(dir);
  for (auto _ : bs) {
    auto s = compilePlant(dir);
    benchmark::DoNotOptimize(s->tasks[7].npt);
    bs.PauseTiming();
    if (s->tasks[7].npt != 700) bs.SkipWithError("full plant did not compile to 700 instructions");
    s.reset();
    bs.ResumeTiming();
  }
  bs.SetLabel("ms per compile = real time / 1e6");
}
BENCHMARK(BM_CompileFullPlant)->Unit(benchmark::kMillisecond);

// By-tag access to the first and the last point of a named store.
void tagAccess(benchmark::State& bs, int point) {
  PlantDir dir;
  dir.write("EXFORM.DAT", dir.path() + "/plant.lst\n");
  dir.write("plant.lst", "152," + dir.path() + "/names.dat\n");
  std::string names;
  for (int i = 1; i <= 5000; ++i) names += std::to_string(i) + ",TAG" + std::to_string(i) + ",Point\n";
  dir.write("names.dat", names);
  auto s = compilePlant(dir);
  std::string tag = "TAG" + std::to_string(point);
  double v = 0.0;
  for (auto _ : bs) {
    v += 1.0;
    tervin::VSETT(*s, tag.c_str(), v);
    benchmark::DoNotOptimize(tervin::VGETT(*s, tag.c_str()));
  }
  bs.counters["ns_per_call"] = benchmark::Counter(2.0 * static_cast<double>(bs.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  bs.SetLabel("one VSETT and one VGETT per iteration");
}
void BM_TagAccessFirst(benchmark::State& bs) { tagAccess(bs, 1); }
void BM_TagAccessMiddle(benchmark::State& bs) { tagAccess(bs, 2500); }
void BM_TagAccessLast(benchmark::State& bs) { tagAccess(bs, 5000); }
BENCHMARK(BM_TagAccessFirst);
BENCHMARK(BM_TagAccessMiddle);
BENCHMARK(BM_TagAccessLast);

// The 700-instruction task with the reload flag and image slots named, the
// flag down and written long ago, so that every CALCULATE checks the flag
// file (by its stamp) and reloads nothing; beside the same task without the
// slots, both measured back to back (best of several rounds each). The goal
// is a ratio of at most 1.2.
void BM_ReloadFlagNamedRatio(benchmark::State& bs) {
  PlantDir plain, named;
  writeArithmeticPlant(plain, 175, false);
  writeArithmeticPlant(named, 175, false);
  const std::string flag = named.path() + "/flag.dat";
  std::ofstream(named.path() + "/plant.lst", std::ios::app)
      << "169," << flag << "\n170," << named.path() << "/image.dat\n";
  auto a = compilePlant(plain);
  auto b = compilePlant(named);  // writes the image and raises the flag
  tervin::CALCULATE(*b, 1);       // reloads it and lowers the flag
  const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  if (a->tasks[1].npt != 700 || b->tasks[1].npt != 700 ||
      ::utimensat(AT_FDCWD, flag.c_str(), longAgo, 0) != 0) {
    bs.SkipWithError("plants did not compile to 700 instructions, or the flag is missing");
    return;
  }
  auto best = [](State& s) {
    double bestNs = 1e300;
    for (int round = 0; round < 15; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int rep = 0; rep < 400; ++rep) {
        tervin::CALCULATE(s, 1);
        benchmark::DoNotOptimize(s.store.value[201]);
      }
      const auto t1 = std::chrono::steady_clock::now();
      bestNs = std::min(bestNs, std::chrono::duration<double, std::nano>(t1 - t0).count() / 400.0);
    }
    return bestNs;
  };
  double plainNs = 0.0, namedNs = 0.0;
  for (auto _ : bs) {
    plainNs = best(*a);
    namedNs = best(*b);
  }
  bs.counters["plain_ns_per_calculate"] = plainNs;
  bs.counters["flag_named_ns_per_calculate"] = namedNs;
  bs.counters["ratio"] = namedNs / plainNs;
  std::printf("700-instruction task with / without the reload flag named: %.0f ns / %.0f ns = ratio %.3f "
              "(goal <= 1.2)\n", namedNs, plainNs, namedNs / plainNs);
  const double fixed = std::max(0.0, namedNs - plainNs);
  std::printf("  fixed cost of the reload check with nothing raised: %.1f ns per calculate (goal <= 50): %s\n",
              fixed, fixed <= 50.0 ? "met" : "NOT MET");
  bs.counters["fixed_ns"] = fixed;
}
BENCHMARK(BM_ReloadFlagNamedRatio)->Iterations(1);

}  // namespace
