// The checker's compile and its warnings over the compiled tables: jumps and
// labels, table functions, tags, points written by two tasks, symbols read
// before they are written, IF relations and names that differ only in case.
// Every warning points at the statement (or name line) it comes from.
#include "check/check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/functab.h"
#include "control/compile.h"
#include "diag/runtime.h"
#include "diag/tracker.h"
#include "frontend/lines.h"
#include "isa/opcodes.h"
#include "state/slotpath.h"
#include "platform/stop.h"
#include "platform/ascii.h"

namespace tervin {
namespace {

using ascii::upperCase;

std::string tagOf(const State& s, int point) {
  return std::string(trimName(std::string_view(s.store.name[static_cast<size_t>(point)].data() + 12, 8)));
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Statement logs of one task with, for each table entry, the statement that
// added it.
struct TaskIndex {
  std::vector<const StatementLog*> label, jumpGoto, jumpIf, symbol, function, inst;
};

// The tables a TaskIndex covers: its entries, the table's storage size and
// the count that grows as a statement adds entries.
struct IndexedTable {
  std::vector<const StatementLog*> TaskIndex::*entries;
  int size;
  int32_t TableCounts::*count;
};
constexpr IndexedTable kIndexedTables[] = {
    {&TaskIndex::label, kMaxLabel, &TableCounts::nlab},  {&TaskIndex::jumpGoto, kMaxGoto, &TableCounts::ngo},
    {&TaskIndex::jumpIf, kMaxIf, &TableCounts::nif},      {&TaskIndex::symbol, kMaxSym, &TableCounts::nsym},
    {&TaskIndex::function, kMaxFuncN, &TableCounts::nf1}, {&TaskIndex::inst, kMaxInst, &TableCounts::npt},
};

// The index of every task, in one pass over the statement logs: an entry
// added by several statements (a table reset between them) names the last.
std::array<TaskIndex, kTasks + 1> indexTasks(const std::vector<StatementLog>& logs) {
  std::array<TaskIndex, kTasks + 1> index;
  for (TaskIndex& x : index)
    for (const IndexedTable& table : kIndexedTables) (x.*table.entries).assign(static_cast<size_t>(table.size) + 1, nullptr);
  for (const StatementLog& log : logs) {
    if (log.task < 1 || log.task > kTasks) continue;
    TaskIndex& x = index[static_cast<size_t>(log.task)];
    for (const IndexedTable& table : kIndexedTables) {
      const int lo = std::max(log.before.*table.count, 0);
      const int hi = std::min(log.after.*table.count, table.size);
      for (int k = lo + 1; k <= hi; ++k) (x.*table.entries)[static_cast<size_t>(k)] = &log;
    }
  }
  return index;
}

class Checker {
 public:
  Checker(State& s, SourceTracker& t, DiagnosticSink& out)
      : s_(s), t_(t), out_(out), index_(indexTasks(t.statements)) {}

  void run() {
    for (int k = 1; k <= std::min(s_.nkt, kTasks); ++k) {
      jumps(k);
      labels(k);
      functions(k);
      relations(k);
      readBeforeWrite(k);
      caseMismatch(k);
      neverReset(k);
      curves(k);
      targetTypos(k);
      loopConditions(k);
      sourceBytes(k);
    }
    writtenByTwoTasks();
    duplicateTags();
  }

 private:
  // ---- reporting ----
  void report(Problem p, const StatementLog* log, Span span,
              std::initializer_list<std::string_view> items, std::string_view hint = {}) {
    Diagnostic d = problemDiagnostic(p, items, hint);
    if (log != nullptr) {
      d.file = slotPath(s_, log->slot);
      d.slot = log->slot;
      d.task = log->task;
      d.statement = log->text;
      const int n = static_cast<int>(log->text.size());
      const int from = span.from > 0 ? span.from : 1;
      const int to = span.from > 0 ? span.to : n;
      const CharPos a = log->at(from), b = log->at(to);
      d.line = a.line;
      d.column = a.column;
      d.endColumn = (b.line == a.line && b.column > 0) ? b.column + 1 : 0;
    }
    out_.report(std::move(d));
  }

  // Positions of item in the statement text: its last occurrence when last,
  // else its first; the whole statement when it is not there.
  static Span find(const StatementLog* log, std::string_view item, bool last = false) {
    if (log == nullptr || item.empty()) return {};
    const size_t at = last ? log->text.rfind(item) : log->text.find(item);
    if (at == std::string::npos) return {};
    return {static_cast<int>(at) + 1, static_cast<int>(at + item.size())};
  }

  // ---- per task ----
  const TaskIndex& taskIndex(int k) const { return index_[static_cast<size_t>(k)]; }

  static bool fromColonlessStatement(const StatementLog* log) {
    return log != nullptr && log->text.find(':') == std::string::npos;
  }

  void jump(const Task& t, const Name8& label, int no, int jm, const StatementLog* log) {
    const std::string_view name = trimName(view(label));
    const Span span = find(log, name, true);
    if (jm <= 0) {
      Nearest nearest(name);
      for (int n = 1; n <= std::clamp(t.nlab, 0, kMaxLabel); ++n) nearest.offer(view(t.labels[n].label));
      const std::string hint = nearest.hint();
      // The label suggested is not reported again as never jumped to.
      if (!hint.empty()) suggested_.push_back(nearest.best());
      report(Problem::UndefinedLabel, log, span, {name}, hint);
    } else if (no <= 0) {
      report(Problem::JumpNeverTested, log, span, {name});
    } else if (jm > t.npt) {
      report(Problem::JumpLeavesTask, log, span, {name});
    } else if (jm == no) {
      report(Problem::JumpToSelf, log, span, {name});
    }
  }

  void jumps(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    suggested_.clear();
    for (int g = 1; g <= std::clamp(t.ngo, 0, kMaxGoto); ++g)
      jump(t, t.gotos[g].label, t.gotos[g].no, t.gotos[g].jm, taskIndex(k).jumpGoto[static_cast<size_t>(g)]);
    for (int e = 1; e <= std::clamp(t.nif, 0, kMaxIf); ++e)
      jump(t, t.ifs[e].label, t.ifs[e].no, t.ifs[e].jm, taskIndex(k).jumpIf[static_cast<size_t>(e)]);
  }

  void labels(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    const int nlab = std::clamp(t.nlab, 0, kMaxLabel);
    for (int n = 1; n <= nlab; ++n) {
      const Name8& label = t.labels[n].label;
      const StatementLog* log = taskIndex(k).label[static_cast<size_t>(n)];
      // A label made from a statement without ":" was reported as it was read.
      if (fromColonlessStatement(log)) continue;
      const std::string_view name = trimName(view(label));
      bool earlier = false;
      for (int m = 1; m < n && !earlier; ++m) earlier = t.labels[m].label == label;
      if (earlier) {
        report(Problem::DuplicateLabel, log, find(log, name), {name});
        continue;
      }
      bool used = false;
      for (int g = 1; g <= std::clamp(t.ngo, 0, kMaxGoto) && !used; ++g) used = t.gotos[g].label == label;
      for (int e = 1; e <= std::clamp(t.nif, 0, kMaxIf) && !used; ++e) used = t.ifs[e].label == label;
      used = used || std::find(suggested_.begin(), suggested_.end(), name) != suggested_.end();
      if (!used) report(Problem::UnusedLabel, log, find(log, name), {name});
    }
  }

  void functions(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    const int npt = std::clamp(t.npt, 0, kMaxInst);
    for (int j = 1; j <= std::clamp(t.nf1, 0, kMaxFuncN); ++j) {
      const StatementLog* log = taskIndex(k).function[static_cast<size_t>(j)];
      const std::string_view name = trimName(view(t.funcName[j]));
      bool used = false;
      for (int i = 1; i <= npt && !used; ++i) used = t.inst[i].op == exec::tableOpcode(j);
      if (!used) report(Problem::UnusedFunction, log, find(log, name), {name});
      const int lo = std::max(t.funcFirst[j], 1), hi = std::min(t.funcLast[j], kMaxFuncD);
      for (int i = lo + 1; i <= hi; ++i) {
        if (t.funcX[i] > t.funcX[i - 1]) continue;
        const std::string a = number(t.funcX[i]), b = number(t.funcX[i - 1]);
        report(Problem::DescendingAbscissas, log, {}, {name, a, b});
        break;
      }
    }
  }

  // Display name of an operand code of task t, as the executor shows it.
  std::string operandName(const Task& t, int code) const {
    const Operand o = decodeOperand(code);
    if (o.place == Place::Point) return tagOf(s_, o.index);
    if (o.place == Place::Cons && o.index <= kMaxCons) return std::string(trimName(view(t.consName[o.index])));
    if (o.place == Place::Sym && o.index <= kMaxSym) return std::string(trimName(view(t.symName[o.index])));
    if (o.place == Place::Tcon && o.index <= kMaxTcon) return number(t.tcon[o.index]);
    return "T:VAL";
  }

  void relations(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst); ++i) {
      const Instruction& in = t.inst[i];
      if (in.op != exec::kIf) continue;
      const StatementLog* log = taskIndex(k).inst[static_cast<size_t>(i)];
      const Operand rel = decodeOperand(in.relation());
      const bool symbol = rel.place == Place::Sym && rel.index <= kMaxSym;
      const std::string name = operandName(t, in.relation());
      const Span span = find(log, "," + name + ",");
      const Span word = span.from > 0 ? Span{span.from + 1, span.to - 1} : Span{};
      if (symbol && isRelationWord(t.symName[rel.index])) {
        if (upperCase(name) != name)
          report(Problem::RelationCase, log, word, {name}, "write '" + upperCase(name) + "'");
      } else {
        report(Problem::IfRelation, log, word, {name});
      }
    }
  }

  void readBeforeWrite(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    std::array<bool, kMaxSym + 1> written{}, reported{};
    auto read = [&](int code, const StatementLog* log) {
      const Operand o = decodeOperand(code);
      if (o.place != Place::Sym || o.index > kMaxSym) return;
      const int j = o.index;
      if (written[j] || reported[j] || isRelationWord(t.symName[j])) return;
      reported[j] = true;
      const std::string_view name = trimName(view(t.symName[j]));
      // The read, not the target: the last occurrence of the name.
      report(Problem::ReadBeforeWrite, log, find(log, name, true), {name});
    };
    const int npt = std::clamp(t.npt, 0, kMaxInst);
    const int nif = std::clamp(t.nif, 0, kMaxIf);
    for (int i = 1; i <= npt; ++i) {
      const Instruction& in = t.inst[i];
      const StatementLog* log = taskIndex(k).inst[static_cast<size_t>(i)];
      if (in.op != exec::kIf) read(in.a, log);
      read(in.b, log);
      if (const Operand r = decodeOperand(in.r); r.place == Place::Sym && r.index <= kMaxSym) written[r.index] = true;
      for (int e = 1; e <= nif; ++e)
        if (t.ifs[e].no == i) {
          read(t.ifs[e].a1, taskIndex(k).jumpIf[static_cast<size_t>(e)]);
          read(t.ifs[e].a2, taskIndex(k).jumpIf[static_cast<size_t>(e)]);
        }
    }
  }

  void caseMismatch(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    buildTagMap();
    const int nsym = std::clamp(t.nsym, 0, kMaxSym);
    for (int j = 1; j <= nsym; ++j) {
      if (isRelationWord(t.symName[j])) continue;
      const std::string_view name = trimName(view(t.symName[j]));
      const std::string up = upperCase(name);
      std::string_view kind;
      std::string other;
      for (int b = 1; b <= 21 && kind.empty(); ++b)
        if (builtinName(b) == up) kind = "built-in", other = std::string(builtinName(b));
      for (int c = 1; c <= std::clamp(t.ncons, 0, kMaxCons) && kind.empty(); ++c)
        if (upperCase(trimName(view(t.consName[c]))) == up)
          kind = "constant", other = std::string(trimName(view(t.consName[c])));
      for (int f = 1; f <= std::clamp(t.nf1, 0, kMaxFuncN) && kind.empty(); ++f)
        if (upperCase(trimName(view(t.funcName[f]))) == up)
          kind = "table function", other = std::string(trimName(view(t.funcName[f])));
      for (int m = 1; m < j && kind.empty(); ++m)
        if (upperCase(trimName(view(t.symName[m]))) == up)
          kind = "symbol", other = std::string(trimName(view(t.symName[m])));
      if (kind.empty())
        if (const auto it = tagsByUpper_.find(up); it != tagsByUpper_.end())
          kind = "tag", other = tagOf(s_, it->second);
      if (kind.empty() || other == name) continue;
      const StatementLog* log = taskIndex(k).symbol[static_cast<size_t>(j)];
      report(Problem::CaseMismatch, log, find(log, name), {name, kind, other},
             "did you mean '" + other + "'?");
    }
  }

  // ---- traps of the run time ----

  // Only a statement whose target is a symbol resets the quality sum.
  void neverReset(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    const int npt = std::clamp(t.npt, 0, kMaxInst);
    if (npt == 0) return;
    for (int i = 1; i <= npt; ++i)
      if (t.inst[i].mark > 0) return;
    const StatementLog* log = taskIndex(k).inst[1];
    std::string hint = "compute into a symbol of the task and copy it to the point";
    if (log != nullptr) {
      const std::string target = log->text.substr(0, std::min(log->text.find('='), log->text.size()));
      if (!target.empty() && log->text.find('=') != std::string::npos)
        hint += ", e.g. '" + target + "X" + log->text.substr(target.size()) + "' then '" + target + " = " + target +
                "X'";
      hint += ": a statement whose target is a symbol starts the quality sum afresh";
    }
    report(Problem::AccumulatorNeverReset, log, {}, {std::to_string(k)}, hint);
  }

  // FUNC3 with a literal curve number that names no curve.
  void curves(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst); ++i) {
      const Instruction& in = t.inst[i];
      const Operand curve = decodeOperand(in.a);
      if (in.op != exec::kCurveSave || curve.place != Place::Tcon || curve.index > kMaxTcon) continue;
      const double n = t.tcon[static_cast<size_t>(curve.index)];
      if (plantCurveExists(n)) continue;
      const StatementLog* log = taskIndex(k).inst[static_cast<size_t>(i)];
      report(Problem::NoSuchCurve, log, find(log, "FUNC3"), {number(n)}, "the curves are 1 to 14 and 21 to 38");
    }
  }

  // A symbol written but never read whose name is one edit from a tag: the
  // point was meant.
  void targetTypos(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    const int npt = std::clamp(t.npt, 0, kMaxInst);
    buildTagMap();
    std::array<bool, kMaxSym + 1> read{}, written{};
    auto mark = [](std::array<bool, kMaxSym + 1>& v, int code) {
      const Operand o = decodeOperand(code);
      if (o.place == Place::Sym && o.index <= kMaxSym) v[static_cast<size_t>(o.index)] = true;
    };
    for (int i = 1; i <= npt; ++i) {
      mark(read, t.inst[i].a);
      mark(read, t.inst[i].b);
      mark(written, t.inst[i].r);
    }
    for (int e = 1; e <= std::clamp(t.nif, 0, kMaxIf); ++e) {
      mark(read, t.ifs[e].a1);
      mark(read, t.ifs[e].a2);
    }
    for (int j = 1; j <= std::clamp(t.nsym, 0, kMaxSym); ++j) {
      if (!written[j] || read[j] || isRelationWord(t.symName[j])) continue;
      const std::string_view name = trimName(view(t.symName[j]));
      // A name that differs from a tag in case only is a case mismatch; one
      // or two letters are one edit from too many tags to guess.
      if (name.size() < 3 || tagsByUpper_.count(upperCase(name)) != 0) continue;
      std::string best;
      for (int pt = 1; pt <= kPoints && best.empty(); ++pt) {
        const std::string tag = tagOf(s_, pt);
        if (tag.empty() || tag == name) continue;
        const int cost = editCost(name, tag);
        if (cost == 3) best = tag;  // one edit, not of case only (see editCost; case-mismatch has those)
      }
      if (best.empty()) continue;
      const StatementLog* log = taskIndex(k).symbol[static_cast<size_t>(j)];
      report(Problem::TargetTypo, log, find(log, name), {name, best}, "did you mean '" + best + "'?");
    }
  }

  // An IF that jumps back and whose operands the loop body never writes.
  void loopConditions(int k) {
    const Task& t = s_.tasks[static_cast<size_t>(k)];
    const int npt = std::clamp(t.npt, 0, kMaxInst);
    for (int e = 1; e <= std::clamp(t.nif, 0, kMaxIf); ++e) {
      const IfEntry& f = t.ifs[e];
      if (f.jm < 1 || f.jm > f.no || f.no > npt) continue;
      bool changes = false;
      for (int i = f.jm; i <= f.no && !changes; ++i)
        changes = t.inst[i].r == f.a1 || t.inst[i].r == f.a2;
      // A point may be changed by the host between scans, never inside a loop.
      if (changes) continue;
      const StatementLog* log = taskIndex(k).jumpIf[static_cast<size_t>(e)];
      const std::string_view label = trimName(view(f.label));
      report(Problem::LoopConditionUnchanged, log, {}, {label},
             "write, inside the loop, what the IF tests");
    }
  }

  // The source file as bytes: characters outside ASCII (named) and text past
  // the 80 columns a line is read to.
  void sourceBytes(int k) {
    const int slot = kSlotListing + k;
    const std::string named = slotPath(s_, slot);
    if (named.empty()) return;
    std::ifstream in(s_.channels.resolve(named), std::ios::binary);
    if (!in) return;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string card = line.substr(0, std::min<size_t>(line.size(), kLineWidth));
      card.resize(kLineWidth, ' ');
      const int significant = LENSIG(card.data(), kLineWidth);
      if (n == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        reportAt(Problem::NonAsciiByte, slot, named, n, 1,
                 {"a byte-order mark (EF BB BF) at the start of the file", "the first line is not read as written"},
                 "save the file without a byte-order mark");
      } else {
        for (int c = 0; c < significant; ++c) {
          const unsigned char b = static_cast<unsigned char>(line[static_cast<size_t>(c)]);
          if (b < 0x80) continue;
          std::string what = "the byte " + hex(b), hint = "write it in ASCII";
          if (line.compare(static_cast<size_t>(c), 3, "\xE2\x88\x92") == 0) {
            what = "a minus sign U+2212 (E2 88 92)";
            hint = "write '-'";
          } else if (line.compare(static_cast<size_t>(c), 2, "\xC2\xB0") == 0 || b == 0xB0) {
            what = b == 0xB0 ? "a Latin-1 degree sign (B0)" : "a degree sign U+00B0 (C2 B0)";
            hint = "drop it, or put it in a comment after '!'";
          } else if (line.compare(static_cast<size_t>(c), 3, "\xEF\xBB\xBF") == 0) {
            what = "a byte-order mark (EF BB BF)";
            hint = "remove it";
          }
          reportAt(Problem::NonAsciiByte, slot, named, n, c + 1, {what, "it is no character of the language"}, hint);
          break;  // one per line
        }
      }
      // Past column 80, unless a comment began within the card.
      if (line.size() > static_cast<size_t>(kLineWidth) && significant > 0 &&
          card.find_first_of("!;") == std::string::npos) {
        std::string rest = line.substr(kLineWidth);
        rest = rest.substr(0, std::min(rest.find_first_of("!;"), rest.size()));
        while (!rest.empty() && rest.back() == ' ') rest.pop_back();
        if (!rest.empty())
          reportAt(Problem::PastLastColumn, slot, named, n, kLineWidth + 1, {rest},
                   "continue the statement on the next line after a '?'");
      }
    }
  }

  static std::string hex(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
  }

  // A warning at a line and column of a file (no statement).
  void reportAt(Problem p, int slot, const std::string& file, int line, int column,
                std::initializer_list<std::string_view> items, std::string_view hint) {
    Diagnostic d = problemDiagnostic(p, items, hint);
    d.file = file;
    d.slot = slot;
    d.line = line;
    d.column = column;
    d.task = slot - kSlotListing;
    out_.report(std::move(d));
  }

  // ---- across tasks ----
  void writtenByTwoTasks() {
    std::array<uint8_t, kPoints + 1> writer{};
    for (int k = 1; k <= std::min(s_.nkt, kTasks); ++k) {
      const Task& t = s_.tasks[static_cast<size_t>(k)];
      std::array<bool, kPoints + 1> seen{};
      for (int i = 1; i <= std::clamp(t.npt, 0, kMaxInst); ++i) {
        const Operand r = decodeOperand(t.inst[i].r);
        if (r.place != Place::Point) continue;
        const int p = r.index;
        if (seen[p]) continue;
        seen[p] = true;
        if (writer[p] == 0) {
          writer[p] = static_cast<uint8_t>(k);
          continue;
        }
        const StatementLog* log = taskIndex(k).inst[static_cast<size_t>(i)];
        const std::string tag = tagOf(s_, p);
        report(Problem::PointWrittenTwice, log, find(log, tag), {tag, std::to_string(writer[p]), std::to_string(k)});
      }
    }
  }

  void buildTagMap() {
    if (tagMapBuilt_) return;
    tagMapBuilt_ = true;
    for (int p = std::clamp(s_.nvalue, 0, kPoints); p >= 1; --p) tagsByUpper_[upperCase(tagOf(s_, p))] = p;
  }

  void duplicateTags() {
    const int nvalue = std::clamp(s_.nvalue, 0, kPoints);
    std::unordered_map<std::string, int> first;
    first.reserve(static_cast<size_t>(nvalue) * 2);
    for (int p = 1; p <= nvalue; ++p) {
      const std::string tag = tagOf(s_, p);
      if (tag.empty()) continue;
      const auto [it, added] = first.emplace(tag, p);
      if (added) continue;
      const int q = it->second;
      // Where the later of the two got its tag (the name file), else the earlier.
      const std::string a = std::to_string(q), b = std::to_string(p);
      Diagnostic d = problemDiagnostic(Problem::DuplicateTag, {a, b, tag, a});
      const int line = t_.tagLine[static_cast<size_t>(p)] > 0 ? t_.tagLine[static_cast<size_t>(p)]
                                                              : t_.tagLine[static_cast<size_t>(q)];
      if (line > 0) {
        d.file = t_.namesFile;
        d.slot = kSlotValueNames;
        d.line = line;
      }
      out_.report(std::move(d));
    }
  }

  State& s_;
  SourceTracker& t_;
  DiagnosticSink& out_;
  const std::array<TaskIndex, kTasks + 1> index_;
  std::vector<std::string> suggested_;  // labels offered for undefined ones
  std::unordered_map<std::string, int> tagsByUpper_;
  bool tagMapBuilt_ = false;
};

// Files in the order a compile reads them: EXFORM.DAT and the source list,
// the control file, the value name and data files, the task sources.
int slotRank(int slot) {
  switch (slot) {
    case 0: return 0;
    case kSlotControl: return 1;
    case kSlotValueNames: return 2;
    case kSlotValueData: return 3;
    default: return slot > kSlotListing && slot <= kSlotListing + kTasks ? 4 + slot - kSlotListing : 20;
  }
}

// True when the file begins with a byte-order mark.
bool startsWithByteOrderMark(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char b[3] = {};
  return in.read(b, 3) && b[0] == '\xEF' && b[1] == '\xBB' && b[2] == '\xBF';
}

// What one recorded compile keeps: its source tracker and the diagnostics
// it found, held back until flush puts them in order.
class Recording {
 public:
  Recording(State& s, DiagnosticSink& out) : s_(s), tracker_(std::make_unique<SourceTracker>()), out_(&out) {}
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  SourceTracker& tracker() { return *tracker_; }
  // The options of the compile with these records attached.
  CompileOptions options(CompileOptions options) {
    options.diagnostics = &buffer_;
    options.source = tracker_.get();
    return options;
  }
  void check(State& s) { Checker(s, *tracker_, buffer_).run(); }

  // Hands the diagnostics to the caller's sink, file by file (in the order
  // a compile reads them) and by line and column within a file.
  void flush() {
    nameByteOrderMarks();
    std::vector<std::string> files;
    auto rank = [&](const std::string& f) {
      const auto it = std::find(files.begin(), files.end(), f);
      return static_cast<size_t>(it - files.begin());
    };
    for (const Diagnostic& d : buffer_.items)
      if (std::find(files.begin(), files.end(), d.file) == files.end()) files.push_back(d.file);
    std::stable_sort(buffer_.items.begin(), buffer_.items.end(),
                     [&](const Diagnostic& a, const Diagnostic& b) {
                       const int sa = slotRank(a.slot), sb = slotRank(b.slot);
                       if (sa != sb) return sa < sb;
                       const size_t ra = rank(a.file), rb = rank(b.file);
                       if (ra != rb) return ra < rb;
                       if (a.line != b.line) return a.line < b.line;
                       return a.column < b.column;
                     });
    for (Diagnostic& d : buffer_.items) out_->report(std::move(d));
    buffer_.items.clear();
  }

 private:
  // A byte-order mark breaks the first line of any file (EXFORM.DAT, the
  // source list, a name or value file, a source): a diagnostic on that line
  // says so.
  void nameByteOrderMarks() {
    std::vector<std::pair<std::string, bool>> seen;
    for (Diagnostic& d : buffer_.items) {

      if (d.line != 1 || d.file.empty() || d.code == "non-ascii") continue;
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == d.file; });
      if (it == seen.end()) {
        seen.emplace_back(d.file, startsWithByteOrderMark(s_.channels.resolve(d.file)));
        it = seen.end() - 1;
      }
      if (!it->second) continue;
      const std::string bom = "the file begins with a byte-order mark (EF BB BF), read as part of its first "
                              "line: save it without one";
      d.hint = d.hint.empty() ? bom : bom + "; " + d.hint;
    }
  }

  State& s_;
  std::unique_ptr<SourceTracker> tracker_;
  DiagnosticList buffer_;
  DiagnosticSink* out_ = nullptr;
};

}  // namespace

// Hands the places of the compiled statements to the run-time sink, however
// the compile ends.
struct PlaceStatements {
  State& s;
  SourceTracker& t;
  ~PlaceStatements() {
    if (s.runtime == nullptr) return;
    try {
      s.runtime->placeStatements(s, t);
    } catch (...) {
      // Without memory for the places the records name the instruction only.
    }
  }
};

int checkPlant(State& s, DiagnosticSink& out, int sourceUnit, bool* setUp) {
  Recording rec(s, out);
  const PlaceStatements places{s, rec.tracker()};
  bool complete = true;
  try {
    COMPILE(s, sourceUnit, rec.options({.handover = false, .check = true}));
  } catch (const ProgramStop&) {
    // Only a source list that cannot be set up stops a checking compile; it
    // has been reported.
    complete = false;
  }
  if (complete && sourceUnit > 0) rec.check(s);
  rec.flush();
  if (setUp != nullptr) *setUp = complete;
  return rec.tracker().errors;
}

void compileRecorded(State& s, DiagnosticSink& out, int sourceUnit, const CompileOptions& options) {
  Recording rec(s, out);
  const PlaceStatements places{s, rec.tracker()};
  try {
    COMPILE(s, sourceUnit, rec.options(options));
  } catch (const ProgramStop& stop) {
    if (stop.reason == ProgramStop::Reason::ImageWritten) rec.check(s);
    rec.flush();
    throw;
  }
  if (sourceUnit > 0) rec.check(s);
  rec.flush();
}

}  // namespace tervin
