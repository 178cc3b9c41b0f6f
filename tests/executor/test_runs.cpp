// Straight runs (XQTRUN) and the calculate driver against the executor one
// instruction at a time: every program of the table below is built into
// identical fresh states and executed three ways, through XQT instruction by
// instruction, through XQTRUN and through CALCULATE; the states must then
// agree bit for bit in every value, quality word, status word and executor
// register, and the listings byte for byte. The programs are run more than
// once, with the tables, the operands or the instructions changed between
// the calls, so that stale decoded instructions would show.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/calculate.h"
#include "control/compile.h"
#include "executor/xqt.h"
#include "platform/records.h"
#include "state/tables.h"
#include "support/test_support.h"
#include "state/state.h"

namespace tervin::test {
namespace {

// Builds task tables of one state.
struct Plant {
  State& s;
  int k = 1;  // the task the helpers fill

  Task& t() { return s.tasks[static_cast<size_t>(k)]; }
  int point(int n, std::string_view tag, double value, int16_t quality = 0) {
    auto& rec = s.store.name[static_cast<size_t>(n)];
    rec.fill(' ');
    for (size_t c = 0; c < tag.size() && c < 12; ++c) rec[12 + c] = tag[c];
    s.store.value[static_cast<size_t>(n)] = value;
    s.store.quality[static_cast<size_t>(n)] = quality;
    return pointCode(n);
  }
  int sym(std::string_view name, double value = 0.0, int16_t quality = 0) {
    const int j = ++t().nsym;
    t().symName[static_cast<size_t>(j)] = makeName(name);
    t().symValue[static_cast<size_t>(j)] = value;
    t().symQuality[static_cast<size_t>(j)] = quality;
    return symCode(j);
  }
  int cons(std::string_view name, double value) {
    const int j = ++t().ncons;
    t().consName[static_cast<size_t>(j)] = makeName(name);
    t().consValue[static_cast<size_t>(j)] = value;
    return consCode(j);
  }
  int lit(double value) {
    const int j = ++t().nc;
    t().tcon[static_cast<size_t>(j)] = value;
    return tconCode(j);
  }
  static int temp(int j) { return tvalCode(j); }
  void emit(int a, int op, int b, int r, int mark = 0) {
    const int n = ++t().np;
    t().inst[static_cast<size_t>(n)] =
        Instruction{static_cast<int16_t>(a), static_cast<int16_t>(op), static_cast<int16_t>(b),
                    static_cast<int16_t>(r), static_cast<int16_t>(mark), 0};
    t().npt = t().np;
    noteTablesChanged(s);
  }
  // User table function j over the points (x, y) from FUNCD index lo on.
  void function(int j, int lo, const std::vector<std::pair<double, double>>& pts) {
    t().funcFirst[static_cast<size_t>(j)] = lo;
    t().funcLast[static_cast<size_t>(j)] = lo + static_cast<int>(pts.size()) - 1;
    for (size_t n = 0; n < pts.size(); ++n) {
      t().funcX[static_cast<size_t>(lo) + n] = pts[n].first;
      t().funcY[static_cast<size_t>(lo) + n] = pts[n].second;
    }
    if (t().nf1 < j) t().nf1 = j;
  }
};

// ---- the programs ----------------------------------------------------------

struct Program {
  const char* name;
  std::function<void(Plant&)> build;
};

void arithmetic(Plant& p) {
  const int p1 = p.point(1, "P1", 2.5, 3), p2 = p.point(2, "P2", -7.25, -2);
  const int p3 = p.point(3, "P3", 0.1, 1);
  const int y = p.sym("Y", 0.0, 4), z = p.sym("Z"), w = p.sym("W", 5.0, 7);
  const int f = p.cons("F", 1.0 / 3.0);
  p.emit(p1, 1, p2, p.temp(1), 1);
  p.emit(p.temp(1), 3, p.lit(1.1), p.temp(2));
  p.emit(p.temp(2), 2, f, p.temp(3));
  p.emit(p.temp(3), 4, p3, y, -1);
  p.emit(y, 10, y, z, 2);
  p.emit(z, 11, z, w);
  p.emit(w, 24, p1, p.temp(4));
  p.emit(p.temp(4), 25, p2, p.temp(5));
  p.emit(p.temp(5), 6, p.temp(5), p.point(4, "OUT", 9.0, 9), -2);
  p.emit(y, 1, y, y, 3);  // the result is also both operands
  p.emit(w, 3, w, w);
}

void failures(Plant& p) {
  const int zero = p.sym("ZERO", 0.0, 2), neg = p.point(5, "NEG", -4.0, 1);
  const int y = p.sym("Y", 11.0, 5), big = p.lit(1e20);
  p.emit(p.lit(1.0), 4, zero, y, 1);  // division by zero: message 21 with ZERO
  p.emit(y, 1, p.lit(1.0), p.temp(1));
  p.emit(p.lit(2.0), 4, p.lit(-0.0), p.temp(2));  // -0 divides by zero as well
  p.emit(neg, 15, neg, y);                        // square root: status 5
  p.emit(zero, 16, zero, y);                      // logarithm: status 3
  p.emit(p.lit(80.5), 17, p.lit(80.5), y);        // exponential: status 4
  p.emit(neg, 26, neg, y);                        // common logarithm: message only
  p.emit(big, 5, p.lit(2.0), y);                  // power: status 2
  p.emit(neg, 5, p.lit(0.5), y);                  // power: status 3
  p.emit(p.lit(10.0), 5, p.lit(40.5), y);         // power: status 4
  p.emit(y, 1, p.temp(1), p.temp(3));
  p.emit(p.temp(3), 6, p.temp(3), p.sym("LAST"), -1);
}

void powers(Plant& p) {
  const int y = p.sym("Y");
  const double cases[][2] = {{3, 0},     {3, -2},      {0, 0},     {-2, 2},       {2, 2.9995},
                             {2, 2.5},   {-1, 12345},  {-1, 12346}, {1, 2e9},     {0.5, 3000},
                             {-0.5, 3001}, {0, -3},    {2, 1e10},  {1.5, -7.0001}, {-0.0, 3}};
  int t = 0;
  for (const auto& c : cases) p.emit(p.lit(c[0]), 5, p.lit(c[1]), p.temp(++t));
  p.emit(p.temp(1), 1, p.temp(2), y, 1);
}

void savingOpcodes(Plant& p) {
  const int x = p.point(6, "X", 3.0, 1), s1 = p.sym("S", 0.001, 2);
  const int gt = p.sym("GT"), ge = p.sym("ge");
  const int y = p.sym("Y");
  p.emit(p.lit(7.5), 1, p.lit(1.0), p.temp(1), 1);  // r = 8.5 before the first saving opcode
  p.emit(x, 41, x, p.temp(2));                    // SWI: saves x, stores the stale 8.5
  p.emit(p.lit(2.0), 42, s1, p.temp(3));
  p.emit(x, 43, x, p.temp(4));                    // IF(3, GT, 2)
  p.emit(gt, 44, p.lit(2.0), p.temp(5));
  p.emit(x, 43, x, p.temp(6));                    // IF(3, ge, 3): lower case is no relation
  p.emit(ge, 44, x, p.temp(7));
  p.emit(p.lit(120.0), 45, p.lit(0.75), p.temp(8));  // HGAST
  p.emit(p.lit(0.04), 46, p.lit(0.08), p.temp(9));
  p.emit(p.lit(0.13), 47, p.lit(0.001), p.temp(10));
  p.emit(p.lit(2.0), 48, p.lit(4.0), p.temp(11));    // INTER, parabola
  p.emit(p.lit(1.0), 49, p.lit(2.0), p.temp(12));
  p.emit(p.lit(3.0), 50, p.lit(10.0), p.temp(13));
  p.emit(p.lit(20.0), 51, p.lit(40.0), p.temp(14));
  p.emit(p.lit(1.0), 48, p.lit(5.0), p.temp(15));    // INTER, straight lines, equal abscissas
  p.emit(p.lit(1.0), 49, p.lit(2.0), p.temp(16));
  p.emit(p.lit(2.0), 50, p.lit(10.0), p.temp(17));
  p.emit(p.lit(20.0), 51, p.lit(40.0), p.temp(18));
  p.emit(p.lit(1.0), 52, p.lit(1.0), p.temp(19));    // FUNC3
  p.emit(p.lit(50.0), 53, p.lit(0.0), p.temp(20));
  p.emit(p.lit(999.0), 52, p.lit(999.0), p.temp(21));  // a curve number no curve has
  p.emit(p.lit(50.0), 53, p.lit(0.0), p.temp(22));
  p.emit(p.temp(20), 1, p.temp(14), y, -1);
}

void builtins(Plant& p) {
  const int pr = p.point(7, "PR", 10.0, 1), tc = p.point(8, "TC", 300.0, 2);
  const int y = p.sym("Y");
  int t = 0;
  for (int op : {11, 12, 13, 14, 18, 15, 16, 17, 26})
    p.emit(p.lit(0.75), op, p.lit(0.75), p.temp(++t), op == 11 ? 1 : 0);
  for (int op : {19, 20, 22}) p.emit(pr, op, pr, p.temp(++t));
  p.emit(tc, 21, tc, p.temp(++t));
  p.emit(pr, 23, tc, p.temp(++t));
  p.emit(p.temp(t), 6, p.temp(t), y, -1);
}

void atmosphere(Plant& p) {
  p.s.indx[25] = 101325;  // MPa with the standard atmosphere
  const int g = p.point(9, "G", 0.0), tc = p.point(10, "T", 100.0);
  p.emit(g, 19, g, p.temp(1), 1);
  p.emit(tc, 21, tc, p.temp(2));
  p.emit(g, 23, tc, p.sym("H"), -1);
}

void unproducedOpcodes(Plant& p) {
  const int a = p.point(11, "A", 4.0, 3), y = p.sym("Y", 9.0, 1);
  p.emit(a, 1, a, p.temp(1), 1);
  for (int op : {0, -5, 7, 8, 9, 27, 31, 40, 54, 99, -32768}) {
    p.emit(a, op, a, y);
    p.emit(a, 41, a, p.temp(2));  // stores the result register, whatever came before
  }
  p.emit(y, 2, a, p.temp(3), -1);
}

void invalidCodes(Plant& p) {
  const int y = p.sym("Y", 1.0, 1);
  const int c = p.cons("C", 2.0), l = p.lit(3.0);
  p.point(1, "FIRST", 5.0, 1);
  p.point(5000, "LAST", 6.0, 2);
  const int codes[] = {-1, 0, 999, -1000, 10000, 32767, -32768,  // no place
                       6999, 7999, 8999, 9999, 9100, 6070,      // indexes beyond storage
                       6069, 7069, 8099, 9099, 1000, 5999};     // last entries of storage
  int t = 0;
  for (int code : codes) {
    const int mark = t == 0 ? 1 : 0;
    p.emit(code, 1, y, p.temp(++t), mark);
    p.emit(y, 3, code, p.temp(++t));
    p.emit(p.lit(4.5), 6, p.lit(4.5), code);  // stores only where the code names a place
  }
  p.emit(l, 6, l, c);  // constants are never stored
  p.emit(c, 6, c, l);
  p.emit(c, 1, l, y, -1);
}

void qualityWrap(Plant& p) {
  const int q = p.point(12, "Q", 1.0, 30000), n = p.point(13, "N", 1.0, -30000);
  const int y = p.sym("Y"), z = p.sym("Z");
  for (int k = 0; k < 6; ++k) p.emit(q, 1, q, y, k == 0 ? 1 : 0);
  p.emit(n, 1, n, z, -1);
  p.emit(n, 1, q, z, 0);  // marker 0: no reset
  p.emit(q, 1, n, y, 7);
}

void tableFunctions(Plant& p) {
  const int y = p.sym("Y");
  p.function(1, 1, {{0, 0}, {10, 100}, {20, 150}});
  p.function(2, 4, {{5, 42}});            // one point: its only ordinate
  p.function(3, 5, {{1, 1}, {1, 9}});     // equal abscissas: 0.0
  p.function(4, 7, {{0, 0}, {1, 1}});
  p.t().funcFirst[4] = 600;               // range past the points: 0.0
  p.t().funcLast[4] = 800;
  const double xs[] = {-5, 0, 5, 10, 15, 25};
  int t = 0;
  for (double x : xs) {
    const int mark = t == 0 ? 1 : 0;
    p.emit(p.lit(x), 101, p.lit(x), p.temp(++t), mark);
  }
  for (int op : {102, 103, 104, 105, 170, 171, 32767}) p.emit(p.lit(3.0), op, p.lit(3.0), p.temp(++t));
  p.emit(p.temp(3), 1, p.temp(7), y, -1);
}

const Program kPrograms[] = {
    {"arithmetic", arithmetic},       {"failures", failures},
    {"powers", powers},               {"savingOpcodes", savingOpcodes},
    {"builtins", builtins},           {"atmosphere", atmosphere},
    {"unproducedOpcodes", unproducedOpcodes}, {"invalidCodes", invalidCodes},
    {"qualityWrap", qualityWrap},     {"tableFunctions", tableFunctions},
};

// ---- changes between calls ---------------------------------------------------

struct Change {
  const char* name;
  std::function<void(State&)> apply;
};

void editInstructions(State& s) {
  Task& t = s.tasks[1];
  // Swap operands, turn the opcode, move the result: every word 1..4 changes.
  for (int i = 1; i <= t.npt; i += 2) std::swap(t.inst[i].a, t.inst[i].b);
  if (t.npt >= 2) {
    t.inst[2].op = 2;
    t.inst[2].r = 9050;
    t.inst[2].mark = 1;
  }
  if (t.npt >= 3) t.inst[3].r = t.inst[1].a;
  noteTablesChanged(s);
}

void editOperands(State& s) {
  Task& t = s.tasks[1];
  for (int j = 1; j <= kMaxSym; ++j) {
    t.symValue[j] += 1.5;
    t.symQuality[j] = static_cast<int16_t>(t.symQuality[j] + 3);
  }
  for (int j = 1; j <= kMaxCons; ++j) t.consValue[j] *= -2.0;
  for (int j = 1; j <= kMaxTcon; ++j) t.tcon[j] += 0.25;
  for (int j = 1; j <= kMaxTval; ++j) s.tval[j] = -s.tval[j];
  for (int n = 1; n <= 20; ++n) s.store.quality[n] = static_cast<int16_t>(s.store.quality[n] - 1);
  s.tasks[1].symName[1] = makeName("GT");
}

void newAtmosphere(State& s) { s.indx[25] = 1013250; }

// Task 1's tables replaced by another program's (as a reload or a second
// compile does): the words of most instructions differ from the decoded ones.
void replaceTables(State& s) {
  auto other = freshState();
  Plant p{*other};
  savingOpcodes(p);
  s.tasks[1] = other->tasks[1];
}

// Task 2 holds a copy of task 1 with its own symbols; running it between the
// calls moves the shared temporaries and the accumulator.
void otherTask(State& s) {
  s.tasks[2] = s.tasks[1];
  for (int j = 1; j <= kMaxSym; ++j) s.tasks[2].symValue[j] = j * 0.5;
  for (int j = 1; j <= kMaxTcon; ++j) s.tasks[2].tcon[j] = j - 40.0;
}

const Change kChanges[] = {
    {"none", [](State&) {}},       {"editInstructions", editInstructions},
    {"editOperands", editOperands}, {"newAtmosphere", newAtmosphere},
    {"replaceTables", replaceTables}, {"otherTask", otherTask},
};

// ---- the three ways of executing ------------------------------------------

enum class Way { Single, Run, Calculate };

struct Runner {
  Way way;
  std::unique_ptr<State> s = freshState();
  std::string path;

  Runner(Way w, TempDir& dir, const char* file) : way(w), path(dir.file(file)) {
    s->nkt = 7;
    s->kt = 1;
    setNumberedMessages(*s);
    EXPECT_TRUE(openListing(*s, path));
  }

  // Executes task k once, traced or not.
  void execute(int k, bool trace) {
    State& st = *s;
    const int lut = trace ? st.listingUnit : 0;
    switch (way) {
      case Way::Single:
        st.kt = k;
        for (int i = 1; i <= st.tasks[k].npt; ++i) XQT(st, i, lut);
        break;
      case Way::Run:
        st.kt = k;
        XQTRUN(st, 1, st.tasks[k].npt, lut);
        break;
      case Way::Calculate:
        st.indx[26] = trace ? 1 : 0;
        CALCULATE(st, k);
        st.indx[26] = 0;
        break;
    }
  }

  // The listing without the driver's own header lines.
  std::string listing() {
    std::string out;
    for (const std::string& line : listingLines(*s, path))
      if (line.find(" XQT:KT,NPT(KT)") == std::string::npos) out += line + "\n";
    return out;
  }
};

template <typename T>
bool sameBits(const T& x, const T& y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

// Everything the executor may touch, compared bit for bit; INDX(26) and
// INDX(30) belong to the driver.
void expectSameState(const State& x, const State& y) {
  EXPECT_TRUE(sameBits(x.store.value, y.store.value)) << "point values";
  EXPECT_TRUE(sameBits(x.store.quality, y.store.quality)) << "point quality words";
  for (int k = 1; k <= kTasks; ++k) {
    SCOPED_TRACE(k);
    const Task &a = x.tasks[k], &b = y.tasks[k];
    EXPECT_TRUE(sameBits(a.symValue, b.symValue)) << "symbol values";
    EXPECT_TRUE(sameBits(a.symQuality, b.symQuality)) << "symbol quality words";
    EXPECT_TRUE(sameBits(a.consValue, b.consValue)) << "named constants";
    EXPECT_TRUE(sameBits(a.tcon, b.tcon)) << "literal constants";
    for (int i = 1; i <= kMaxInst; ++i) {
      EXPECT_TRUE(sameBits(a.inst[i], b.inst[i])) << "instruction " << i;
      if (!sameBits(a.inst[i], b.inst[i])) break;
    }
  }
  EXPECT_TRUE(sameBits(x.tval, y.tval)) << "temporaries";
  EXPECT_TRUE(sameBits(x.tvalQuality, y.tvalQuality)) << "temporary quality words";
  EXPECT_EQ(x.qacc, y.qacc);
  EXPECT_TRUE(sameBits(x.a, y.a) && sameBits(x.b, y.b)) << "operand registers";
  EXPECT_TRUE(sameBits(x.r, y.r)) << "result register " << x.r << " " << y.r;
  EXPECT_EQ(view(x.nameA), view(y.nameA));
  EXPECT_EQ(view(x.nameB), view(y.nameB));
  EXPECT_TRUE(sameBits(x.savedFirst, y.savedFirst)) << "saved first argument";
  EXPECT_TRUE(sameBits(x.g1, y.g1) && sameBits(x.g2, y.g2) && sameBits(x.g3, y.g3) &&
              sameBits(x.g4, y.g4))
      << "gas arguments";
  const double xi[] = {x.im, x.ix, x.ix1, x.ix2, x.ix3, x.iy1, x.iy2, x.iy3};
  const double yi[] = {y.im, y.ix, y.ix1, y.ix2, y.ix3, y.iy1, y.iy2, y.iy3};
  EXPECT_TRUE(sameBits(xi, yi)) << "interpolation arguments";
  EXPECT_TRUE(sameBits(x.atmOffset, y.atmOffset));
  EXPECT_EQ(x.mpaFlag, y.mpaFlag);
  for (int n = 1; n <= kIndx; ++n)
    if (n != 26 && n != 30) {
      EXPECT_EQ(x.indx[n], y.indx[n]) << "INDX " << n;
    }
}

class RunsAgreeTest : public ::testing::TestWithParam<bool> {};

TEST_P(RunsAgreeTest, EveryProgramEveryChange) {
  const bool trace = GetParam();
  for (const Program& prog : kPrograms) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(std::string(prog.name) + " / " + change.name);
      TempDir dir;
      Runner single(Way::Single, dir, "single.txt"), run(Way::Run, dir, "run.txt"),
          calc(Way::Calculate, dir, "calc.txt");
      Runner* all[] = {&single, &run, &calc};
      for (Runner* w : all) {
        Plant p{*w->s};
        prog.build(p);
      }
      // Two calls, the change, two more calls (task 2 in between when it has
      // instructions), so that accumulators and decoded entries carry over.
      for (Runner* w : all) {
        w->execute(1, trace);
        w->execute(1, trace);
        change.apply(*w->s);
        if (w->s->tasks[2].npt > 0) w->execute(2, trace);
        w->execute(1, trace);
        w->execute(1, trace);
      }
      expectSameState(*single.s, *run.s);
      expectSameState(*single.s, *calc.s);
      const std::string reference = single.listing();
      EXPECT_EQ(reference, run.listing());
      EXPECT_EQ(reference, calc.listing());
      if (trace) {
        EXPECT_FALSE(reference.empty());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trace, RunsAgreeTest, ::testing::Bool());

// Runs over parts of the instructions, over numbers no instruction has, and
// without a current task behave as the same XQT calls.
TEST(RunRangesTest, PartialAndOutOfRangeRuns) {
  const struct {
    int kt, from, to;
    int32_t atmosphere;
  } rows[] = {
      {1, 3, 7, 0},      {1, 1, 1, 0},       {1, 5, 4, 101325}, {1, 0, 0, 101325},
      {1, -3, 2, 101325}, {1, 700, 703, 101325}, {1, 701, 701, 101325}, {0, 1, 3, 101325},
      {8, 2, 2, 101325}, {1, 4, 9, 101325},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.kt) + " " + std::to_string(row.from) + ".." +
                 std::to_string(row.to));
    TempDir dir;
    Runner single(Way::Single, dir, "single.txt"), run(Way::Run, dir, "run.txt");
    for (Runner* w : {&single, &run}) {
      Plant p{*w->s};
      arithmetic(p);
      p.t().inst[700] = p.t().inst[1];
      w->s->indx[25] = row.atmosphere;
      w->s->kt = row.kt;
    }
    for (int i = row.from; i <= row.to; ++i) XQT(*single.s, i, 0);
    XQTRUN(*run.s, row.from, row.to, 0);
    expectSameState(*single.s, *run.s);
  }
}


// Compiled tasks, and a second compile that puts other instructions at the
// same positions: the driver's runs and single instructions agree after each.
TEST(RunRangesTest, SecondCompileReplacesTheDecodedInstructions) {
  TempDir dir(true);
  const std::string sources[] = {
      "*FORM\nVALUE002 = VALUE001 * 2 + 1\nY = VALUE002 ** 2 - VALUE001\n"
      "VALUE003 = SQRT(Y) / VALUE004\nVALUE005 = SWI(Y, 3, VALUE001)\n",
      "*FORM\nVALUE003 = VALUE001 - 4\nVALUE002 = VALUE003 / VALUE004\n"
      "Z = MAX(VALUE002, 0.5) + ALOG(VALUE001)\nVALUE005 = Z * Z\n",
  };
  writeFile("control.dat", "END\nVALUE 20\nEND\n");
  writeFile("plant.lst", "151 control.dat\n154 src.for\n168 trace.txt\n");
  writeFile("EXFORM.DAT", "plant.lst\n");
  // Points 2 and 3 after each source; a failed division keeps the old value,
  // and a compile never clears point values.
  const double expected[][2] = {{6.0, 0.0}, {6.0, -1.5}};
  auto single = freshState(), run = freshState();
  int n = 0;
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    writeFile("src.for", source);
    for (State* st : {single.get(), run.get()}) {
      COMPILE(*st, 20);
      st->store.value[1] = 2.5;
      st->store.quality[1] = 3;
      st->store.value[4] = 0.0;  // a division by zero in both sources
    }
    ASSERT_GT(run->tasks[1].npt, 3);
    for (int call = 0; call < 2; ++call) {
      single->kt = 1;
      for (int i = 1; i <= single->tasks[1].npt; ++i) XQT(*single, i, 0);
      CALCULATE(*run, 1);
      expectSameState(*single, *run);
    }
    EXPECT_EQ(run->store.value[2], expected[n][0]);
    EXPECT_EQ(run->store.value[3], expected[n][1]);
    ++n;
  }
}

}  // namespace
}  // namespace tervin::test
