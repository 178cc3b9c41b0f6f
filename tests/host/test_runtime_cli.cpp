// Run-time diagnostics in the command: `tervin run` prints each statement's
// problem once on standard error and fails only under --strict; `tervin
// replay` prints the first occurrence with the input's line and time, ends
// with the summary table and writes every occurrence as a JSON line; the
// steam range messages are left to the records. --show may be repeated.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tervin {
namespace {

using test::readFile;
using test::TempDir;

struct Result {
  int status = -1;
  std::string out, err;
};

Result tervin(const TempDir& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.path() + "' && '" TERVIN_BINARY_DIR "/tervin' " + args + " >'" +
                          dir.file("out.txt") + "' 2>'" + dir.file("err.txt") + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir.file("out.txt")), readFile(dir.file("err.txt"))};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A boiler written as a newcomer would: R1 = 5 / T, a steam function given
// a pressure 100 times too large, a curve that does not exist.
void writeBoiler(const TempDir& dir) {
  dir.write("plant/EXFORM.DAT", "plant.lst\n");
  dir.write("plant/plant.lst", "152,names.dat\n154,boiler.frm\n");
  dir.write("plant/names.dat", "1,T\n2,R1\n3,P\n4,H\n5,LOAD\n6,C\n");
  dir.write("plant/boiler.frm",
            "*FORM\n"
            "S = 0\n"
            "R1 = 5 / T\n"
            "H = HPT(P, 540)\n"
            "C = FUNC3(41, LOAD, 0)\n");
}

const char* kDivision =
    "plant/boiler.frm:3:10: runtime-error: division by zero: T is 0.0; R1 keeps 5.0; test the divisor "
    "before dividing (IF ... GO TO), or the result stays stale [division-by-zero]";

TEST(CliRuntime, RunPrintsEachProblemOnceAndFailsOnlyWhenStrict) {
  TempDir dir;
  writeBoiler(dir);
  const std::string sets = "--set T=0 --set R1=5 --set P=1700 --set LOAD=50 --cycles 3";
  const Result r = tervin(dir, "run -q plant " + sets);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> err = lines(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  EXPECT_EQ(err[0], kDivision);
  EXPECT_NE(err[1].find("plant/boiler.frm:4:9: runtime-warning: HPT: P = 1700.0"), std::string::npos) << err[1];
  EXPECT_NE(err[1].find("[steam-input-clamped]"), std::string::npos);
  EXPECT_NE(err[2].find("plant/boiler.frm:5:5: runtime-error: FUNC3 curve 41.0 does not exist"), std::string::npos);
  // The records replace the steam library's range message.
  EXPECT_EQ(r.out.find("R-LIB ERROR"), std::string::npos);
  EXPECT_EQ(r.err.find("R-LIB ERROR"), std::string::npos);

  const Result strict = tervin(dir, "run -q plant --strict " + sets);
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.err.find("tervin: 9 run-time diagnostic(s) (--strict)"), std::string::npos) << strict.err;

  // A clean run says nothing and passes --strict.
  const Result clean = tervin(dir, "run -q plant --strict --set T=2 --set P=10 --set LOAD=50 --show R1");
  EXPECT_EQ(clean.status, 1);  // the curve still does not exist
  dir.write("plant/boiler.frm", "*FORM\nS = 0\nR1 = 5 / T\n");
  const Result fine = tervin(dir, "run -q plant --strict --set T=2");
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.err, "");
}

TEST(CliRuntime, ReplayShowsFirstOccurrencesASummaryAndEveryOneAsJson) {
  TempDir dir;
  writeBoiler(dir);
  dir.write("history.csv", "time,T,P,LOAD\n0:00,0,10,50\n0:01,0,1700,50\n0:02,1,10,50\n0:03,0,10,50\n");
  const Result r = tervin(dir, "replay -q plant --input history.csv --diagnostics d.jsonl");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> err = lines(r.err);
  const std::vector<std::string> expected = {
      std::string(kDivision).replace(std::string(kDivision).find("R1 keeps 5.0"), 12, "R1 keeps 0.0") +
          " (history.csv:2, time 0:00)",
      "", "", "run-time diagnostics: 8 in 3 statement(s)",
      "  code                 statement                count   first row    last row",
      "  division-by-zero     plant/boiler.frm:3           3           2           5",
      "  no-such-curve        plant/boiler.frm:5           4           2           5",
      "  steam-input-clamped  plant/boiler.frm:4           1           3           3",
  };
  ASSERT_EQ(err.size(), expected.size()) << r.err;
  EXPECT_EQ(err[0], expected[0]);
  EXPECT_NE(err[1].find("[no-such-curve] (history.csv:2, time 0:00)"), std::string::npos) << err[1];
  EXPECT_NE(err[2].find("[steam-input-clamped] (history.csv:3, time 0:01)"), std::string::npos) << err[2];
  for (size_t i = 3; i < expected.size(); ++i) EXPECT_EQ(err[i], expected[i]);

  const std::vector<std::string> json = lines(readFile(dir.file("d.jsonl")));
  ASSERT_EQ(json.size(), 8u);
  const nlohmann::json first = nlohmann::json::parse(json[0]);
  EXPECT_EQ(first["code"], "division-by-zero");
  EXPECT_EQ(first["file"], "plant/boiler.frm");
  EXPECT_EQ(first["line"], 3);
  EXPECT_EQ(first["symbol"], "R1");
  EXPECT_EQ(first["b"], 0.0);
  EXPECT_EQ(first["input_line"], 2);
  EXPECT_EQ(first["time"], "0:00");
  EXPECT_EQ(nlohmann::json::parse(json[7])["input_line"], 5);
}

}  // namespace
}  // namespace tervin

namespace tervin {
namespace {

// --show given twice shows both lists, as one comma list would.
TEST(CliShow, MayBeGivenMoreThanOnce) {
  TempDir dir;
  writeBoiler(dir);
  const Result twice = tervin(dir, "run -q plant --set T=2 --show R1 --show T,P");
  const Result once = tervin(dir, "run -q plant --set T=2 --show R1,T,P");
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(twice.out, once.out);
  EXPECT_EQ(lines(twice.out).size(), 4u) << twice.out;
}

}  // namespace
}  // namespace tervin
