// Section driver of a formula source: section keywords, dispatch of each line
// to its section's compiler, *VALUE renames, *CONS constants, the per-line
// listing lines and the optional test execution of a new *FORM statement.
#include "compiler/formc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "compiler/codegen.h"
#include "compiler/names.h"
#include "compiler/scanner.h"
#include "compiler/trans.h"
#include "executor/xqt.h"
#include "diag/mess.h"
#include "frontend/numscan.h"
#include "diag/tracker.h"
#include "state/tagindex.h"
#include "platform/ascii.h"

namespace tervin {

using codegen::bounded;

namespace {

// Section codes ICD.
enum Section : int {
  kNone = 0, kValue = 1, kValue2 = 2, kCons = 3, kFunc = 4, kForm = 5, kQuit = 6, kExit = 7,
  kEnd = 8,
};

// Keyword rows; only the first three characters of an entry are compared, so
// "*" and the first two letters of a keyword in any case select it. Entry 2
// repeats entry 1 and is never selected.
constexpr std::array<std::array<std::string_view, 8>, 4> kKeywords = {{
    {"*vale", "*value", "*cons", "*func", "*form", "*quit", "*exit", "*end"},
    {"*Vale", "*Value", "*Cons", "*Func", "*Form", "*Quit", "*Exit", "*End"},
    {"*vALU", "*vALUE", "*cONS", "*fUNC", "*fORM", "*qUIT", "*eXIT", "*eND"},
    {"*VALU", "*VALUE", "*CONS", "*FUNC", "*FORM", "*QUIT", "*EXIT", "*END"},
}};
constexpr std::array<int, 4> kRowOrder = {3, 2, 0, 1};  // last row first, then third, first, second

int keywordSection(const Name8& word) {
  for (const int row : kRowOrder)
    for (int k = 1; k <= 8; ++k)
      if (std::equal(word.begin(), word.begin() + 3, kKeywords[row][k - 1].begin())) return k;
  return 0;
}

// "*COMMENT" selects *CONS: only "*" and two letters are compared. A word
// that is neither a beginning of its keyword nor starts with all of it was
// most likely not meant as that keyword.
void checkKeywordSpelling(State& s, const Name8& word, int k, int wordEnd) {
  const std::string_view keyword = kKeywords[3][k - 1].substr(1);
  const std::string w = ascii::upperCase(trimName(view(word)).substr(1));
  const size_t n = std::min(w.size(), keyword.size());
  if (w.compare(0, n, keyword, 0, n) == 0) return;
  std::string shown(1, '*');
  shown.append(keyword.data(), keyword.size());
  note(s, Problem::SectionSpelling, {1, wordEnd}, {trimName(view(word)), shown});
}

bool listingOn(const State& s) { return s.listingUnit > 0; }

void write(State& s, const io::ListRecord& r) { s.channels.writeRecord(s.listingUnit, r.str()); }

// Constants defined since the last listing, under INDX(15).
void listConstants(State& s) {
  Task& t = s.task();
  io::ListRecord head;
  head << " CONS" << t.ncons;
  write(s, head);
  const int n = bounded(t.ncons, kMaxCons);
  for (int i = std::max(s.nextConsToList, 1); i <= n; ++i) {
    io::ListRecord r;
    r << i << " " << view(t.consName[i]) << t.consValue[i];
    write(s, r);
  }
  s.nextConsToList = t.ncons + 1;
}

// The task's last table function, under INDX(14), once it has an ordinate
// that is not zero.
void listFunction(State& s) {
  Task& t = s.task();
  if (t.nf1 < 1 || t.nf1 > kMaxFuncN) return;
  const int j = t.nf1;
  const int first = std::max(t.funcFirst[j], 1);
  const int last = std::min(t.funcLast[j], kMaxFuncD);
  float sum = 0.0f;
  for (int i = first; i <= last; ++i) sum += static_cast<float>(std::fabs(t.funcY[i]));
  if (!(sum > 0.0f)) return;
  io::ListRecord head;
  head << " NF1,NF2" << t.nf1 << s.nf2;
  write(s, head);
  io::ListRecord range;
  range << view(t.funcName[j]) << t.funcFirst[j] << t.funcLast[j];
  write(s, range);
  for (int i = first; i <= last; ++i) {
    io::ListRecord r;
    r << i << t.funcX[i] << t.funcY[i];
    write(s, r);
  }
}

// After a *FORM statement: the listing lines of INDX(16), (11), (12), then
// under INDX(16) the test execution of the statement's new instructions.
void afterStatement(State& s, int first, int length) {
  Task& t = s.task();
  if (s.indx[16] > 0) s.channels.writeRecord(s.listingUnit, "");
  if (s.indx[11] > 0) {
    io::ListRecord r;
    r << " NP,NC,NQ,NT" << t.np << t.nc << s.nq << s.nt;
    write(s, r);
  }
  if (s.indx[16] > 0) {
    io::ListRecord r;
    r << length << " " << std::string_view(&s.stmt[1], static_cast<size_t>(length));
    write(s, r);
  }
  const int last = std::min(t.npt, kMaxInst);
  if (s.indx[12] > 0) {
    for (int i = std::max(first, 1); i <= last; ++i) {
      const Instruction& in = t.inst[i];
      io::ListRecord r;
      r << i << static_cast<int>(in.a) << static_cast<int>(in.op) << static_cast<int>(in.b)
        << static_cast<int>(in.r);
      write(s, r);
    }
  }
  if (s.indx[16] > 0) {
    for (int i = std::max(first, 1); i <= last; ++i) XQT(s, i, s.listingUnit);
    if (s.indx[11] > 0) {
      io::ListRecord r;
      r << " TEST-XQT-END" << s.kt;
      write(s, r);
    }
  }
}

}  // namespace

void FORMC(State& s, int& icd) {
  // The statement length word, held within the statement storage.
  const int l = std::clamp(s.indx[24], 1, kStmtChars + 1);
  s.scanLength = l;
  s.indx[24] = 0;
  s.indx[23] = 1;
  const int first = s.task().npt + 1;
  if (s.task().ncons == 0) s.nextConsToList = 1;

  Name8 word = blankName();
  int ipos = 0, ival = 0, itype = 0;
  float rval = 0.0f;
  NUMSCN(1, ipos, 20, ival, rval, word, &s.stmt[1], l - 1, itype);

  // The first word ends before the character that stopped the scan.
  const int wordEnd = std::max(1, itype == -2 ? ipos : ipos - 1);
  if (word[0] == '*') {
    const int k = keywordSection(word);
    if (k == 0) return raise(s, Problem::UnknownSection, view(word), {1, wordEnd});
    if (recording(s)) checkKeywordSpelling(s, word, k, wordEnd);
    if (s.indx[11] > 0 && listingOn(s)) {
      io::ListRecord r;
      r << "ICD=" << k << " (" << view(word) << ")";
      write(s, r);
    }
    icd = k;
    if (k == kQuit) s.indx[23] = -1;
    if (k == kExit) s.indx[23] = 0;
    return;
  }

  switch (icd) {
    case kNone:
      return raise(s, Problem::StatementOutsideSection, view(word), {1, l - 1});
    case kValue:
    case kValue2:
      CVALU(s);
      return;
    case kCons:
      CCONS(s);
      if (listingOn(s) && s.indx[15] > 0) listConstants(s);
      return;
    case kFunc:
      CFUNC(s);
      if (listingOn(s) && s.indx[14] > 0) listFunction(s);
      return;
    case kForm:
      CFORM(s);
      // A failed statement is rolled back: its instructions are not kept.
      s.task().np = s.task().npt;
      // The word doubles as the *FUNC continuation flag; a statement's last
      // operand must not open a list in a later *FUNC section.
      s.operandFlag = 0;
      if (listingOn(s)) afterStatement(s, first, l - 1);
      return;
    default:  // kQuit, kExit, kEnd: lines are ignored
      return;
  }
}

void CVALU(State& s) {
  s.ira = 0;
  Name8 name = blankName();
  double value = 0.0;
  int kind = 0, err = 0;
  auto next = [&]() {
    GETTOK(s, name, value, kind, err);
    return err == 0;
  };
  for (;;) {
    if (!next()) return;
    const Name8 newTag = name;
    if (kind != kTokName) return raise(s, Problem::BadValueLine, view(newTag));
    if (!next()) return;
    if (kind != kTokEquals) return raise(s, Problem::BadValueLine, view(newTag));
    if (!next()) return;
    if (kind != kTokName) return raise(s, Problem::BadValueLine, view(newTag));
    const Name8 oldTag = name;

    // The lowest point 1..NVALUE with the old tag takes the new one.
    const int point = tagFindFirst(s, oldTag);
    if (point == 0) {
      if (!recording(s)) return MESS(s, 2, view(oldTag));
      Nearest nearest(trimName(view(oldTag)));
      nearest.offerTags(s);
      const std::string hint = nearest.hint();
      return raise(s, Problem::UnknownTag, view(oldTag), {}, {}, hint);
    }
    const auto before = s.store.name[point];
    std::copy(newTag.begin(), newTag.end(), s.store.name[point].begin() + 12);
    tagIndexRenamed(s, point, before);

    if (!next() || kind == kTokEnd) return;
    if (kind != kTokComma) return raise(s, Problem::BadValueLine, view(newTag));
  }
}

void CCONS(State& s) {
  Task& t = s.task();
  s.ira = 0;
  const int saved = t.ncons;
  const int mcons = bounded(s.mcons, kMaxCons);
  Name8 name = blankName();
  double value = 0.0;
  int kind = 0, err = 0;
  auto next = [&]() {
    GETTOK(s, name, value, kind, err);
    if (err != 0) t.ncons = saved;
    return err == 0;
  };
  // A failed line drops every constant it defined.
  Span nameSpan;
  auto fail = [&](Problem p, const Name8& text, Span span = {}) {
    t.ncons = saved;
    raise(s, p, view(text), span);
  };

  for (;;) {
    if (!next()) return;
    const Name8 cname = name;
    if (recording(s)) nameSpan = {s.source->tokenFrom, s.source->tokenTo};
    if (kind != kTokName) return fail(Problem::BadConsLine, cname);
    if (!next()) return;
    if (kind != kTokEquals) return fail(Problem::BadConsLine, cname);
    if (!next()) return;
    double sign = 1.0;
    if (kind == kTokMinus) {
      sign = -1.0;
      if (!next()) return;
    }
    if (kind != kTokNumber) return fail(Problem::BadConsLine, cname);

    for (int j = 1; j <= bounded(t.ncons, kMaxCons); ++j)
      if (t.consName[j] == cname) return fail(Problem::DuplicateConstant, cname, nameSpan);
    if (t.ncons < 0 || t.ncons >= mcons) return fail(Problem::ConstantTableFull, cname, nameSpan);
    ++t.ncons;
    t.consName[t.ncons] = cname;
    t.consValue[t.ncons] = sign * value;

    if (!next() || kind == kTokEnd) return;
    if (kind != kTokComma) return fail(Problem::BadConsLine, cname);
  }
}

}  // namespace tervin
