// The tervin command-line host, run as a separate process on copies of the
// example plant.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace tervin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the host with the arguments (already quoted) from the directory dir.
Result runHost(const TempDir& dir, const std::string& args) {
  const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  const std::string cmd = "cd '" + dir.path() + "' && '" TERVIN_BINARY_DIR "/tervin' " + args +
                          " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

// A copy of the example plant in dir/plant.
void copyPlant(const TempDir& dir) {
  fs::copy(TERVIN_SOURCE_DIR "/examples/plant", dir.file("plant"), fs::copy_options::recursive);
}

TEST(Cli, UsageAndBadArguments) {
  TempDir dir;
  struct Case {
    std::string args;
    int status;
    std::string inOut, inErr;
  };
  const Case cases[] = {
      {"--help", 0, "Usage: tervin run", ""},
      {"run -h", 0, "--format FMT", ""},
      {"", 2, "", "missing command"},
      {"frobnicate", 2, "", "unknown command"},
      {"run --bogus", 2, "", "unknown option '--bogus'"},
      {"run --cycles", 2, "", "needs a value"},
      {"run --cycles -1", 2, "", "--cycles"},
      {"run --cycles 2x", 2, "", "--cycles"},
      {"run --tasks 0", 2, "", "--tasks"},
      {"run --tasks 3-1", 2, "", "--tasks"},
      {"run --tasks 1,8", 2, "", "--tasks"},
      {"run --format xml", 2, "", "--format"},
      {"run --interval -3", 2, "", "--interval"},
      {"run a b", 2, "", "more than one directory"},
      {"compile --cycles 2", 2, "", "not used by compile"},
  };
  for (const Case& c : cases) {
    const Result r = runHost(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_TRUE(r.out.empty()) << c.args;
    }
  }
}

TEST(Cli, RunsTheExamplePlant) {
  TempDir dir;
  copyPlant(dir);
  const Result r = runHost(dir, "run plant --cycles 3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("POINT  TAG"), std::string::npos) << r.out;
  for (const char* tag : {"MSPRES", "DRMPRES", "HMS", "EFFB", "GENCOR", "NETMW", "CALCCNT"})
    EXPECT_NE(r.out.find(tag), std::string::npos) << tag;
  // Three cycles ran task 3 three times: CALCCNT counts them.
  const size_t at = r.out.find("CALCCNT");
  ASSERT_NE(at, std::string::npos);
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find(" 3  "), std::string::npos) << line;
  EXPECT_NE(line.find("good"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(dir.file("plant/plant.lis")));
}

TEST(Cli, ShowFormatsAndSnapshots) {
  TempDir dir;
  copyPlant(dir);
  Result r = runHost(dir, "run plant --show CALCCNT,GENMW --format csv --tasks 3 --dump snap.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "point,tag,value,quality,status,text\n"
            "60,CALCCNT,1,0,good,Executions of task 3 since the plant was loaded\n"
            "8,GENMW,85,0,good,Generator output MW\n");
  EXPECT_EQ(fs::file_size(dir.file("snap.bin")), 16384u);  // relative to the caller

  // The snapshot holds CALCCNT = 1; two more runs of task 3 give 3.
  r = runHost(dir, "run plant --show CALCCNT --format json --load snap.bin --cycles 2 --tasks 3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"tag\":\"CALCCNT\",\"value\":3,"), std::string::npos) << r.out;

  r = runHost(dir, "run plant --show NOSUCH");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no point has the tag 'NOSUCH'"), std::string::npos) << r.err;
  r = runHost(dir, "run plant --load missing.bin");
  EXPECT_EQ(r.status, 1);
}

TEST(Cli, LibraryStopsBecomeOneLineAndStatusOne) {
  TempDir dir;
  copyPlant(dir);
  // An undefined name with the listing open is fatal.
  test::writeFile(dir.file("plant/fluegas.frm"), "*FORM\nEXAIR = NOSUCH * 2\n");
  Result r = runHost(dir, "run plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("message 18 (Undefined name) in task 2; see the listing plant.lis"),
            std::string::npos)
      << r.err;
  EXPECT_NE(readFile(dir.file("plant/plant.lis")).find("NOSUCH"), std::string::npos);

  fs::remove(dir.file("plant/EXFORM.DAT"));
  r = runHost(dir, "run plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("EXFORM.DAT"), std::string::npos) << r.err;

  r = runHost(dir, "run no-such-dir");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot enter the plant directory"), std::string::npos) << r.err;
}

TEST(Cli, CompileWritesTheImageAndFollowReloadsIt) {
  TempDir dir;
  copyPlant(dir);
  std::string list = readFile(dir.file("plant/plant.lst"));
  for (const char* slot : {"! 169", "! 170"}) list.replace(list.find(slot), 2, "");
  test::writeFile(dir.file("plant/plant.lst"), list);

  Result r = runHost(dir, "compile plant");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("image: plant.img written, reload flag plant.flg set"), std::string::npos)
      << r.out;
  // The flag is still set: the next compile must not overwrite the image.
  r = runHost(dir, "compile plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("still set"), std::string::npos) << r.err;

  r = runHost(dir, "run plant --follow --cycles 2 --interval 0 --show CALCCNT --format csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cycle 1: reloaded 3 task block(s) from plant.img"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("1,60,CALCCNT,1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2,60,CALCCNT,2,"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tervin
