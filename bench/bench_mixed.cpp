// The mixed workload (bench/mixed_workload.h) for the generated code, the
// interpreter, muparser and native C++, one task (about 700 operations) and
// seven tasks (about 4900), in ns per operation with the ratios; and the time
// the code generator takes for a full-size plant.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "figures.h"
#include "plants.h"
#include "control/calculate.h"
#include "executor/jit.h"
#include "state/tables.h"
#include "mixed_workload.h"
#include "peer_engines.h"
#include "state/state.h"

#ifdef TERVIN_HAVE_MUPARSER
#include <muParser.h>
#endif

namespace tervin::bench {
void mixedNativeTask1(double* v, const double* c);
void mixedNativeTask2(double* v, const double* c);
void mixedNativeTask3(double* v, const double* c);
void mixedNativeTask4(double* v, const double* c);
void mixedNativeTask5(double* v, const double* c);
void mixedNativeTask6(double* v, const double* c);
void mixedNativeTask7(double* v, const double* c);
}  // namespace tervin::bench

namespace {

using namespace tervin::bench;
using tervin::State;

using NativeTask = void (*)(double*, const double*);
constexpr NativeTask kNative[] = {nullptr, mixedNativeTask1, mixedNativeTask2, mixedNativeTask3,
                                  mixedNativeTask4, mixedNativeTask5, mixedNativeTask6, mixedNativeTask7};

// The workload's first `tasks` tasks compiled twice, for the generated code
// and for the interpreter, with the operation count.
struct MixedPlant {
  PlantDir dir;
  std::unique_ptr<State> generated, interpreted;
  int operations = 0;
  bool compiledAsDescribed = true;

  explicit MixedPlant(int tasks) {
    dir.write("EXFORM.DAT", dir.path() + "/plant.lst\n");
    std::string list = "150," + dir.path() + "/values.dat\n";
    // Lines of 80 columns: five values after the first point's number.
    std::string values;
    for (int i = 1; i <= kMixedInputs; i += 5) {
      values += std::to_string(i);
      for (int j = i; j < i + 5 && j <= kMixedInputs; ++j) values += "," + literalText(mixedInput(j));
      values += "\n";
    }
    dir.write("values.dat", values);
    auto var = [](int n) { return mixedTag(n); };
    auto cons = [](int j) { return "K" + std::to_string(j); };
    for (int t = 1; t <= tasks; ++t) {
      std::string src = "*CONS\n";
      for (int j = 1; j <= 5; ++j) src += "K" + std::to_string(j) + "=" + literalText(kMixedConstants[j - 1]) + "\n";
      src += "*FORM\n";
      const auto task = mixedTask(t);
      for (const Statement& s : task) src += statementText(s, Dialect::Formula, var, cons);
      const std::string name = "task" + std::to_string(t) + ".f";
      dir.write(name, src);
      list += std::to_string(153 + t) + "," + dir.path() + "/" + name + "\n";
      operations += mixedOperations(task);
    }
    dir.write("plant.lst", list);
    generated = compilePlant(dir);
    interpreted = compilePlant(dir);
    tervin::exec::setJitEnabled(*interpreted, false);
    int instructions = 0, failures = 0;
    for (int t = 1; t <= tasks; ++t) {
      instructions += generated->tasks[t].npt;
      tervin::CALCULATE(*interpreted, t);
      for (int i = 1; i <= interpreted->tasks[t].npt; ++i) failures += interpreted->tasks[t].inst[i].status != 0;
    }
    compiledAsDescribed = instructions == operations && failures == 0;
  }
};

void calculateAll(State& s, int tasks) {
  for (int t = 1; t <= tasks; ++t) tervin::CALCULATE(s, t);
}

// Native values: inputs and results in one array indexed by point number.
struct NativeValues {
  std::vector<double> v = std::vector<double>(tervin::kPoints + 1, 0.0);
  double c[6] = {0.0};
  NativeValues() {
    for (int i = 1; i <= kMixedInputs; ++i) v[static_cast<size_t>(i)] = mixedInput(i);
    for (int j = 1; j <= 5; ++j) c[j] = kMixedConstants[j - 1];
  }
  void run(int tasks) {
    for (int t = 1; t <= tasks; ++t) kNative[t](v.data(), c);
  }
};

#ifdef TERVIN_HAVE_MUPARSER
// Every statement as a muparser expression over the same values.
struct MuparserPlant {
  NativeValues values;
  std::vector<std::unique_ptr<mu::Parser>> parsers;
  std::vector<int> targets;
  explicit MuparserPlant(int tasks) {
    auto var = [](int n) { return "v" + std::to_string(n); };
    auto cons = [](int j) { return "k" + std::to_string(j); };
    for (int t = 1; t <= tasks; ++t) {
      for (const Statement& s : mixedTask(t)) {
        auto p = std::make_unique<mu::Parser>();
        std::vector<Operand> used = {s.first};
        for (const Operation& op : s.ops) used.push_back(op.operand);
        for (const Operand& o : used) {
          if (o.kind == Operand::Input || o.kind == Operand::Result)
            p->DefineVar(var(o.index), &values.v[static_cast<size_t>(o.index)]);
          else if (o.kind == Operand::Constant)
            p->DefineVar(cons(o.index), &values.c[o.index]);
        }
        p->SetExpr(statementText(s, Dialect::Muparser, var, cons));
        p->Eval();
        parsers.push_back(std::move(p));
        targets.push_back(s.target);
      }
    }
  }
  void run() {
    for (size_t k = 0; k < parsers.size(); ++k) values.v[static_cast<size_t>(targets[k])] = parsers[k]->Eval();
  }
};
#endif

void perOperation(benchmark::State& bs, int operations) {
  bs.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(operations) * static_cast<double>(bs.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MixedGenerated(benchmark::State& bs) {
  const int tasks = static_cast<int>(bs.range(0));
  MixedPlant p(tasks);
  for (auto _ : bs) {
    calculateAll(*p.generated, tasks);
    benchmark::DoNotOptimize(p.generated->store.value[kMixedResultBase + 1]);
  }
  perOperation(bs, p.operations);
}
void BM_MixedInterpreter(benchmark::State& bs) {
  const int tasks = static_cast<int>(bs.range(0));
  MixedPlant p(tasks);
  for (auto _ : bs) {
    calculateAll(*p.interpreted, tasks);
    benchmark::DoNotOptimize(p.interpreted->store.value[kMixedResultBase + 1]);
  }
  perOperation(bs, p.operations);
}
void BM_MixedNative(benchmark::State& bs) {
  const int tasks = static_cast<int>(bs.range(0));
  NativeValues n;
  for (auto _ : bs) {
    n.run(tasks);
    benchmark::DoNotOptimize(n.v[kMixedResultBase + 1]);
    benchmark::ClobberMemory();
  }
  perOperation(bs, MixedPlant(tasks).operations);
}
BENCHMARK(BM_MixedGenerated)->Arg(1)->Arg(7);
BENCHMARK(BM_MixedInterpreter)->Arg(1)->Arg(7);
BENCHMARK(BM_MixedNative)->Arg(1)->Arg(7);

#ifdef TERVIN_HAVE_MUPARSER
void BM_MixedMuparser(benchmark::State& bs) {
  const int tasks = static_cast<int>(bs.range(0));
  MuparserPlant m(tasks);
  for (auto _ : bs) {
    m.run();
    benchmark::DoNotOptimize(m.values.v[kMixedResultBase + 1]);
  }
  perOperation(bs, MixedPlant(tasks).operations);
}
BENCHMARK(BM_MixedMuparser)->Arg(1)->Arg(7);
#endif


// Engines timed in interleaved rounds (one batch of each per round, so that
// the load of a shared machine falls on all alike): ns per operation.
struct Engine {
  const char* name;
  std::function<void()> body;
  std::vector<double> ns;
};
void interleaved(std::vector<Engine>& engines, int operations, int reps, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Engine& e : engines) {
      if (!e.body) continue;
      const auto t0 = std::chrono::steady_clock::now();
      for (int rep = 0; rep < reps; ++rep) e.body();
      const auto t1 = std::chrono::steady_clock::now();
      e.ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / (reps * double(operations)));
    }
  }
}


// All engines side by side, min/median of interleaved rounds, with the
// ratios and their goals: the generated code at most 0.5 times exprtk's
// time, at most 0.10 times muparser's, within 5 times the native floor.
void BM_MixedSummary(benchmark::State& bs) {
  for (auto _ : bs) {
    std::printf("\nmixed workload, ns per operation, min/median of 21 interleaved rounds\n");
    for (int tasks : {1, 7}) {
      MixedPlant p(tasks);
      if (!p.compiledAsDescribed) std::printf("warning: the tasks did not compile to %d instructions, or some fail\n", p.operations);
      const int reps = tasks == 1 ? 400 : 60;
      NativeValues n, ex, te;
      std::vector<Engine> engines;
      engines.push_back({"generated", [&] { calculateAll(*p.generated, tasks); }, {}});
      engines.push_back({"interpreter", [&] { calculateAll(*p.interpreted, tasks); }, {}});
      engines.push_back({"native", [&] { n.run(tasks); benchmark::ClobberMemory(); }, {}});
#ifdef TERVIN_HAVE_MUPARSER
      MuparserPlant m(tasks);
      engines.push_back({"muparser", [&] { m.run(); }, {}});
#else
      engines.push_back({"muparser", nullptr, {}});
#endif
      auto exprtk = makeExprtk(tasks, ex.v.data(), ex.c);
      auto tinyexpr = makeTinyexpr(tasks, te.v.data(), te.c);
      engines.push_back({"exprtk", exprtk ? std::function<void()>([&] { exprtk->run(); }) : nullptr, {}});
      engines.push_back({"tinyexpr", tinyexpr ? std::function<void()>([&] { tinyexpr->run(); }) : nullptr, {}});
      interleaved(engines, p.operations, reps, 21);
      std::printf("%d task(s), %d operations:\n", tasks, p.operations);
      Spread by[6];
      for (size_t e = 0; e < engines.size(); ++e) {
        by[e] = spreadOf(engines[e].ns);
        if (engines[e].body) std::printf("  %-12s %8.3f / %8.3f\n", engines[e].name, by[e].min, by[e].median);
        else std::printf("  %-12s %8s   (absent)\n", engines[e].name, "-");
        bs.counters[std::string(engines[e].name) + "_ns_" + std::to_string(tasks)] = by[e].min;
      }
      const double gen = by[0].min;
      auto ratio = [&](int e) { return by[e].min > 0.0 ? gen / by[e].min : 0.0; };
      goalLine("generated / exprtk (min)", ratio(4), 0.5);
      goalLine("generated / muparser (min)", ratio(3), 0.10);
      goalLine("generated / native (min)", ratio(2), 5.0);
      std::printf("  %-34s %8.3f\n", "generated / tinyexpr (min)", ratio(5));
      std::printf("  %-34s %8.3f\n", "interpreter / generated (min)", by[1].min / gen);
    }
  }
}
BENCHMARK(BM_MixedSummary)->Iterations(1);

// Code generation for all seven tasks of a compiled full-size plant (about
// 4900 instructions; goal under 3 ms): the first instruction's marker is
// toggled between two equivalent negative values, so that every task's words
// differ from those of its code and each round generates all seven anew.
void BM_GenerateFullPlant(benchmark::State& bs) {
  MixedPlant p(7);
  State& s = *p.generated;
  int16_t flip = -1;
  for (auto _ : bs) {
    flip = flip == -1 ? -2 : -1;
    for (int t = 1; t <= 7; ++t) {
      if (s.tasks[t].inst[1].mark <= 0) s.tasks[t].inst[1].mark = flip;
      tervin::noteTablesChanged(s);
      if (!tervin::generateCode(s, t)) bs.SkipWithError("no code generated");
    }
  }
  bs.counters["instructions"] = p.operations;
  bs.SetLabel("ms per full-size plant = real time / 1e6");
}
BENCHMARK(BM_GenerateFullPlant)->Unit(benchmark::kMillisecond);

// The compile of the same plant followed by the code generation of its tasks
// (goal under 3 ms).
void BM_CompileAndGenerateFullPlant(benchmark::State& bs) {
  MixedPlant p(7);
  for (auto _ : bs) {
    auto s = compilePlant(p.dir);
    for (int t = 1; t <= 7; ++t) benchmark::DoNotOptimize(tervin::generateCode(*s, t));
    bs.PauseTiming();
    s.reset();
    bs.ResumeTiming();
  }
}
BENCHMARK(BM_CompileAndGenerateFullPlant)->Unit(benchmark::kMillisecond);

}  // namespace
