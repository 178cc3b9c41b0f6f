// The replay engine on its own, in memory: rows parsed on other threads give
// the results, the messages (in their order), the counts and the end that
// the reading thread gives parsing every row itself, whatever the size of
// the chunks handed out, the pieces the input arrives in, and whether the
// input may wait (a pipe, which drains the rows read before every wait).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "replay_engine.h"
#include "support/test_support.h"
#include "tervin_plant.h"

namespace tervin::replay {
namespace {

namespace fs = std::filesystem;

// A source that says it may wait, as a pipe does.
class WaitingSource final : public Source {
 public:
  explicit WaitingSource(std::string_view text) : in_(text, 97) {}
  long read(char* buf, size_t n) override { return in_.read(buf, n); }
  bool mayWait() const override { return true; }

 private:
  MemorySource in_;
};

struct Outcome {
  std::string out, messages;
  End end = End::Done;
  long long rows = 0, skipped = 0, gaps = 0, backwards = 0, repeated = 0;
};

class ReplayEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(TERVIN_SOURCE_DIR "/examples/plant")) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && ext != ".lis" && ext != ".trc")
        fs::copy_file(e.path(), dir_.file(e.path().filename().string()));
    }
  }

  Outcome replay(const std::string& text, Settings s, bool waiting, size_t piece) {
    tervin_plant* p = nullptr;
    EXPECT_EQ(tervin_open(dir_.path().c_str(), &p), TERVIN_OK);
    tervin_set_console(p, -1);
    EXPECT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    if (s.uncertainty) EXPECT_EQ(tervin_instruments_load(p, nullptr), TERVIN_OK);
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* messages = open_memstream(&buf, &size);
    s.messages = messages;
    s.inputName = "h.csv";
    StringSink out;
    MemorySource memory(text, piece);
    WaitingSource pipe(text);
    Source& in = waiting ? static_cast<Source&>(pipe) : memory;
    const Summary sum = replayHistory(p, in, out, s);
    std::fclose(messages);
    Outcome o{out.text(), std::string(buf, size), sum.end, sum.rows, sum.skipped, sum.gaps,
              sum.backwards, sum.repeated};
    std::free(buf);
    tervin_close(p);
    return o;
  }

  test::TempDir dir_;
};

// The example history repeated: its times go back at every repeat.
std::vector<std::string> exampleRows(int repeats) {
  std::istringstream in(test::readFile(TERVIN_SOURCE_DIR "/examples/plant/history.csv"));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  std::vector<std::string> rows{lines[0]};
  for (int r = 0; r < repeats; ++r) rows.insert(rows.end(), lines.begin() + 1, lines.end());
  return rows;
}

// The cell `field` (0 the time) of a CSV row replaced by text.
void setField(std::string& row, size_t field, const std::string& text) {
  size_t begin = 0;
  for (size_t f = 0; f < field; ++f) begin = row.find(',', begin) + 1;
  const size_t end = row.find(',', begin);
  row.replace(begin, end == std::string::npos ? std::string::npos : end - begin, text);
}

// A long history with a fault of each kind scattered over it (line numbers
// are 1-based, the header is line 1), some lines ending in CR LF, a blank
// line, and a last line without its end.
std::string faultyHistory() {
  std::vector<std::string> rows = exampleRows(40);
  setField(rows[99], 1, "Bad");           // a lost value
  setField(rows[300], 2, "Shutdown");     // another word
  setField(rows[301], 3, "");             // a gap
  rows[499] += ",7";                      // one field too many
  rows[800] = "\"2026-03-02T08:00:00,1";  // a quote left open
  setField(rows[1201], 2, "1e999");       // beyond a double
  setField(rows[1800], 4, "\"I/O Timeout\"");
  rows[2000] = "";
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) text += rows[i] + (i % 7 == 3 ? "\r\n" : "\n");
  return text + rows[5].substr(0, 40);
}

// The same history as a spreadsheet in a German locale writes it.
std::string semicolonHistory(const std::string& csv) {
  std::string text = csv;
  const size_t header = text.find('\n');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') text[i] = ';';
    else if (text[i] == '.' && i > header) text[i] = ',';
  }
  return text;
}

// The example history repeated as JSON lines; with faults, line 400 is no
// JSON and line 700 has a text value.
std::string jsonHistory(int repeats = 30, bool faults = true) {
  const std::vector<std::string> rows = exampleRows(repeats);
  std::vector<std::string> tags;
  std::istringstream head(rows[0]);
  for (std::string t; std::getline(head, t, ',');) tags.push_back(t);
  std::string text;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (faults && i == 400) {
      text += "{\"time\": \"x\", oops}\n";
      continue;
    }
    std::istringstream cells(rows[i]);
    nlohmann::ordered_json row;
    size_t k = 0;
    for (std::string c; std::getline(cells, c, ','); ++k) {
      if (k == 0) row["time"] = c;
      else if (faults && i == 700 && k == 2) row[tags[k]] = "Bad";
      else if (c.empty()) row[tags[k]] = nullptr;
      else if (tags[k].find(kQualitySuffix) != std::string::npos) row[tags[k]] = std::stoi(c);
      else row[tags[k]] = std::stod(c);
    }
    text += row.dump() + "\n";
  }
  return text;
}

TEST_F(ReplayEngine, ParsingThreadsChangeNothing) {
  const std::string csv = faultyHistory();
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Settings&)> set;
  };
  const Case cases[] = {
      {"first fault ends the replay", csv, [](Settings&) {}},
      {"faults skipped, words as lost values", csv,
       [](Settings& s) {
         s.onError = OnError::Skip;
         s.badText = BadText::Bad;
       }},
      {"only listed words, gaps, strict times", csv,
       [](Settings& s) {
         s.onError = OnError::Skip;
         s.badText = BadText::Gap;
         s.badWords = {"bad", "i/o timeout"};
         s.strict = true;
       }},
      {"a detected dialect", semicolonHistory(csv),
       [](Settings& s) {
         s.onError = OnError::Skip;
         s.badText = BadText::Bad;
       }},
      {"JSON lines", jsonHistory(),
       [](Settings& s) {
         s.format = Format::Jsonl;
         s.onError = OnError::Skip;
         s.badText = BadText::Bad;
       }},
      {"JSON lines, first fault ends", jsonHistory(), [](Settings& s) { s.format = Format::Jsonl; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings base;
    c.set(base);
    base.parsers = 0;
    const Outcome want = replay(c.text, base, false, 1 << 16);
    ASSERT_GE(want.rows, 60);
    ASSERT_NE(want.messages.find("h.csv:"), std::string::npos);
    struct Variant {
      int parsers, parseRows;
      bool waiting;
      size_t piece;
    };
    for (const Variant v : {Variant{3, 1024, false, 1 << 16}, Variant{1, 1, false, 61},
                            Variant{3, 7, false, 4093}, Variant{2, 64, true, 0}}) {
      SCOPED_TRACE("parsers " + std::to_string(v.parsers) + ", chunks of " + std::to_string(v.parseRows) +
                   (v.waiting ? ", a pipe" : ""));
      Settings s = base;
      s.parsers = v.parsers;
      s.parseRows = v.parseRows;
      s.blockRows = v.parseRows == 7 ? 5 : 1024;
      const Outcome got = replay(c.text, s, v.waiting, v.piece);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(got.rows, want.rows);
      EXPECT_EQ(got.skipped, want.skipped);
      EXPECT_EQ(got.gaps, want.gaps);
      EXPECT_EQ(got.backwards, want.backwards);
      EXPECT_EQ(got.repeated, want.repeated);
      EXPECT_EQ(got.messages, want.messages);
      EXPECT_TRUE(got.out == want.out) << "the results differ";
    }
  }
}

// What the parsing threads report keeps the file's line and column, in the
// order of the lines, and the rows before the first fault are all written.
TEST_F(ReplayEngine, FaultsKeepTheirPlaceAndOrder) {
  Settings s;
  s.parsers = 3;
  s.parseRows = 16;
  s.quiet = true;
  const std::string csv = faultyHistory();
  const Outcome stop = replay(csv, s, false, 1 << 16);
  EXPECT_EQ(stop.end, End::BadInput);
  EXPECT_EQ(stop.rows, 98);  // lines 2..99
  EXPECT_EQ(stop.messages,
            "h.csv:100:21: error: MSPRES: 'Bad' is not a number (--bad-text takes such cells as lost "
            "values)\n");

  s.onError = OnError::Skip;
  const Outcome skip = replay(csv, s, false, 1 << 16);
  EXPECT_EQ(skip.end, End::Done);
  std::vector<std::string> places;
  std::istringstream lines(skip.messages);
  for (std::string l; std::getline(lines, l);) places.push_back(l.substr(0, l.find(": ")));
  const std::vector<std::string> want = {"h.csv:100:21", "h.csv:301:28", "h.csv:500:135", "h.csv:801:1",
                                         "h.csv:1202:28", "h.csv:1801:40", "h.csv:2402:41"};
  EXPECT_EQ(places, want) << skip.messages;
  EXPECT_EQ(skip.skipped, 7);
}

// JSON lines are formatted on the formatting threads: each result row
// carries the values, quality words and uncertainties the CSV results hold.
TEST_F(ReplayEngine, JsonResultsCarryWhatCsvResultsHold) {
  Settings s;
  s.quiet = true;
  s.uncertainty = true;
  std::string csv;
  for (const std::string& r : exampleRows(3)) csv += r + "\n";
  const Outcome c = replay(csv, s, false, 1 << 16);
  s.format = Format::Jsonl;
  const Outcome j = replay(jsonHistory(3, false), s, false, 1 << 16);
  ASSERT_EQ(c.rows, 180);
  ASSERT_EQ(j.rows, 180);
  std::istringstream csvOut(c.out), jsonOut(j.out);
  std::string line;
  std::getline(csvOut, line);
  std::vector<std::string> heads;
  std::istringstream head(line);
  for (std::string h; std::getline(head, h, ',');) heads.push_back(h);
  size_t us = 0;
  for (int r = 0; r < 180; ++r) {
    ASSERT_TRUE(std::getline(csvOut, line));
    std::string object;
    ASSERT_TRUE(std::getline(jsonOut, object));
    const nlohmann::json row = nlohmann::json::parse(object);
    std::istringstream cells(line);
    size_t k = 0;
    for (std::string cell; std::getline(cells, cell, ','); ++k) {
      if (k == 0) continue;
      SCOPED_TRACE(heads[k] + " of row " + std::to_string(r));
      ASSERT_TRUE(row.contains(heads[k]));
      if (heads[k].ends_with(kQualitySuffix)) {
        EXPECT_EQ(row[heads[k]].get<int>(), std::stoi(cell));
      } else {
        EXPECT_EQ(row[heads[k]].get<double>(), std::stod(cell));
        us += heads[k].ends_with(kUncertaintySuffix) && std::stod(cell) != 0.0;
      }
    }
  }
  EXPECT_GT(us, 0u) << "no uncertainty was other than 0";
}

}  // namespace
}  // namespace tervin::replay
