// The start-up of every compile (MESS(n <= 0) of the system): message
// defaults, the control file (message texts, capacities, control words),
// opening the listing and the comment trace, and the start-up listing.
#include "frontend/startup.h"

#include <algorithm>
#include <array>
#include <string>

#include "diag/tracker.h"
#include "frontend/lines.h"
#include "frontend/numscan.h"
#include "state/slotpath.h"
#include "state/tables.h"
#include "platform/ascii.h"

namespace tervin {
namespace {

constexpr int kDefaultMessageLength = 20;

bool wordStartsWith(const Name8& word, std::string_view prefix) {
  return view(word).substr(0, prefix.size()) == prefix;
}

// ---- capacity keywords of the control file ----------------------------------
// Each keyword is recognised by its leading characters; the item is set to
// min(number, limit), so a capacity can be lowered but never raised above its
// storage.
struct CapacityKeyword {
  std::string_view keyword;  // the characters compared
  int32_t State::*item;
  int32_t limit;
};

constexpr std::array<CapacityKeyword, 9> kCapacityKeywords = {{
    {"VALUE", &State::nvalue, kPoints},
    {"CONS", &State::mcons, kMaxCons},
    {"SYM", &State::msym, kMaxSym},
    {"FUNCN", &State::mf1, kMaxFuncN},
    {"FUNCD", &State::mfuncd, kMaxFuncD},
    {"INST", &State::mp, kMaxInst},
    {"TCON", &State::mc, kMaxTcon},
    {"TVAL", &State::mt, kMaxTval},
    {"BUFF", &State::mq, kMaxQueue},
}};
constexpr std::string_view kIndxKeyword = "INDX";

// Default texts "ERROR  1" .. "ERROR 32", each of length 20.
void messageDefaults(MessageTable& m) {
  for (int n = 1; n <= kMessages; ++n) {
    auto& text = m.text[static_cast<size_t>(n)];
    text.fill(' ');
    const std::string def = "ERROR" + io::fmtI(3, n);
    std::copy(def.begin(), def.end(), text.begin());
    m.length[static_cast<size_t>(n)] = kDefaultMessageLength;
  }
  m.count = kMessages;
}

// One scan of the control-file conventions: mode 1 from ipos.
struct Scan {
  int ival = 0;
  float rval = 0;
  Name8 word = blankName();
  int itype = 0;
};

Scan scanNumber(int& ipos, int nmax, const char* line, int len) {
  Scan r;
  NUMSCN(1, ipos, nmax, r.ival, r.rval, r.word, line, len, r.itype);
  return r;
}

// ---- warnings of the control file (only while recording) ----------------------

// "12 Undefined name": the blank is skipped inside the number and the letter
// that ends it is consumed, so the text loses its first character.
void checkMessageLine(State& s, const char* line, int l, int ipos, const Scan& sc) {
  if (ipos < 1 || ipos > l) return;
  const char end = line[ipos - 1];
  const bool letter = ascii::isLetter(end);
  if (!letter) return;
  const std::string number = std::to_string(sc.ival);
  const std::string text(line + ipos - 1, static_cast<size_t>(l - ipos + 1));
  note(s, Problem::MessageSeparator, {ipos, ipos}, {std::string_view(&end, 1), number, text});
}

// The value of an INDX line is the second scan (from..to); without a digit
// in it the control word is set to 0.
void checkIndxValue(State& s, const char* line, int from, int to, int k) {
  for (int p = from + 1; p <= to; ++p)
    if (ascii::isDigit(line[p - 1])) return;
  note(s, Problem::IndxWithoutValue, {1, to}, {std::to_string(k)});
}

// Message line "n:text": the text is everything after the number's terminator.
void readMessageLine(State& s, const char* line, int l, int ipos, const Scan& sc) {
  if (sc.ival <= 0) return;
  if (recording(s)) checkMessageLine(s, line, l, ipos, sc);
  const int n = std::min(sc.ival, kMessages);
  const int length = std::max(0, l - ipos);
  auto& text = s.messages.text[static_cast<size_t>(n)];
  MOVCH(line, ipos + 1, text.data(), 1, length);
  s.messages.length[static_cast<size_t>(n)] = length;
  s.messages.count = std::max(s.messages.count, n);
}

// Capacity line "KEYWORD number" or "INDX k,value".
void readCapacityLine(State& s, const char* line, int l, int ipos, const Scan& sc) {
  if (sc.ival <= 0) return;
  bool known = false;
  for (const CapacityKeyword& kw : kCapacityKeywords)
    if (wordStartsWith(sc.word, kw.keyword)) {
      s.*kw.item = std::min(sc.ival, kw.limit);
      known = true;
      if (sc.ival > kw.limit && recording(s))
        note(s, Problem::CapacityAboveLimit, {1, ipos},
             {trimName(view(sc.word)), std::to_string(sc.ival), std::to_string(kw.limit)});
    }
  if (wordStartsWith(sc.word, kIndxKeyword)) {
    known = true;
    const int k = std::min(sc.ival, kIndx);
    const int from = ipos;
    const Scan value = scanNumber(ipos, 10, line, l);
    s.indx[static_cast<size_t>(k)] = value.ival;
    if (recording(s)) checkIndxValue(s, line, from, ipos, k);
  }
  if (!known && recording(s))
    note(s, Problem::UnknownControlKeyword, {1, ipos}, {trimName(view(sc.word))});
}

// Reads the control file: the message section, then the capacity section, each
// ended by a line whose first word begins with END (or by the end of file).
void readControlFile(State& s) {
  if (!slotNamed(s, kSlotControl)) return;
  if (!s.channels.openRead(kUnitControl, slotPath(s, kSlotControl))) {
    noteSlotFile(s, kSlotControl, "control file");
    return;
  }
  trackSlot(s, kSlotControl);
  s.messages.count = 0;
  bool messages = true;
  char line[kLineWidth];
  for (int l; (l = nextSignificantLine(s, kUnitControl, line)) > 0;) {
    int ipos = 0;
    const Scan sc = scanNumber(ipos, 20, line, l);
    if (wordStartsWith(sc.word, "END")) {
      if (!messages) break;
      messages = false;
      if (s.messages.count == 0) note(s, Problem::NoMessageTexts, {1, l}, {});
      // Messages numbered above the highest one named are ignored, fatal
      // ones (below 20) included.
      if (s.messages.count > 0 && s.messages.count < 18 && recording(s))
        note(s, Problem::MessagesIgnored, {1, l},
             {std::to_string(s.messages.count), std::to_string(s.messages.count + 1)});
    } else if (messages) {
      readMessageLine(s, line, l, ipos, sc);
    } else {
      readCapacityLine(s, line, l, ipos, sc);
    }
  }
  s.channels.close(kUnitControl);
}

// Opens an output file of a slot on unit (given unit 0, the default channel).
// A file that cannot be created (or is not a regular file) leaves the channel
// at 0: no output is kept, and an attached sink gets a warning naming the
// file and the system error.
void openOutput(State& s, int slot, int32_t& unit, int defaultUnit, std::string_view role) {
  if (!slotNamed(s, slot)) return;
  if (unit == 0) unit = defaultUnit;
  if (!s.channels.openWrite(unit, slotPath(s, slot))) {
    unit = 0;
    // The text names the file already: only the reason is added.
    noteAtSlot(s, Problem::OutputNotWritable, slot, role, {}, s.channels.errorReason(slotPath(s, slot)));
  }
}

void startupListing(State& s) {
  const int lu = s.listingUnit;
  {
    io::ListRecord r;
    r << " NMESS" << s.messages.count;
    s.channels.writeRecord(lu, r.str());
  }
  // (I6,1X,60A1). A text longer than the 60 characters of the field is
  // written in full on the same line rather than cut or wrapped.
  for (int n = 1; n <= s.messages.count && n <= kMessages; ++n) {
    const int length = std::clamp(s.messages.length[static_cast<size_t>(n)], 0, kLineWidth);
    if (length == 0) continue;
    std::string rec = io::fmtI(6, n) + io::fmtX(1);
    rec.append(s.messages.text[static_cast<size_t>(n)].data(), static_cast<size_t>(length));
    s.channels.writeRecord(lu, rec);
  }
  const std::pair<std::string_view, int32_t> capacities[] = {
      {" VALUE--NVALUE  ", s.nvalue}, {" CONS---NCONS() ", s.mcons}, {" SYM----NSYM()  ", s.msym},
      {" FUNCN--NF1()   ", s.mf1},    {" INST---NP()    ", s.mp},    {" TCON---NC      ", s.mc},
      {" TVAL---NT      ", s.mt},     {" BUFF---NQ      ", s.mq},
  };
  for (const auto& [label, value] : capacities) {
    io::ListRecord r;
    r << label << value;
    s.channels.writeRecord(lu, r.str());
  }
  constexpr std::string_view kIndxLabels[] = {
      " INDX( 1- 5)      ", " INDX( 6-10)      ", " INDX(11-15)      ",
      " INDX(16-20)      ", " INDX(21-25)      ", " INDX(26-30)      ",
  };
  for (int g = 0; g < 6; ++g) {
    io::ListRecord r;
    r << kIndxLabels[g];
    for (int k = 5 * g + 1; k <= 5 * g + 5; ++k) r << s.indx[static_cast<size_t>(k)];
    s.channels.writeRecord(lu, r.str());
  }
}

}  // namespace

void compileStartup(State& s) {
  messageDefaults(s.messages);
  resetTables(s);
  readControlFile(s);
  // A check writes no file: no listing and no comment trace.
  if (s.checking) return;
  openOutput(s, kSlotListing, s.listingUnit, kUnitListing, "listing");
  openOutput(s, kSlotTrace, s.traceUnit, kUnitTrace, "comment trace");
  if (s.listingUnit != 0) startupListing(s);
}

}  // namespace tervin
