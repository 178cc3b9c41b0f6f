// Initial value files: the default point names, the value name file (slot
// 152: tag names and point texts), the value data file (slot 150: initial
// values) and the value listing. Both files advance the shared current point
// s.valuePoint, which carries over from file to file and compile to compile.
#include "frontend/valini.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "frontend/lines.h"
#include "frontend/numscan.h"
#include "diag/tracker.h"
#include "state/slotpath.h"
#include "state/tagindex.h"
#include "platform/ascii.h"

namespace tervin {
namespace {

constexpr int kPointNameChars = 12;  // characters 1..12 of a name record
constexpr int kTagOffset = 12;       // the tag name starts at character 13
constexpr int kTextChars = 54;

int pointsInUse(const State& s) { return std::clamp(s.nvalue, 0, kPoints); }

bool wordIsEnd(const Name8& word) { return view(word).substr(0, 3) == "END"; }

bool wordIsBlank(const Name8& word) { return word == blankName(); }

// "VALUE001" .. "VALUE999", "VALU1000" .. "VALU5000", blank padded to 12 and
// copied to the tag part, so that a default tag equals its point name. Every
// compile copies the records instead of formatting 5000 names again.
using NameRecord = std::array<char, 24>;

constexpr NameRecord defaultRecord(int i) {
  NameRecord rec{};
  for (char& c : rec) c = ' ';
  const char* prefix = i < 1000 ? "VALUE" : "VALU";
  const int digits = i < 1000 ? 3 : 4;
  int c = 0;
  for (; prefix[c] != '\0'; ++c) rec[static_cast<size_t>(c)] = prefix[c];
  for (int d = digits - 1, v = i; d >= 0; --d, v /= 10) rec[static_cast<size_t>(c + d)] = static_cast<char>('0' + v % 10);
  for (int k = 0; k < kPointNameChars; ++k) rec[static_cast<size_t>(kTagOffset + k)] = rec[static_cast<size_t>(k)];
  return rec;
}

// All 5000 records, formatted once per process (a constexpr table of this
// size exceeds the constant-evaluation limits of some compilers).
const std::array<NameRecord, kPoints + 1>& defaultRecords() {
  static const auto table = [] {
    std::array<NameRecord, kPoints + 1> t{};
    for (int i = 1; i <= kPoints; ++i) t[static_cast<size_t>(i)] = defaultRecord(i);
    return t;
  }();
  return table;
}

void defaultNames(State& s) {
  tagIndexInvalidate(s);
  const auto& records = defaultRecords();
  const int n = pointsInUse(s);
  std::copy(records.begin() + 1, records.begin() + 1 + n, s.store.name.begin() + 1);
}

// Reads the lines of an open value file: each significant line goes to
// handle(line, l), after its "!" comment has been echoed to the trace. handle
// returns false at an END line. The file is closed at the end.
template <typename Handler>
void readValueFile(State& s, std::string_view traceLine, Handler handle) {
  if (s.traceUnit != 0) {
    io::ListRecord r;
    r << traceLine;
    s.channels.writeRecord(s.traceUnit, r.str());
  }
  char line[kLineWidth];
  while (s.channels.readLine(kUnitValues, line)) {
    trackLine(s);
    const int l = LENSIG(line, kLineWidth);
    commentEcho(s, l, line);
    if (l == 0) continue;
    if (!handle(line, l)) break;
  }
  s.channels.close(kUnitValues);
}

struct Scan {
  int ival = 0;
  float rval = 0;
  Name8 word = blankName();
  int itype = 0;
};

// ---- warnings of the value files (only while recording) -----------------------

using ascii::isDigit;
using ascii::isLetter;

// Two digits with only blanks between them in positions from..to: the blank
// is skipped inside the number, so "12 1.5" reads as 121.5.
bool digitsSplitByBlank(const char* line, int from, int to) {
  int lastDigit = 0;
  bool blankSince = false;
  for (int p = from; p <= to; ++p) {
    const char c = line[p - 1];
    if (isDigit(c)) {
      if (lastDigit > 0 && blankSince) return true;
      lastDigit = p;
      blankSince = false;
    } else if (c == ' ') {
      blankSince = lastDigit > 0;
    } else {
      lastDigit = 0;
      blankSince = false;
    }
  }
  return false;
}

// A number field ended well: at a comma, the end of the line, "/" or ")",
// or a blank after an exponent.
bool goodTerminator(int itype) { return itype == 0 || itype == -2 || itype == -1 || itype == 5; }

std::string fieldText(const char* line, int from, int l) {
  int to = from;
  while (to <= l && line[to - 1] != ',') ++to;
  return std::string(trimName(std::string_view(line + from - 1, static_cast<size_t>(to - from))));
}

void checkNameNumber(State& s, const char* line, int ipos, const Scan& sc) {
  if (sc.ival > 0 && ipos >= 1 && isLetter(line[ipos - 1]))
    note(s, Problem::NameSeparator, {ipos, ipos}, {std::string_view(&line[ipos - 1], 1)});
}

// The tag read from positions from+1..to; more than 8 characters are cut.
void checkTag(State& s, const char* line, int from, int to, int count, const Name8& tag) {
  if (count <= 8) return;
  std::string full;
  for (int p = from + 1; p <= to; ++p)
    if (line[p - 1] != ' ' && line[p - 1] != ',' && line[p - 1] != '/') full += line[p - 1];
  note(s, Problem::TagTooLong, {from + 1, to}, {full, trimName(view(tag))});
}

// Scans the leading number of a value-file line into sc, from its start;
// false at the END line.
bool leadingNumber(const char* line, int l, int& ipos, Scan& sc) {
  ipos = 0;
  NUMSCN(1, ipos, 10, sc.ival, sc.rval, sc.word, line, l, sc.itype);
  return !wordIsEnd(sc.word);
}

// The point number written at the columns at of the line is outside 1..NVALUE.
void notePointRange(State& s, Span at, int point, int nvalue) {
  if (recording(s)) note(s, Problem::PointOutOfRange, at, {std::to_string(point), std::to_string(nvalue)});
}

// "n,TAG,text" or "TAG,text": a tag name and a point text.
bool nameLine(State& s, const char* line, int l) {
  int ipos = 0;
  Scan sc;
  if (!leadingNumber(line, l, ipos, sc)) return false;
  const int nvalue = pointsInUse(s);
  if (wordIsBlank(sc.word) && sc.ival > 0) {
    if (recording(s)) checkNameNumber(s, line, ipos, sc);
    if (sc.ival > nvalue) {
      notePointRange(s, {1, ipos}, sc.ival, nvalue);
      return true;
    }
    s.valuePoint = sc.ival - 1;  // the scan position stays after the number
  } else {
    if (s.valuePoint <= 0) {
      note(s, Problem::NameWithoutPoint, {1, l}, {});
      return true;
    }
    ipos = 0;  // no number: the tag starts the line
  }

  Name8 tag = blankName();
  int tagFrom = ipos;
  do {
    tagFrom = ipos;
    NUMSCN(2, ipos, 20, sc.ival, sc.rval, tag, line, l, sc.itype);
  } while (wordIsBlank(tag) && ipos < l);
  if (wordIsBlank(tag)) return true;
  if (recording(s)) checkTag(s, line, tagFrom, ipos, sc.ival, tag);

  const int point = ++s.valuePoint;  // advances even past NVALUE, as the data lines do
  if (point < 1 || point > nvalue) {
    notePointRange(s, {tagFrom + 1, ipos}, point, nvalue);
    return true;
  }
  if (recording(s)) s.source->tagLine[static_cast<size_t>(point)] = s.source->line;
  auto& rec = s.store.name[static_cast<size_t>(point)];
  std::copy(tag.begin(), tag.end(), rec.begin() + kTagOffset);
  tagIndexInvalidate(s);

  auto& text = s.store.text[static_cast<size_t>(point)];
  text.fill(' ');
  int p = ipos + 1;
  while (p <= l && line[p - 1] == ' ') ++p;
  for (int c = 0; p <= l && c < kTextChars; ++p, ++c) text[static_cast<size_t>(c)] = line[p - 1];
  return true;
}

// "n,a,b,...": values of points n, n+1, ...
bool dataLine(State& s, const char* line, int l) {
  int ipos = 0;
  Scan sc;
  if (!leadingNumber(line, l, ipos, sc)) return false;
  const int nvalue = pointsInUse(s);
  if (sc.ival <= 0 || sc.ival > nvalue) {
    notePointRange(s, {1, ipos}, sc.ival, nvalue);
    return true;
  }
  if (recording(s) && digitsSplitByBlank(line, 1, ipos))
    note(s, Problem::ValueSeparator, {1, ipos},
         {trimName(std::string_view(line, static_cast<size_t>(ipos))), std::to_string(sc.ival)});
  s.valuePoint = sc.ival - 1;
  do {
    int ival = 0;
    double v = 0.0;
    Name8 word = blankName();
    int itype = 0;
    const int from = ipos + 1;
    NUMSCD(1, ipos, 20, ival, v, word, line, l, itype);
    if (recording(s) &&
        (!goodTerminator(itype) || !wordIsBlank(word) || digitsSplitByBlank(line, from, ipos))) {
      const std::string field = fieldText(line, from, l);
      note(s, Problem::BadValueField, {from, from + static_cast<int>(field.size()) - 1}, {field});
    }
    const int point = ++s.valuePoint;
    if (point < 1 || point > nvalue) {
      if (recording(s)) note(s, Problem::ValuesPastEnd, {from, l}, {std::to_string(nvalue)});
      return true;
    }
    s.store.value[static_cast<size_t>(point)] = v;
  } while (ipos < l);
  return true;
}

// (I6,1X,A24,2X,E15.8,2X,A54) for points 1..min(NVALUE, INDX(13)).
void valueListing(State& s) {
  const int last = std::min(pointsInUse(s), s.indx[13]);
  for (int i = 1; i <= last; ++i) {
    const auto idx = static_cast<size_t>(i);
    std::string rec = io::fmtI(6, i) + io::fmtX(1) +
                      io::fmtA(24, std::string_view(s.store.name[idx].data(), 24)) + io::fmtX(2) +
                      io::fmtE(15, 8, s.store.value[idx]) + io::fmtX(2) +
                      io::fmtA(kTextChars, std::string_view(s.store.text[idx].data(), kTextChars));
    s.channels.writeRecord(s.listingUnit, rec);
  }
}

}  // namespace

void VALINI(State& s) {
  defaultNames(s);
  if (slotNamed(s, kSlotValueNames)) {
    if (s.channels.openRead(kUnitValues, slotPath(s, kSlotValueNames))) {
      trackSlot(s, kSlotValueNames);
      if (recording(s)) s.source->namesFile = s.source->file;
      readValueFile(s, " FILE=152:VALUE NANE (INIT)",
                    [&s](const char* line, int l) { return nameLine(s, line, l); });
    } else {
      noteSlotFile(s, kSlotValueNames, "value name file");
    }
  }
  if (slotNamed(s, kSlotValueData)) {
    if (s.channels.openRead(kUnitValues, slotPath(s, kSlotValueData))) {
      trackSlot(s, kSlotValueData);
      readValueFile(s, " FILE=150:VALUE DATA  (INIT)",
                    [&s](const char* line, int l) { return dataLine(s, line, l); });
    } else {
      noteSlotFile(s, kSlotValueData, "value data file");
    }
  }
  if (s.indx[13] > 0 && s.listingUnit != 0) valueListing(s);
}

}  // namespace tervin
