// tervin replay, run as a separate process on copies of the example plant:
// its results against the same rows set and calculated through the instance
// API, gaps, quality columns, faulty input with its line and column, JSON
// lines, interrupts and the memory bound of a long history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/test_support.h"
#include "tervin_plant.h"

namespace tervin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

// Sanitizers reserve far more address space than a plain build needs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kHistory = TERVIN_SOURCE_DIR "/examples/plant/history.csv";

using Result = test::ChildResult;
using test::Feeder;

// Runs the command from the directory dir.
// feed, when given, writes the child's standard input through a pipe;
// addressSpace (when not 0) is the child's RLIMIT_AS; discardOutput sends its
// standard output to /dev/null; fileSize (when not 0) is its RLIMIT_FSIZE, a
// disk that is full at that size.
Result runTervin(const TempDir& dir, const std::vector<std::string>& args, const Feeder& feed = {},
                 rlim_t addressSpace = 0, bool discardOutput = false, rlim_t fileSize = 0) {
  return test::runChild({.args = args,
                         .cwd = dir.path(),
                         .outPath = discardOutput ? std::string("/dev/null") : dir.file("stdout.txt"),
                         .errPath = dir.file("stderr.txt"),
                         .readOut = !discardOutput,
                         .feed = feed,
                         .addressSpace = addressSpace,
                         .fileSize = fileSize});
}

Result replay(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"replay", "plant"});
  return runTervin(dir, args);
}

// A copy of the example plant's own files (not a listing or trace an earlier
// run may have left there).
void copyPlant(const TempDir& dir) {
  fs::create_directories(dir.file("plant"));
  for (const fs::directory_entry& e : fs::directory_iterator(TERVIN_SOURCE_DIR "/examples/plant")) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && ext != ".lis" && ext != ".trc")
      fs::copy_file(e.path(), fs::path(dir.file("plant")) / e.path().filename());
  }
}

// Writes all of text to fd; false when the reader went away.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A CSV text without quoted fields as its header and rows of cells.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

Table table(const std::string& text) {
  Table t;
  const std::vector<std::string> ls = lines(text);
  if (ls.empty()) return t;
  t.header = split(ls[0], ',');
  for (size_t i = 1; i < ls.size(); ++i) t.rows.push_back(split(ls[i], ','));
  return t;
}

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ---- the reference: the same rows set and calculated through the API ------

struct Point {
  int number = 0;
  std::string tag;
};

class ApiPlant {
 public:
  explicit ApiPlant(const std::string& dir) {
    EXPECT_EQ(tervin_open(dir.c_str(), &p_), TERVIN_OK);
    tervin_set_console(p_, -1);
    EXPECT_EQ(tervin_compile_mode(p_, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  }
  ~ApiPlant() { tervin_close(p_); }
  tervin_plant* get() const { return p_; }

  int find(const std::string& tag) const {
    int point = 0;
    EXPECT_EQ(tervin_find(p_, tag.c_str(), &point), TERVIN_OK) << tag;
    return point;
  }

  std::vector<Point> written() const {
    std::vector<int> points(5000);
    int count = 0;
    EXPECT_EQ(tervin_written_points(p_, points.data(), 5000, &count), TERVIN_OK);
    std::vector<Point> out;
    for (int i = 0; i < count; ++i) {
      char tag[32] = {};
      tervin_tag(p_, points[static_cast<size_t>(i)], tag, sizeof tag);
      std::string t = tag;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out.push_back({points[static_cast<size_t>(i)], t});
    }
    return out;
  }

  // Sets one history row as a host would (dVSETT, dQSETT), an empty value
  // cell being a gap, and calculates tasks 1..7.
  void scan(const Table& history, size_t row, bool gapsBad) {
    const std::vector<std::string>& cells = history.rows[row];
    for (size_t c = 1; c < history.header.size(); ++c) {
      const std::string& name = history.header[c];
      if (name.size() > 8 && name.substr(name.size() - 8) == ".quality") continue;
      int16_t quality = 0;
      for (size_t k = 1; k < history.header.size(); ++k)
        if (history.header[k] == name + ".quality" && !cells[k].empty())
          quality = static_cast<int16_t>(std::atoi(cells[k].c_str()));
      const int point = find(name);
      if (cells[c].empty()) {
        if (gapsBad) {
          EXPECT_EQ(tervin_set_quality(p_, point, TERVIN_GAP_QUALITY), TERVIN_OK);
        }
        continue;
      }
      EXPECT_EQ(tervin_set(p_, point, std::strtod(cells[c].c_str(), nullptr), quality), TERVIN_OK);
    }
    for (int task = 1; task <= 7; ++task) EXPECT_EQ(tervin_calculate(p_, task), TERVIN_OK);
  }

 private:
  tervin_plant* p_ = nullptr;
};

// Every result row of the command equals, bit for bit, the same rows set and
// calculated through the API.
void expectSameAsApi(const TempDir& dir, const Table& history, const Table& results, bool gapsBad) {
  ApiPlant api(dir.file("plant"));
  const std::vector<Point> shown = api.written();
  ASSERT_FALSE(shown.empty());
  ASSERT_EQ(results.header.size(), 1 + 2 * shown.size());
  EXPECT_EQ(results.header[0], history.header[0]);
  for (size_t k = 0; k < shown.size(); ++k) {
    EXPECT_EQ(results.header[1 + 2 * k], shown[k].tag);
    EXPECT_EQ(results.header[2 + 2 * k], shown[k].tag + ".quality");
  }
  ASSERT_EQ(results.rows.size(), history.rows.size());
  for (size_t r = 0; r < history.rows.size(); ++r) {
    api.scan(history, r, gapsBad);
    const std::vector<std::string>& cells = results.rows[r];
    ASSERT_EQ(cells.size(), results.header.size()) << "row " << r;
    EXPECT_EQ(cells[0], history.rows[r][0]);
    for (size_t k = 0; k < shown.size(); ++k) {
      double value = 0;
      int16_t quality = 0;
      tervin_get(api.get(), shown[k].number, &value, &quality);
      EXPECT_EQ(bits(std::strtod(cells[1 + 2 * k].c_str(), nullptr)), bits(value))
          << "row " << r << " " << shown[k].tag << " " << cells[1 + 2 * k] << " vs " << value;
      EXPECT_EQ(cells[2 + 2 * k], std::to_string(quality)) << "row " << r << " " << shown[k].tag;
    }
  }
}

TEST(Replay, ExampleHistoryIsBitIdenticalToTheApi) {
  const Table history = table(readFile(kHistory));
  ASSERT_EQ(history.rows.size(), 60u);
  for (const bool gapsBad : {false, true}) {
    TempDir dir;
    copyPlant(dir);
    std::vector<std::string> args = {"--input", kHistory, "--output", "results.csv"};
    if (gapsBad) args.insert(args.end(), {"--gaps", "bad"});
    const Result r = replay(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const Table results = table(readFile(dir.file("results.csv")));
    expectSameAsApi(dir, history, results, gapsBad);

    // The bad transmitter's quality word reaches the flow chosen from it and
    // the difference of the two; the gap's reaches what the flue gas feeds.
    const auto column = [&](const std::string& name) {
      for (size_t c = 0; c < results.header.size(); ++c)
        if (results.header[c] == name) return c;
      ADD_FAILURE() << name;
      return size_t{0};
    };
    EXPECT_EQ(results.rows[29][column("FWDIFF.quality")], "0");
    EXPECT_NE(results.rows[30][column("FWDIFF.quality")], "0");
    EXPECT_EQ(results.rows[20][column("HGOUT.quality")] != "0", gapsBad);
  }
}

// Results are written in the input's own form: they replay in turn, the
// quality columns read as companions of their value columns.
TEST(Replay, ResultsReadBackAsInput) {
  TempDir dir;
  copyPlant(dir);
  ASSERT_EQ(replay(dir, {"--input", kHistory, "--output", "first.csv", "--show",
                         "MSPRES,MSTEMP,FWFLOWA,GENMW"}).status, 0);
  // The results hold some of the inputs only: the rest hold their values.
  const Table first = table(readFile(dir.file("first.csv")));
  ASSERT_EQ(first.header, (std::vector<std::string>{"time", "MSPRES", "MSPRES.quality", "MSTEMP",
                                                    "MSTEMP.quality", "FWFLOWA", "FWFLOWA.quality",
                                                    "GENMW", "GENMW.quality"}));
  const Result again = replay(dir, {"--input", "first.csv", "--tasks", "1", "--show",
                                    "MSPRES,FWFLOWA", "--allow-missing"});
  ASSERT_EQ(again.status, 0) << again.err;
  const Table second = table(again.out);
  ASSERT_EQ(second.rows.size(), first.rows.size());
  for (size_t r = 0; r < first.rows.size(); ++r) {
    EXPECT_EQ(second.rows[r][0], first.rows[r][0]);
    EXPECT_EQ(second.rows[r][1], first.rows[r][1]);
    EXPECT_EQ(second.rows[r][3], first.rows[r][5]);
    EXPECT_EQ(second.rows[r][4], first.rows[r][6]) << "row " << r;
  }
  EXPECT_EQ(first.rows[30][6], "8");
}

// Results written with --uncertainty replay in turn: the TAG.u columns are
// results of the analysis, ignored with one note, while an unknown column
// ending in .u is still refused.
TEST(Replay, UncertaintyResultsReadBackAsInput) {
  TempDir dir;
  copyPlant(dir);
  ASSERT_EQ(replay(dir, {"--input", kHistory, "--output", "first.csv", "--show", "MSPRES,GENMW",
                         "--uncertainty"}).status, 0);
  const Table first = table(readFile(dir.file("first.csv")));
  ASSERT_EQ(first.header, (std::vector<std::string>{"time", "MSPRES", "MSPRES.quality", "MSPRES.u", "GENMW",
                                                    "GENMW.quality", "GENMW.u"}));
  const Result again = replay(dir, {"--input", "first.csv", "--show", "MSPRES,GENMW", "--allow-missing"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("'MSPRES.u' and the other uncertainty columns"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("GENMW.u"), std::string::npos) << again.err;
  const Table second = table(again.out);
  ASSERT_EQ(second.rows.size(), first.rows.size());
  for (size_t r = 0; r < first.rows.size(); ++r) {
    EXPECT_EQ(second.rows[r][1], first.rows[r][1]) << "row " << r;
    EXPECT_EQ(second.rows[r][3], first.rows[r][4]) << "row " << r;
  }

  dir.write("unknown.csv", "time,NOSUCH.u\n1,2\n");
  const Result unknown = replay(dir, {"--input", "unknown.csv", "--allow-missing"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no point of the plant has the tag 'NOSUCH.u'"), std::string::npos) << unknown.err;
}

// An empty value cell: the point keeps its value; with --gaps bad its quality
// word becomes TERVIN_GAP_QUALITY. An empty quality cell is quality 0.
TEST(Replay, GapsHoldOrMarkBad) {
  TempDir dir;
  copyPlant(dir);
  dir.write("gaps.csv",
            "t,MSPRES,MSPRES.quality,GENMW\n"
            "a,101.5,3,80\n"
            "b,,,81\n"
            "c,102.25,,\n");
  struct Case {
    const char* gaps;
    std::vector<std::string> rows;
  };
  const std::string bad = std::to_string(TERVIN_GAP_QUALITY);
  const Case cases[] = {
      {"hold", {"a,101.5,3,80,0", "b,101.5,3,81,0", "c,102.25,0,81,0"}},
      {"bad", {"a,101.5,3,80,0", "b,101.5," + bad + ",81,0", "c,102.25,0,81," + bad}},
  };
  for (const Case& c : cases) {
    const Result r = replay(dir, {"--input", "gaps.csv", "--gaps", c.gaps, "--tasks", "1",
                                  "--show", "MSPRES,GENMW", "--allow-missing"});
    ASSERT_EQ(r.status, 0) << c.gaps << "\n" << r.err;
    std::vector<std::string> want = {"t,MSPRES,MSPRES.quality,GENMW,GENMW.quality"};
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(lines(r.out), want) << c.gaps;
  }
}

// Fields as historians write them: quoted times (passed through as
// written), blanks around numbers, CR LF line ends, a byte order mark,
// blank lines, signs and exponents.
TEST(Replay, ReadsCsvAsHistoriansWriteIt) {
  TempDir dir;
  copyPlant(dir);
  dir.write("h.csv",
            "\xEF\xBB\xBF\"time, local\", MSPRES ,\"GENMW\"\r\n"
            "\"2026-03-02 08:00, Mon\",  +1.05e2 ,80\r\n"
            "\r\n"
            "x\"y, -0.0,\" 8.5E1 \"\r\n");
  const Result r = replay(dir, {"--input", "h.csv", "--tasks", "1", "--show", "MSPRES,GENMW",
                                "--allow-missing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{"\"time, local\",MSPRES,MSPRES.quality,GENMW,GENMW.quality",
                                      "\"2026-03-02 08:00, Mon\",105,0,80,0", "x\"y,-0,0,85,0"}));
}

// Each fault with its line and column; under stop the rows before it are
// written and the status is 1, under skip the row is reported and the
// replay goes on.
TEST(Replay, FaultyInputNamesLineAndColumn) {
  TempDir dir;
  copyPlant(dir);
  const std::string head = "time,MSPRES,GENMW,GENMW.quality\n";
  const std::string good = "t1,100,80,0\n";
  struct Case {
    std::string name, text, where;
    int rowsBefore;     // result rows written before the fault under stop (-1: no header)
    bool skippable;     // a row fault: skip goes on
  };
  const Case cases[] = {
      {"unknown tag", "time,MSPRES,NOSUCH\nt1,1,2\n", "h.csv:1:13: error: no point of the plant has the tag 'NOSUCH'", -1, false},
      {"quality without value", "time,MSPRES,GENMW.quality\n", "h.csv:1:13: error: quality column 'GENMW.quality' has no value column 'GENMW'", -1, false},
      {"same point twice", "time,MSPRES,GENMW,MSPRES\n", "h.csv:1:19: error: column 'MSPRES' names the same point as column 'MSPRES'", -1, false},
      {"bare quality suffix", "time,.quality\n", "h.csv:1:6: error: a column without a tag", -1, false},
      {"no header", "", "h.csv:1:1: error: the input has no header line", -1, false},
      {"not a number", head + good + "t2,100,8O,0\n" + good, "h.csv:3:8: error: GENMW: '8O' is not a number", 1, true},
      {"NaN", head + good + "t2,nan,80,0\n" + good, "h.csv:3:4: error: MSPRES: 'nan' is NaN", 1, true},
      {"huge", head + good + "t2,1e999,80,0\n" + good, "h.csv:3:4: error: MSPRES: '1e999' is outside the range of a double", 1, true},
      {"quality not integer", head + good + "t2,100,80,1.5\n" + good, "h.csv:3:11: error: GENMW.quality: '1.5' is not an integer quality word", 1, true},
      {"quality range", head + good + good + "t2,100,80,40000\n", "h.csv:4:11: error: GENMW.quality: '40000' is outside the quality words", 2, true},
      {"too few fields", head + good + "t2,100,80\n" + good, "h.csv:3:10: error: the row has 3 fields, the header 4", 1, true},
      {"too many fields", head + "t2,100,80,0,7\n" + good, "h.csv:2:13: error: the row has 5 fields, the header 4", 0, true},
      {"open quote", head + good + "\"t2,100,80,0\n" + good, "h.csv:3:1: error: a quoted field is not closed on its line", 1, true},
      {"text after quote", head + "t2,\"100\"x,80,0\n" + good, "h.csv:2:9: error: text after the closing quote", 0, true},
      {"line too long", head + good + "t2," + std::string(2u << 20, '1') + ",80,0\n" + good, "h.csv:3:1: error: the line is longer than 1 MiB", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("h.csv", c.text);
    const Result stop = replay(dir, {"--input", "h.csv", "--show", "GENMW", "--allow-missing"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find(c.where), std::string::npos) << stop.err;
    const std::vector<std::string> out = lines(stop.out);
    EXPECT_EQ(static_cast<int>(out.size()), c.rowsBefore < 0 ? 0 : 1 + c.rowsBefore) << stop.out;

    const Result skip = replay(dir, {"--input", "h.csv", "--show", "GENMW", "--on-error", "skip",
                                     "--allow-missing"});
    EXPECT_NE(skip.err.find(c.where), std::string::npos) << skip.err;
    if (c.skippable) {
      EXPECT_EQ(skip.status, 0) << skip.err;
      EXPECT_NE(skip.err.find(" replayed, 1 row skipped"), std::string::npos) << skip.err;
      // Every good row is replayed: all rows but the faulty one.
      EXPECT_EQ(lines(skip.out).size(), lines(c.text).size() - 1) << skip.out;
    } else {
      EXPECT_EQ(skip.status, 1);
    }
  }
}

TEST(Replay, BadArgumentsAndFiles) {
  TempDir dir;
  copyPlant(dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr;
  };
  const Case cases[] = {
      {{"replay"}, 2, "DIR"},
      {{"replay", "plant", "--gaps", "maybe"}, 2, "--gaps"},
      {{"replay", "plant", "--on-error", "ignore"}, 2, "--on-error"},
      {{"replay", "plant", "--format", "xml"}, 2, "--format"},
      {{"replay", "plant", "--tasks", "0"}, 2, "--tasks"},
      {{"replay", "plant", "--show", "A,,B"}, 2, "--show"},
      {{"replay", "plant", "--input", "missing.csv"}, 1, "cannot read the history 'missing.csv'"},
      {{"replay", "plant", "--input", kHistory, "--show", "NOSUCH"}, 1, "--show: no point has the tag 'NOSUCH'"},
      {{"replay", "plant", "--input", kHistory, "--output", "nodir/out.csv"}, 1, "cannot write the results 'nodir/out.csv'"},
      {{"replay", "plant", "--input", "plant/history.csv", "--output", "plant/history.csv"}, 1, "is the input"},
      {{"replay", "noplant", "--input", kHistory}, 1, "noplant"},
  };
  for (const Case& c : cases) {
    const Result r = runTervin(dir, c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << shown << "\n" << r.err;
  }
  // The refused overwrite left the history as it was.
  EXPECT_EQ(readFile(dir.file("plant/history.csv")), readFile(kHistory));
}

// JSON lines in and out: one object per row, the first row's members are the
// columns, a missing member or null is a gap; the results equal the CSV
// replay's, bit for bit.
TEST(Replay, JsonLinesGiveTheCsvResults) {
  TempDir dir;
  copyPlant(dir);
  const Table history = table(readFile(kHistory));
  std::string jsonl;
  for (const auto& row : history.rows) {
    nlohmann::ordered_json j;
    j["time"] = row[0];
    for (size_t c = 1; c < row.size(); ++c) {
      if (row[c].empty()) {
        if (c % 2 == 0) j[history.header[c]] = nullptr;  // null and absence are both gaps
        continue;
      }
      if (history.header[c].find(".quality") != std::string::npos) {
        j[history.header[c]] = std::atoi(row[c].c_str());
      } else {
        j[history.header[c]] = std::strtod(row[c].c_str(), nullptr);
      }
    }
    jsonl += j.dump() + "\n";
  }
  dir.write("history.jsonl", jsonl);
  const Result csv = replay(dir, {"--input", kHistory, "--gaps", "bad"});
  const Result js = replay(dir, {"--input", "history.jsonl", "--format", "jsonl", "--gaps", "bad"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  ASSERT_EQ(js.status, 0) << js.err;
  const Table results = table(csv.out);
  const std::vector<std::string> objects = lines(js.out);
  ASSERT_EQ(objects.size(), results.rows.size());
  for (size_t r = 0; r < objects.size(); ++r) {
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(objects[r]);
    ASSERT_EQ(j.size(), results.header.size());
    auto member = j.begin();
    EXPECT_EQ(member.key(), "time");
    EXPECT_EQ(member.value(), history.rows[r][0]);
    for (size_t c = 1; c < results.header.size(); ++c) {
      ++member;
      EXPECT_EQ(member.key(), results.header[c]);
      EXPECT_EQ(bits(member.value().get<double>()),
                bits(std::strtod(results.rows[r][c].c_str(), nullptr)))
          << r << " " << results.header[c];
    }
  }

  struct Case {
    std::string text, where;
  };
  const Case faults[] = {
      {"{\"time\":1,\"MSPRES\":100}\n{\"time\":2,\"MSPRES\":tru}\n", "j.jsonl:2:23: error: not a JSON object"},
      {"{\"time\":1,\"MSPRES\":100}\n[1,2]\n", "j.jsonl:2:1: error: the line is JSON but not an object"},
      {"{\"time\":1,\"MSPRES\":100}\n{\"time\":2,\"MSPRES\":\"100\"}\n", "j.jsonl:2:11: error: 'MSPRES' \"100\" is not a number"},
      {"{\"time\":1,\"MSPRES\":100}\n{\"time\":2,\"GENMW\":80}\n", "j.jsonl:2:11: error: member 'GENMW' is not one of the first row's members"},
      {"{\"time\":1,\"MSPRES\":100,\"MSPRES.quality\":0}\n{\"time\":2,\"MSPRES.quality\":2.5}\n", "j.jsonl:2:11: error: 'MSPRES.quality' 2.5 is not an integer quality word"},
      {"{\"time\":1,\"MSPRES\":100}\n{\"MSPRES\":100}\n", "j.jsonl:2:1: error: the row has no member \"time\""},
      {"{\"time\":1,\"NOSUCH\":100}\n", "j.jsonl:1:11: error: no point of the plant has the tag 'NOSUCH'"},
  };
  for (const Case& c : faults) {
    dir.write("j.jsonl", c.text);
    const Result r = replay(dir, {"--input", "j.jsonl", "--format", "jsonl", "--show", "MSPRES",
                                  "--allow-missing"});
    EXPECT_EQ(r.status, 1) << c.where;
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
  }
}

// One generated history row: the time padded to a fat field, every input
// point of the example plant.
std::string generatedRow(long i, size_t timeWidth) {
  std::string time = std::to_string(i);
  time.resize(timeWidth, '.');
  char cells[256];
  std::snprintf(cells, sizeof cells,
                ",%.2f,%.1f,%.1f,118,235,138,25,%.2f,0.85,108,50,158,332,329,0,3.5,24,39.5,5500\n",
                100.0 + std::sin(i * 0.01), 538.0 + std::cos(i * 0.02), 330.0 - (i % 7),
                85.0 - (i % 11) * 0.5);
  return time + cells;
}

const char* kGeneratedHeader =
    "time,MSPRES,MSTEMP,MSFLOW,FWPRES,FWTEMP,FGTEMP,AIRTEMP,GENMW,PFACT,DRMPRES,FREQ,DEATEMP,"
    "FWFLOWA,FWFLOWB,FWSEL,O2FG,CWTEMP,FUELFLW,FUELHV\n";

// A history several times larger than the address space the command is
// allowed replays to the end: memory does not grow with the rows.
TEST(Replay, LongHistoryInBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the bound";
  TempDir dir;
  copyPlant(dir);
  constexpr rlim_t kLimit = rlim_t{64} << 20;
  constexpr size_t kTimeWidth = 2000;
  constexpr long kRows = 120000;  // over 3 times kLimit of input
  long written = 0;
  const Result r = runTervin(
      dir, {"replay", "plant", "--show", "GENCOR"},
               [&](int fd, pid_t) {
                 std::string block = kGeneratedHeader;
                 for (long i = 0; i < kRows; ++i) {
                   block += generatedRow(i, kTimeWidth);
                   if (block.size() > (1u << 16) || i + 1 == kRows) {
                     if (!writeAll(fd, block)) return;
                     block.clear();
                   }
                   ++written;
                 }
               },
               kLimit, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(written, kRows);
  EXPECT_GT(static_cast<double>(kRows) * kTimeWidth, 3.0 * static_cast<double>(kLimit));
}

// SIGINT or SIGTERM ends a replay with 128 + the signal, the rows finished
// so far written out whole.
TEST(Replay, InterruptLeavesWholeRows) {
  struct Case {
    int sig, status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    TempDir dir;
    copyPlant(dir);
    const Result r = runTervin(
        dir, {"replay", "plant", "--output", "out.csv"},
                 [&](int fd, pid_t child) {
                   if (!writeAll(fd, kGeneratedHeader)) return;
                   // Rows trickle in; results appear as they are calculated.
                   for (long i = 0; i < 2000; ++i) {
                     if (!writeAll(fd, generatedRow(i, 20))) return;
                     if (i == 50) {
                       const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                       while (lines(readFile(dir.file("out.csv"))).size() < 50 &&
                              std::chrono::steady_clock::now() < until)
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                       ::kill(child, c.sig);
                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                     }
                   }
                 });
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("replay interrupted after"), std::string::npos) << r.err;
    const std::string out = readFile(dir.file("out.csv"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const Table t = table(out);
    EXPECT_GE(t.rows.size(), 50u);
    EXPECT_LT(t.rows.size(), 2000u);
    for (const auto& row : t.rows) EXPECT_EQ(row.size(), t.header.size());
  }
}

// ---- histories as historians and spreadsheets export them -----------------

// Two rows of the inputs of task 1 in the plain dialect, and what task 1 makes
// of them; every other dialect gives the same results.
const char* kPlainHistory =
    "time,MSPRES,MSTEMP,MSFLOW,FWPRES,FWTEMP,DRMPRES,FUELFLW,FUELHV,GENMW\n"
    "2026-03-02T08:00:00,100.5,538,330,118,235,108,39.5,5500,80\n"
    "2026-03-02T08:01:00,100.75,538.5,331,118,235.5,108.25,39.75,5500,81\n";
const std::vector<std::string> kTask1 = {"--tasks", "1", "--show", "MSPRES,HMS,GENMW"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(Replay, DialectsAreFoundAndSaid) {
  TempDir dir;
  copyPlant(dir);
  dir.write("plain.csv", kPlainHistory);
  const Result plain = replay(dir, with({"--input", "plain.csv"}, kTask1));
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(lines(plain.out).size(), 3u);
  EXPECT_NE(plain.err.find("plain.csv:1: note: fields separated by ',', decimal mark '.'"), std::string::npos)
      << plain.err;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    const char* said;  // "" when nothing is detected
  };
  const Case cases[] = {
      {"tabs",
       "time\tMSPRES\tMSTEMP\tMSFLOW\tFWPRES\tFWTEMP\tDRMPRES\tFUELFLW\tFUELHV\tGENMW\n"
       "2026-03-02T08:00:00\t100.5\t538\t330\t118\t235\t108\t39.5\t5500\t80\n"
       "2026-03-02T08:01:00\t100.75\t538.5\t331\t118\t235.5\t108.25\t39.75\t5500\t81\n",
       {}, "fields separated by tab, decimal mark '.'"},
      {"semicolons and points",
       "time;MSPRES;MSTEMP;MSFLOW;FWPRES;FWTEMP;DRMPRES;FUELFLW;FUELHV;GENMW\n"
       "2026-03-02T08:00:00;100.5;538;330;118;235;108;39.5;5500;80\n"
       "2026-03-02T08:01:00;100.75;538.5;331;118;235.5;108.25;39.75;5500;81\n",
       {}, "fields separated by ';', decimal mark '.'"},
      {"a European spreadsheet: BOM, CR LF, semicolons, decimal commas",
       "\xEF\xBB\xBFtime;MSPRES;MSTEMP;MSFLOW;FWPRES;FWTEMP;DRMPRES;FUELFLW;FUELHV;GENMW\r\n"
       "2026-03-02T08:00:00;100,5;538;330;118;235;108;39,5;5500;80\r\n"
       "2026-03-02T08:01:00;100,75;538,5;331;118;235,5;108,25;39,75;5500;81\r\n",
       {}, "fields separated by ';', decimal mark ','"},
      {"given, not detected",
       "time;MSPRES;MSTEMP;MSFLOW;FWPRES;FWTEMP;DRMPRES;FUELFLW;FUELHV;GENMW\n"
       "2026-03-02T08:00:00;100,5;538;330;118;235;108;39,5;5500;80\n"
       "2026-03-02T08:01:00;100,75;538,5;331;118;235,5;108,25;39,75;5500;81\n",
       {"--delimiter", ";", "--decimal", ","}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("h.csv", c.text);
    const Result r = replay(dir, with(with({"--input", "h.csv"}, kTask1), c.args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    if (*c.said != '\0') {
      EXPECT_NE(r.err.find(std::string("h.csv:1: note: ") + c.said), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
    }
  }
  // A comma cannot both separate and mark decimals.
  EXPECT_EQ(replay(dir, {"--input", "h.csv", "--delimiter", ",", "--decimal", ","}).status, 2);
}

// The example's spreadsheet export (semicolons, decimal commas, day-first
// times, a remark column, words for lost values) replays as the history it
// was made from, row for row, until its first lost value; the README shows
// it refused without the options.
TEST(Replay, SpreadsheetExportOfTheExampleReplaysAsItsHistory) {
  TempDir dir;
  copyPlant(dir);
  const std::string sheet = TERVIN_SOURCE_DIR "/examples/plant/history-spreadsheet.csv";
  const Result refused = replay(dir, {"--input", sheet, "--show", "O2FG,EXAIR"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("history-spreadsheet.csv:1:154: error: no point of the plant has the tag 'Remark'"),
            std::string::npos) << refused.err;
  const Result stopped = replay(dir, {"--input", sheet, "--show", "O2FG,EXAIR", "--ignore-unknown"});
  EXPECT_NE(stopped.err.find("history-spreadsheet.csv:14:110: error: O2FG: 'I/O Timeout' is not a number"),
            std::string::npos) << stopped.err;
  const std::vector<std::string> show = {"--show", "O2FG,EXAIR,HGOUT,EFFB,QSTEAM,GENCOR,NETMW"};
  const Result r = replay(dir, with({"--input", sheet, "--ignore-unknown", "--bad-text", "bad"}, show));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("fields separated by ';', decimal mark ','"), std::string::npos) << r.err;
  const Result plain = replay(dir, with({"--input", kHistory}, show));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Table a = table(r.out), b = table(plain.out);
  ASSERT_EQ(a.rows.size(), 30u);
  ASSERT_EQ(a.header.size(), b.header.size());
  for (size_t row = 0; row < 12; ++row) {
    // The times differ in form only; every result is the same.
    for (size_t c = 1; c < a.header.size(); ++c)
      EXPECT_EQ(a.rows[row][c], b.rows[row][c]) << "row " << row << " " << a.header[c];
  }
  const auto at = [&](const std::string& name) {
    const auto it = std::find(a.header.begin(), a.header.end(), name);
    EXPECT_NE(it, a.header.end()) << name;
    return it == a.header.end() ? size_t{0} : static_cast<size_t>(it - a.header.begin());
  };
  EXPECT_EQ(a.rows[12][at("O2FG.quality")], std::to_string(TERVIN_GAP_QUALITY));
  EXPECT_EQ(a.rows[12][at("O2FG")], a.rows[11][at("O2FG")]);  // the last value, held
}

TEST(Replay, ColumnsMissingOrUnknown) {
  TempDir dir;
  copyPlant(dir);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string noGenmw =
      "time,MSPRES,MSTEMP,MSFLOW,FWPRES,FWTEMP,DRMPRES,FUELFLW\n2026-03-02T08:00:00,100.5,538,330,118,235,108,39.5\n";
  const std::string extra =
      "time,MSPRES,MSTEMP,MSFLOW,FWPRES,FWTEMP,DRMPRES,FUELFLW,FUELHV,Comment,GENMW\n"
      "2026-03-02T08:00:00,100.5,538,330,118,235,108,39.5,5500,by hand,80\n";
  const Case cases[] = {
      {"an input the formulas read is missing", noGenmw, {}, 1,
       "h.csv:1: error: no column for 1 input the formulas read: FUELHV (--allow-missing"},
      {"--allow-missing holds it, saying which", noGenmw, {"--allow-missing"}, 0,
       "h.csv:1: warning: no column for 1 input the formulas read, which hold their values: FUELHV"},
      {"a tag in another case: the hint", "time,mspres\n", {}, 1,
       "h.csv:1:6: error: no point of the plant has the tag 'mspres'; did you mean 'MSPRES'?"},
      {"a misspelt tag: the nearest", "time,MSPRESS\n", {}, 1, "did you mean 'MSPRES'?"},
      {"an unknown column", extra, {}, 1,
       "h.csv:1:64: error: no point of the plant has the tag 'Comment' (--ignore-unknown"},
      {"--ignore-unknown", extra, {"--ignore-unknown"}, 0,
       "h.csv:1:64: warning: no point of the plant has the tag 'Comment' (column ignored)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("h.csv", c.text);
    const Result r = replay(dir, with(with({"--input", "h.csv"}, kTask1), c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The ignored column changes nothing: the rest of the row is read as before.
  dir.write("h.csv", extra);
  const Result ignored = replay(dir, with({"--input", "h.csv", "--ignore-unknown"}, kTask1));
  std::string same = extra;
  same.replace(same.find(",Comment"), 8, "");
  same.replace(same.find(",by hand"), 8, "");
  dir.write("same.csv", same);
  const Result plain = replay(dir, with({"--input", "same.csv"}, kTask1));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(ignored.out, plain.out);
}

// What historians write for a lost value: a fault with its place, or with
// --bad-text a gap or the last value marked bad; inf and nan are no values.
TEST(Replay, TextCellsAreFaultsOrLostValues) {
  TempDir dir;
  copyPlant(dir);
  dir.write("h.csv",
            "time,MSPRES,GENMW\n"
            "a,100.5,80\n"
            "b,Bad,81\n"
            "c,101,I/O Timeout\n"
            "d,\"Shutdown\",inf\n"
            "e,102,82\n");
  const std::vector<std::string> base = {"--input", "h.csv", "--tasks", "1", "--show", "MSPRES,GENMW",
                                         "--allow-missing"};
  const std::string bad = std::to_string(TERVIN_GAP_QUALITY);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> rows;  // results after the header
    std::string err;
  };
  const Case cases[] = {
      {"a fault", {}, 1, {"a,100.5,0,80,0"},
       "h.csv:3:3: error: MSPRES: 'Bad' is not a number (--bad-text takes such cells as lost values)"},
      {"skipped rows", {"--on-error", "skip"}, 0, {"a,100.5,0,80,0", "e,102,0,82,0"},
       "h.csv:5:3: error: MSPRES: 'Shutdown' is not a number"},
      {"gaps that hold", {"--bad-text", "gap"}, 0,
       {"a,100.5,0,80,0", "b,100.5,0,81,0", "c,101,0,81,0", "d,101,0,81,0", "e,102,0,82,0"},
       "4 gaps"},
      {"gaps marked bad", {"--bad-text", "gap", "--gaps", "bad"}, 0,
       {"a,100.5,0,80,0", "b,100.5," + bad + ",81,0", "c,101,0,81," + bad, "d,101," + bad + ",81," + bad,
        "e,102,0,82,0"},
       ""},
      {"lost values", {"--bad-text", "bad"}, 0,
       {"a,100.5,0,80,0", "b,100.5," + bad + ",81,0", "c,101,0,81," + bad, "d,101," + bad + ",81," + bad,
        "e,102,0,82,0"},
       ""},
      {"only the words listed, in any case", {"--bad-text", "bad,i/o timeout,SHUTDOWN"}, 1,
       {"a,100.5,0,80,0", "b,100.5," + bad + ",81,0", "c,101,0,81," + bad},
       "h.csv:5:14: error: GENMW: 'inf' is infinite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = replay(dir, with(base, c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> want = {"time,MSPRES,MSPRES.quality,GENMW,GENMW.quality"};
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(lines(r.out), want);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  dir.write("n.csv", "time,MSPRES\na,nan\n");
  const Result nan = replay(dir, {"--input", "n.csv", "--allow-missing"});
  EXPECT_EQ(nan.status, 1);
  EXPECT_NE(nan.err.find("n.csv:2:3: error: MSPRES: 'nan' is NaN"), std::string::npos) << nan.err;
}

TEST(Replay, TimesAreCheckedForOrder) {
  TempDir dir;
  copyPlant(dir);
  const std::vector<std::string> base = {"--input", "h.csv", "--tasks", "1", "--show", "MSPRES",
                                         "--allow-missing"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    int status;
    size_t rows;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"in order: the summary",
       "time,MSPRES\n2026-03-02T08:00:00Z,1\n2026-03-02T08:01:00Z,2\n2026-03-02T09:02:00+01:00,3\n"
       "2026-03-02T09:59:00+01:00,4\n",
       {}, 0, 4,
       {"tervin: 4 rows replayed, 0 rows skipped, 0 gaps, 2026-03-02T08:00:00Z to "
        "2026-03-02T09:59:00+01:00 (59 min), "}},
      {"back and repeated: warnings",
       "time,MSPRES\n02.03.2026 08:00,1\n02.03.2026 08:02,2\n02.03.2026 08:01,3\n02.03.2026 08:01,4\n",
       {}, 0, 4,
       {"h.csv:4:1: warning: the time '02.03.2026 08:01' goes back from the row before's '02.03.2026 08:02'",
        "h.csv:5:1: warning: the time '02.03.2026 08:01' repeats the row before's",
        "1 row back in time, 1 timestamp repeated"}},
      {"--strict: errors",
       "time,MSPRES\n3/2/2026 8:00 AM,1\n3/2/2026 8:00 AM,2\n3/2/2026 8:01 AM,3\n",
       {"--strict"}, 1, 1,
       {"h.csv:3:1: error: the time '3/2/2026 8:00 AM' repeats the row before's (--strict)"}},
      {"numbers", "time,MSPRES\n10,1\n9.5,2\n", {}, 0, 2, {"h.csv:3:1: warning: the time '9.5' goes back"}},
      {"text is passed through unchecked", "time,MSPRES\nb,1\na,2\n", {}, 0, 2, {"b to a, "}},
      {"--time-format", "time,MSPRES\n02-03-2026 08:01,1\n02-03-2026 08:00,2\n",
       {"--time-format", "%d-%m-%Y %H:%M"}, 0, 2, {"h.csv:3:1: warning: the time '02-03-2026 08:00' goes back"}},
      {"--time-format that does not match", "time,MSPRES\n2026-03-02 08:00,1\n",
       {"--time-format", "%d-%m-%Y %H:%M"}, 1, 0,
       {"h.csv:2:1: error: the time '2026-03-02 08:00' does not match --time-format"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("h.csv", c.text);
    const Result r = replay(dir, with(base, c.args));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines(r.out).size(), c.rows + 1) << r.out;
    for (const std::string& e : c.err) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
  }
}

// ---- hostile input and output ----------------------------------------------

// Input that once crashed the reader or was taken for more than it is ends
// with a message naming its place.
TEST(Replay, HostileInputEndsWithItsPlace) {
  TempDir dir;
  copyPlant(dir);
  const std::string deep = "{\"time\":1,\"MSPRES\":" + std::string(75000, '[') + std::string(75000, ']') + "}\n";
  struct Case {
    const char* name;
    std::string text;
    const char* format;
    int status;
    size_t outLines;  // lines written: the header (CSV) and the rows before the fault
    std::string err;
  };
  const Case cases[] = {
      {"a number beyond a double in the first row", "{\"time\":1,\"MSPRES\":1e400}\n", "jsonl", 1, 0,
       "h.in:1:1: error: the first row is not a JSON object: a number in it is outside the range of a double"},
      {"... in a data row", "{\"time\":1,\"MSPRES\":1}\n{\"time\":2,\"MSPRES\":-1e400}\n", "jsonl", 1, 1,
       "h.in:2:1: error: a number in it is outside the range of a double"},
      {"... in the time", "{\"time\":1,\"MSPRES\":1}\n{\"time\":1e999,\"MSPRES\":2}\n", "jsonl", 1, 1,
       "h.in:2:1: error: a number in it is outside the range of a double"},
      {"deep nesting", "{\"time\":1,\"MSPRES\":1}\n" + deep, "jsonl", 1, 1,
       "h.in:2:1: error: nested deeper than 64 levels"},
      {"a last row cut inside its number", "time,MSPRES\na,100\nb,55", "csv", 1, 2,
       "h.in:3:5: error: the last line has no line end"},
      {"a header cut short", "time,MSPR", "csv", 1, 0, "h.in:1:10: error: the header line has no line end"},
      {"a NUL in a cell", std::string("time,MSPRES\na,1\0""2\n", 18), "csv", 1, 1,
       "h.in:2:3: error: MSPRES: '1\\x002' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("h.in", c.text);
    const Result r = replay(dir, {"--input", "h.in", "--format", c.format, "--show", "MSPRES", "--tasks", "1",
                                  "--allow-missing"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines(r.out).size(), c.outLines) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\0'), std::string::npos);
  }
}

// Input that never sends a line end (/dev/zero, a pipe), and a FIFO that no
// one writes to, still end at SIGINT or SIGTERM with 128 + the signal.
TEST(Replay, InterruptsEndEveryWait) {
  struct Case {
    const char* name;
    std::string input;    // "" : standard input, a pipe
    std::string feed;     // written to the pipe before the signal
    int sig, status;
    bool zeros = false;   // then NUL bytes as fast as they are taken, signal or not
  };
  const Case cases[] = {
      {"a header on /dev/zero: too long, at once", "/dev/zero", "", SIGTERM, 1},
      {"rows, then NULs without end", "", "time,MSPRES\na,1\n", SIGTERM, 143, true},
      {"a pipe without a line end", "", "time,MSPRES\na,1\nb,", SIGINT, 130},
      {"an over-long line being dropped", "", "time,MSPRES\na,1\n" + std::string(3u << 20, '1'), SIGTERM, 143},
      {"a FIFO without writer", "fifo", "", SIGTERM, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copyPlant(dir);
    if (c.input == "fifo") {
      ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    }
    std::vector<std::string> args = {"replay", "plant", "--allow-missing", "--on-error", "skip", "--show",
                                     "MSPRES", "--tasks", "1"};
    if (!c.input.empty()) args.insert(args.end(), {"--input", c.input});
    const auto started = std::chrono::steady_clock::now();
    const Result r = runTervin(dir, args, [&](int fd, pid_t child) {
      writeAll(fd, c.feed);
      const std::string zeros(1 << 16, '\0');
      const auto zeroUntil = [&](std::chrono::steady_clock::time_point until) {
        while (c.zeros && std::chrono::steady_clock::now() < until && writeAll(fd, zeros)) {
        }
      };
      zeroUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.zeros ? 0 : 300));
      ::kill(child, c.sig);
      zeroUntil(std::chrono::steady_clock::now() + std::chrono::seconds(3));
      // The pipe stays open: the end must come from the signal.
      int raw = 0;
      for (int i = 0; i < 100 && ::waitpid(child, &raw, WNOHANG | WNOWAIT) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
}

// Address space running short while the line buffer grows: a message and
// status 1, never an abort.
TEST(Replay, MemoryRunningOutFailsCleanly) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
  TempDir dir;
  copyPlant(dir);
  dir.write("long.csv", "time,MSPRES\na,1\nb," + std::string(900000, '1') + "\n");
  for (rlim_t mb2 = 20; mb2 <= 30; ++mb2) {  // 10 MB to 15 MB in half megabytes
    const rlim_t limit = mb2 * (rlim_t{1} << 19);
    const Result r = runTervin(dir, {"replay", "plant", "--input", "long.csv", "--allow-missing", "--show",
                                     "MSPRES", "--tasks", "1"}, {}, limit);
    SCOPED_TRACE(limit);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    if (r.status == 1) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

// A full disk: the results end with the last whole row, and the message
// names the file and the system's reason.
TEST(Replay, FullDiskLeavesWholeRowsAndNamesTheFile) {
  TempDir dir;
  copyPlant(dir);
  std::string text = kGeneratedHeader;
  for (long i = 0; i < 4000; ++i) text += generatedRow(i, 20);
  dir.write("h.csv", text);
  const Result r = runTervin(dir, {"replay", "plant", "--input", "h.csv", "--output", "out.csv"}, {}, 0, false,
                             1000000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: writing the results to 'out.csv': File too large"), std::string::npos) << r.err;
  const std::string out = readFile(dir.file("out.csv"));
  ASSERT_FALSE(out.empty());
  EXPECT_LE(out.size(), 1000000u);
  EXPECT_EQ(out.back(), '\n');
  const Table t = table(out);
  for (const auto& row : t.rows) EXPECT_EQ(row.size(), t.header.size());
}

// A reader that closes the pipe early (| head) ends the replay quietly with
// status 0.
TEST(Replay, ReaderClosingThePipeEndsQuietly) {
  TempDir dir;
  copyPlant(dir);
  std::string text = kGeneratedHeader;
  for (long i = 0; i < 20000; ++i) text += generatedRow(i, 20);
  dir.write("h.csv", text);
  const Result r = test::runChild({.args = {"replay", "plant", "--input", "h.csv"},
                                   .cwd = dir.path(),
                                   .errPath = dir.file("err.txt"),
                                   .read = [](int fd) {
                                     char first[64];
                                     EXPECT_GT(::read(fd, first, sizeof first), 0);
                                   }});  // the pipe is closed then, as head does after its line
  EXPECT_EQ(r.status, 0) << "128 + the signal that ended it";
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tervin
