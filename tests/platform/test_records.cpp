// The record layer: 80-column text records, unformatted framing, list-directed
// and formatted output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/records.h"
#include "support/test_support.h"

namespace tervin::io {
namespace {

using test::card;
using test::readFile;
using test::TempDir;
using test::writeFile;

// All text records of a file content, as read through a channel.
std::vector<std::string> readAll(const TempDir& dir, const std::string& content) {
  writeFile(dir.file("in.txt"), content);
  Channels ch;
  EXPECT_TRUE(ch.openRead(12, dir.file("in.txt")));
  std::vector<std::string> lines;
  char line[80];
  while (ch.readLine(12, line)) lines.emplace_back(line, 80);
  EXPECT_FALSE(ch.readLine(12, line)) << "end of file stays at the end";
  return lines;
}

TEST(TextRecords, CutPadLineEndsAndEndOfFile) {
  TempDir dir;
  const std::string long100(100, 'L');
  EXPECT_EQ(readAll(dir, "ABC\n" + long100 + "\nX\r\n\n\r\nA\rB\nlast"),
            (std::vector<std::string>{card("ABC"), std::string(80, 'L'), card("X"), card(""), card(""),
                                      card("A\rB"), card("last")}));
  EXPECT_TRUE(readAll(dir, "").empty());
  EXPECT_EQ(readAll(dir, "\n").size(), 1u);
  // Bytes of every value pass through unchanged.
  EXPECT_EQ(readAll(dir, std::string("\x00\xff\x01", 3) + "\n")[0], card(std::string("\x00\xff\x01", 3)));
}

TEST(Channels, OpenRules) {
  TempDir dir;
  Channels ch;
  char line[80];
  EXPECT_FALSE(ch.openRead(12, dir.file("missing")));
  EXPECT_FALSE(ch.isOpen(12));
  EXPECT_FALSE(ch.readLine(12, line));
  EXPECT_FALSE(ch.openRead(12, dir.path())) << "a directory is not a file";
  EXPECT_FALSE(ch.openWrite(12, dir.path()));
  EXPECT_FALSE(ch.openUpdate(12, dir.file("missing")));
  for (int bad : {0, -1, kConsole, kMaxUnit + 1}) EXPECT_FALSE(ch.openWrite(bad, dir.file("x"))) << bad;
  EXPECT_TRUE(ch.isOpen(kConsole));

  // Writing rewrites from the start; writes to a closed unit go nowhere.
  writeFile(dir.file("out.txt"), "old contents that are longer\n");
  ASSERT_TRUE(ch.openWrite(7, dir.file("out.txt")));
  ch.writeRecord(7, " A");
  ch.writeRecord(8, "lost");
  ch.close(7);
  ch.writeRecord(7, "after close");
  EXPECT_EQ(readFile(dir.file("out.txt")), " A\n");

  // Rewind re-reads from the start; update opens at the start.
  ASSERT_TRUE(ch.openRead(12, dir.file("out.txt")));
  ASSERT_TRUE(ch.readLine(12, line));
  ch.rewind(12);
  ASSERT_TRUE(ch.readLine(12, line));
  EXPECT_EQ(std::string(line, 2), " A");
  ASSERT_TRUE(ch.openUpdate(13, dir.file("out.txt")));
  ch.writeRecord(13, " B");
  ch.closeAll();
  EXPECT_EQ(readFile(dir.file("out.txt")), " B\n");
}

// A failed open keeps why it failed, for the path it named.
TEST(Channels, FailedOpenKeepsWhy) {
  TempDir dir;
  writeFile(dir.file("file.txt"), "x\n");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    OpenFailure why;
  };
  const Case cases[] = {
      {dir.file("missing"), OpenFailure::Missing},
      {dir.file("missing/below"), OpenFailure::Missing},
      {dir.file("file.txt/below"), OpenFailure::Missing},
      {dir.path(), OpenFailure::Directory},
      {dir.file("fifo"), OpenFailure::Unreadable},
      {"", OpenFailure::Missing},
  };
  for (const Case& c : cases) {
    Channels ch;
    EXPECT_FALSE(ch.openRead(12, c.path)) << c.path;
    EXPECT_EQ(ch.openFailure(c.path), c.why) << c.path;
    EXPECT_EQ(ch.openFailure(dir.file("other")), OpenFailure::None) << "another path than " << c.path;
  }
  // A relative name is told apart as the open resolved it.
  Channels ch;
  ch.setBaseDirectory(dir.path());
  EXPECT_FALSE(ch.openRead(12, "missing"));
  EXPECT_EQ(ch.openFailure("missing"), OpenFailure::Missing);
  EXPECT_FALSE(ch.openRead(12, "."));
  EXPECT_EQ(ch.openFailure("."), OpenFailure::Directory);
  EXPECT_EQ(ch.openFailure("missing"), OpenFailure::None) << "the last failure named another path";
}


// The files outside the numbered channels are found as the opens find them:
// a relative name below the base directory, never below the process's own
// working directory (which holds a file of every name with another kind).
TEST(Channels, PathFunctionsResolveAgainstTheBaseDirectory) {
  TempDir plant;
  writeFile(plant.file("file.dat"), "12345678");
  ASSERT_EQ(::mkdir(plant.file("sub").c_str(), 0755), 0);
  TempDir cwd(true);
  ASSERT_EQ(::mkdir("file.dat", 0755), 0);
  writeFile("sub", "x");
  writeFile("missing", "x");
  struct Case {
    const char* name;
    bool opens, regularOrMissing, stamped;
  };
  const Case cases[] = {
      {"file.dat", true, true, true},
      {"sub", false, false, false},
      {"missing", false, true, false},
  };
  Channels ch;
  ch.setBaseDirectory(plant.path());
  for (const Case& c : cases) {
    std::string error;
    std::FILE* f = ch.openRegular(c.name, OpenMode::Read, &error);
    EXPECT_EQ(f != nullptr, c.opens) << c.name << ": " << error;
    if (f != nullptr) std::fclose(f);
    if (!c.opens) {
      EXPECT_EQ(error.rfind(plant.file(c.name), 0), 0u) << "names the resolved path: " << error;
    }
    EXPECT_EQ(ch.regularOrMissing(c.name), c.regularOrMissing) << c.name;
    FileStamp stamp;
    EXPECT_EQ(ch.fileStamp(c.name, stamp), c.stamped) << c.name;
    if (c.stamped) {
      EXPECT_EQ(stamp.size, 8u) << c.name;
    }
  }
}
TEST(Channels, ConsoleRedirect) {
  TempDir dir;
  Channels ch;
  std::FILE* f = std::fopen(dir.file("console.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ch.setConsole(f);
  ch.writeRecord(kConsole, " RANGE");
  ch.setConsole(nullptr);
  std::fclose(f);
  EXPECT_EQ(readFile(dir.file("console.txt")), " RANGE\n");
}

TEST(Unformatted, FramingAndBadRecords) {
  TempDir dir;
  const std::string path = dir.file("u.bin");
  {
    Channels ch;
    ASSERT_TRUE(ch.openWrite(15, path));
    const int32_t words[3] = {1, -2, 70000};
    EXPECT_TRUE(ch.writeUnformatted(15, words, sizeof words));
    EXPECT_TRUE(ch.writeUnformatted(15, nullptr, 0));
  }
  const std::string bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 4u + 12u + 4u + 8u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x0c\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(16, 4), std::string("\x0c\x00\x00\x00", 4));

  auto readBack = [&](const std::string& content, uint32_t capacity, std::vector<ReadStatus>& got) {
    writeFile(path, content);
    Channels ch;
    EXPECT_TRUE(ch.openRead(15, path));
    got.clear();
    char buf[64];
    uint32_t len = 999;
    for (int i = 0; i < 4; ++i) {
      got.push_back(ch.readUnformatted(15, buf, capacity, &len));
      if (got.back() != ReadStatus::Ok) break;
    }
    return len;
  };
  std::vector<ReadStatus> st;
  readBack(bytes, 64, st);
  EXPECT_EQ(st, (std::vector<ReadStatus>{ReadStatus::Ok, ReadStatus::Ok, ReadStatus::End}));
  EXPECT_EQ(readBack(bytes.substr(0, 20), 64, st), 12u);
  readBack(bytes, 8, st);  // longer than the buffer
  EXPECT_EQ(st, (std::vector<ReadStatus>{ReadStatus::Bad}));
  readBack(bytes.substr(0, 10), 64, st);  // cut inside the data
  EXPECT_EQ(st, (std::vector<ReadStatus>{ReadStatus::Bad}));
  readBack(bytes.substr(0, 2), 64, st);  // cut inside the length
  EXPECT_EQ(st, (std::vector<ReadStatus>{ReadStatus::Bad}));
  std::string wrongTrailer = bytes.substr(0, 20);
  wrongTrailer[16] = 0x0b;
  readBack(wrongTrailer, 64, st);
  EXPECT_EQ(st, (std::vector<ReadStatus>{ReadStatus::Bad}));
  readBack(std::string("\xff\xff\xff\xff", 4), 64, st);  // a huge length
  EXPECT_EQ(st, (std::vector<ReadStatus>{ReadStatus::Bad}));
}

TEST(ListRecord, SeparatorsBetweenItems) {
  EXPECT_EQ((ListRecord() << " TEXT" << 5 << 2.5).str(), "  TEXT 5 2.5");
  EXPECT_EQ((ListRecord() << "A" << "B" << 1 << 2 << "C").str(), " AB 1 2 C");
  EXPECT_EQ((ListRecord() << 3 << " " << "NAME").str(), " 3  NAME");
  EXPECT_EQ((ListRecord() << -7L << 8LL).str(), " -7 8");
  EXPECT_EQ(ListRecord().str(), " ");
  EXPECT_EQ((ListRecord() << 0.1f << 1.0 / 3.0).str(), " 0.1 0.333333333333333");
  EXPECT_EQ((ListRecord() << 1e20).str(), " 1E+20");
}

TEST(Formatted, EditDescriptors) {
  EXPECT_EQ(fmtI(5, 42), "   42");
  EXPECT_EQ(fmtI(5, -42), "  -42");
  EXPECT_EQ(fmtI(3, 12345), "***");
  EXPECT_EQ(fmtI(6, 0), "     0");
  EXPECT_EQ(fmtX(3), "   ");
  EXPECT_EQ(fmtX(0), "");
  EXPECT_EQ(fmtA(4, "ABCDEF"), "ABCD");
  EXPECT_EQ(fmtA(6, "AB"), "AB    ");
  EXPECT_EQ(fmtF(8, 3, 3.14159), "   3.142");
  EXPECT_EQ(fmtF(4, 2, 123.0), "****");
  EXPECT_EQ(fmtF(6, 1, -0.04), "  -0.0");
}

struct ECase {
  int width, decimals;
  double value;
  const char* expected;
};

TEST(Formatted, ExponentFieldScalesTheMantissaBelowOne) {
  const ECase cases[] = {
      {15, 8, 1.5, " 0.15000000E+01"},   {15, 8, -250.0, "-0.25000000E+03"},
      {15, 8, 0.0, " 0.00000000E+00"},   {15, 8, 1e-5, " 0.10000000E-04"},
      {12, 4, -123.456, " -0.1235E+03"}, {10, 3, 9.9996, " 0.100E+02"},
      {15, 8, 0.5, " 0.50000000E+00"},   {15, 8, 6.02e23, " 0.60200000E+24"},
  };
  for (const ECase& c : cases)
    EXPECT_EQ(fmtE(c.width, c.decimals, c.value), c.expected) << c.value << " E" << c.width << "." << c.decimals;
}

}  // namespace
}  // namespace tervin::io
