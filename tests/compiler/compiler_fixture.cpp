// Shared set-up of the compiler tests.
#include "compiler/compiler_fixture.h"

#include <cstdio>

#include "compiler/formc.h"
#include "state/tables.h"
#include "platform/stop.h"

namespace tervin::test {

// Gives the compiler tests a prepared state and turns their one-line texts into calls of FORMC.
// SetUp tags ten points so that statements have operands to name. compile() reads back the
// instructions committed since the call began, rendering each operand code by name, while
// failure() relies on an open listing to turn a message into a ProgramStop and reads the reported
// text from that listing. The state and the current section number are shared by all the helpers
// of one test.
void setTag(State& s, int point, const std::string& tag) {
  auto& rec = s.store.name[point];
  rec.fill(' ');
  for (size_t i = 0; i < tag.size() && i < 8; ++i) rec[12 + i] = tag[i];
}

void CompilerTest::SetUp() {
  resetTables(*s);
  s->nkt = 7;
  s->kt = 1;
  const char* tags[] = {"B", "C", "D", "X", "Y", "S", "P1", "T1", "E", "VALUE001"};
  for (int i = 0; i < 10; ++i) setTag(*s, i + 1, tags[i]);
  setNumberedMessages(*s);
}

void CompilerTest::openListing() {
  dir = std::make_unique<TempDir>();
  ASSERT_TRUE(test::openListing(*s, dir->file("listing.txt")));
}

std::vector<std::string> CompilerTest::listing() {
  return test::listingLines(*s, dir->file("listing.txt"));
}

void CompilerTest::line(const std::string& text, int& section) {
  int n = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (n == kStmtChars) break;
    s->stmt[++n] = c;
  }
  // The length word is one past the last stored character: "A = B" stores three characters and
  // gives 4.
  s->indx[24] = n + 1;
  FORMC(*s, section);
}

void CompilerTest::line(const std::string& text) { line(text, icd); }

std::string CompilerTest::compile(const std::string& text) {
  const int before = s->task().npt;
  line(text);
  // A failed statement commits nothing, so the range is empty and the result is "".
  return dump(before + 1, s->task().npt);
}

std::string CompilerTest::failure(const std::string& text, int section) {
  if (!dir) openListing();
  try {
    line(text, section);
  } catch (const ProgramStop& stop) {
    const auto lines = listing();
    // The last line names the error number, and the one before it holds the offending text behind
    // a leading column, which substr(1) drops.
    std::string t = lines.size() >= 2 ? lines[lines.size() - 2] : "";
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return std::to_string(stop.message) + "|" + (t.empty() ? t : t.substr(1));
  }
  return "no stop";
}

std::string CompilerTest::code(int c) const {
  const Task& t = s->task();
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return std::string(v);
  };
  const auto [place, j] = decodeOperand(c);
  switch (place) {
    case Place::Point: return trim({s->store.name[j].data() + 12, 8});
    case Place::Cons: return trim(view(t.consName[j]));
    case Place::Sym: return trim(view(t.symName[j]));
    case Place::Tcon: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "#%g", t.tcon[j]);
      return buf;
    }
    case Place::Tval: return "t" + std::to_string(j);
    case Place::None: break;
  }
  return "?" + std::to_string(c);
}

std::string CompilerTest::dump(int from, int to) const {
  std::string out;
  for (int i = from; i <= to; ++i) {
    const Instruction& in = s->task().inst[i];
    out += "(" + code(in.a) + "," + std::to_string(in.op) + "," + code(in.b) + "," +
           code(in.r) + ")";
  }
  return out;
}

}  // namespace tervin::test
