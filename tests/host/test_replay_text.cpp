// The text pieces of the replay on their own: dialects found from a header
// and rows, fields cut at each separator, numbers with either decimal mark,
// timestamps in the forms historians and spreadsheets write, and the line
// reader's answers for a stop, a line still being written and an over-long
// line.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "csv.h"
#include "replay_io.h"
#include "replay_time.h"

namespace tervin::replay {
namespace {

int stopNow = 0;  // the stop flag of the last reader test

TEST(ReplayText, DialectFromHeaderAndRows) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> rows;
    char delimiter, decimal;
  };
  const Case cases[] = {
      {"commas", "time,MSPRES,GENMW", {"a,100.5,80"}, ',', '.'},
      {"a quoted time heading with a semicolon", "\"time; local\",MSPRES", {"a,1.5"}, ',', '.'},
      {"tabs, points", "time\tMSPRES\tGENMW", {"a\t100.5\t80"}, '\t', '.'},
      {"semicolons, points", "time;MSPRES;GENMW", {"a;100.5;80"}, ';', '.'},
      {"semicolons, commas", "time;MSPRES;GENMW", {"a;100,5;80", "b;100,7;81,25"}, ';', ','},
      {"semicolons, whole numbers only", "time;MSPRES", {"a;100", "b;101"}, ';', '.'},
      {"mixed marks: the point wins", "time;A;B", {"a;1,5;2.5"}, ';', '.'},
      {"a comma with an exponent", "time;A", {"a;-1,5E+02"}, ';', ','},
      {"one column", "time", {"a"}, ',', '.'},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> rows(c.rows.begin(), c.rows.end());
    const Dialect d = detectDialect(c.header, rows);
    EXPECT_EQ(d.delimiter, c.delimiter) << c.name;
    EXPECT_EQ(d.decimal, c.decimal) << c.name;
  }
}

TEST(ReplayText, FieldsAtEachSeparator) {
  std::vector<Field> f;
  size_t at = 0;
  std::string why;
  ASSERT_TRUE(splitCsv(" a ;\"b;c\" ; 1,5 ;", ';', f, &at, &why));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].content, "a");
  EXPECT_EQ(f[1].content, "b;c");
  EXPECT_EQ(f[2].content, "1,5");
  EXPECT_EQ(f[3].content, "");
  // Tabs separate; blanks around a field are still dropped.
  ASSERT_TRUE(splitCsv("t\t 1.5 \t\t", '\t', f, &at, &why));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1].content, "1.5");
  EXPECT_EQ(f[1].column, 4u);
  EXPECT_EQ(f[2].content, "");
}

TEST(ReplayText, NumbersWithEitherMark) {
  struct Case {
    const char* text;
    char decimal;
    double value;      // NaN: refused
  };
  const double no = std::nan("");
  const Case cases[] = {
      {"100.25", '.', 100.25}, {" -1.5e3 ", '.', -1500}, {"+7", '.', 7},
      {"100,25", ',', 100.25}, {"-1,5E+02", ',', -150}, {"12", ',', 12},
      {"100,25", '.', no},     {"1.234,5", ',', no},   {"inf", '.', no},
      {"-Infinity", '.', no},  {"nan", '.', no},       {"Bad", '.', no},
      {"1e400", '.', no},      {"I/O Timeout", ',', no}, {"1,5,5", ',', no},
  };
  for (const Case& c : cases) {
    double v = -42;
    const std::string_view fault = parseValue(c.text, v, c.decimal);
    if (std::isnan(c.value)) {
      EXPECT_FALSE(fault.empty()) << c.text;
      EXPECT_EQ(v, -42) << c.text;
    } else {
      EXPECT_TRUE(fault.empty()) << c.text << ": " << fault;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The plain decimals read without from_chars give its double, bit for bit.
  const char* plain[] = {"0.1", "-0", "0.30000000000000004", "123456789012345", "1234567.89012345",
                         "9007199254740993", "99.99", "-0.000000000000001", "5500", "1.", ".5"};
  for (const char* t : plain) {
    double fast = 0, slow = 0;
    ASSERT_TRUE(parseValue(t, fast).empty()) << t;
    std::from_chars(t, t + std::strlen(t), slow);
    EXPECT_EQ(std::memcmp(&fast, &slow, sizeof fast), 0) << t;
  }
  double v = 0;
  EXPECT_NE(parseValue("inf", v).find("infinite"), std::string_view::npos);
  EXPECT_NE(parseValue("nan", v).find("NaN"), std::string_view::npos);
}

TEST(ReplayText, Timestamps) {
  // 2026-03-02T08:00:00Z
  constexpr double k = 1772438400.0;
  struct Case {
    const char* text;
    const char* format;
    double seconds;  // NaN: not a timestamp
  };
  const double no = std::nan("");
  const Case cases[] = {
      {"2026-03-02T08:00:00", "", k},
      {"2026-03-02T08:00:00Z", "", k},
      {"2026-03-02T09:00:00+01:00", "", k},
      {"2026-03-02T03:00:00-0500", "", k},
      {"2026-03-02T08:00:00.250", "", k + 0.25},
      {"2026-03-02 08:00", "", k},
      {"2026-03-02", "", k - 8 * 3600},
      {"2026/03/02 08:00:00", "", k},
      {"02.03.2026 08:00:00", "", k},
      {"02.03.2026 08:00", "", k},
      {"3/2/2026 8:00", "", k},
      {"3/2/2026 8:00:00 AM", "", k},
      {"3/2/2026 12:30 PM", "", k + 4.5 * 3600},
      {"13/2/2026 08:00", "", k - 17 * 86400},  // day first: 13 is no month
      {"02-03-2026 08:00", "%d-%m-%Y %H:%M", k},
      {"2026-02-30T08:00:00", "", no},
      {"2026-03-02T25:00", "", no},
      {"2026-03-02 08:00, Mon", "", no},
      {"t1", "", no},
      {"08:00", "", no},
      {"02-03-2026", "%d-%m-%Y %H:%M", no},
  };
  for (const Case& c : cases) {
    double s = -1;
    const bool ok = parseTimestamp(c.text, c.format, &s);
    if (std::isnan(c.seconds)) {
      EXPECT_FALSE(ok) << c.text;
    } else {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

// The command's one CSV field writer (run --format csv and replay): each
// field reads back through the replay's reader as the text it was.
TEST(ReplayText, CsvFieldsReadBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"MSPRES", "MSPRES"},
      {"Feed water flow in use: 0 transmitter A, 1 B", "\"Feed water flow in use: 0 transmitter A, 1 B\""},
      {"a \"quoted\" word", "\"a \"\"quoted\"\" word\""},
      {" leading blank", "\" leading blank\""},
      {"trailing blank ", "\"trailing blank \""},
      {"", ""},
  };
  for (const auto& [text, field] : cases) {
    EXPECT_EQ(cli::csvField(text), field);
    std::vector<Field> f;
    size_t at = 0;
    std::string why;
    const std::string line = cli::csvField(text) + ",x";
    ASSERT_TRUE(splitCsv(line, ',', f, &at, &why)) << why;
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(unquote(f[0]), text);
  }
}

TEST(ReplayText, Spans) {
  const std::pair<double, const char*> cases[] = {
      {42, "42 s"}, {59 * 60, "59 min"}, {23 * 3600 + 59 * 60, "23 h 59 min"}, {365 * 86400.0, "365 d 0 h"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(spanText(s), text);
}

// The reader's answers: a last line without its end is marked, an over-long
// line is reported at once and dropped at the next call, and a stop ends
// the drop of a line that never ends.
TEST(ReplayText, LineReaderAnswers) {
  MemorySource in("a\nb\r\ncut", 2);
  LineReader r(in);
  std::string_view line;
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(r.lastLineUnended());
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "b");
  ASSERT_EQ(r.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "cut");
  EXPECT_TRUE(r.lastLineUnended());
  EXPECT_EQ(r.next(line), LineReader::Status::End);

  const std::string long_ = "x\n" + std::string(100, 'y') + "\nz\n";
  MemorySource in2(long_, 7);
  LineReader r2(in2, 16);
  ASSERT_EQ(r2.next(line), LineReader::Status::Line);
  EXPECT_EQ(r2.next(line), LineReader::Status::TooLong);
  EXPECT_EQ(r2.lineNumber(), 2);
  ASSERT_EQ(r2.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "z");
  EXPECT_EQ(r2.lineNumber(), 3);

  // A source that never sends a line end (as /dev/zero).
  class Zeros final : public Source {
   public:
    long read(char* buf, size_t n) override {
      std::fill(buf, buf + n, '\0');
      if (++reads == 50) stopNow = 1;
      return static_cast<long>(n);
    }
    int reads = 0;
  };
  stopNow = 0;
  Zeros zeros;
  LineReader r3(zeros, 1024);
  r3.stop = [] { return stopNow; };
  EXPECT_EQ(r3.next(line), LineReader::Status::TooLong);
  EXPECT_EQ(r3.next(line), LineReader::Status::Stopped);
}

}  // namespace
}  // namespace tervin::replay
