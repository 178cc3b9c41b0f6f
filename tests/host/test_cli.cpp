// The tervin command, run as a separate process on copies of the example
// plant: options, output formats, diagnostics, the handover, output failures
// and interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/test_support.h"
#include "tervin_plant.h"

namespace tervin {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

using Result = test::ChildResult;

// Runs the host with the arguments (already quoted, read by the shell) from
// the directory cwd (relative to dir), its standard output to the file
// stdoutPath (default: a file whose text is returned).
Result runHost(const TempDir& dir, const std::string& args, const std::string& cwd = ".",
               const std::string& stdoutPath = "") {
  return test::runChild({.program = "/bin/sh",
                         .args = {"-c", "exec '" + test::tervinCommand() + "' " + args},
                         .cwd = dir.file(cwd),
                         .outPath = stdoutPath.empty() ? dir.file("stdout.txt") : stdoutPath,
                         .errPath = dir.file("stderr.txt"),
                         .readOut = stdoutPath.empty()});
}

// Replaces the first occurrence of from in the plant file name.
void edit(const TempDir& dir, const std::string& name, const std::string& from,
          const std::string& to) {
  std::string text = readFile(dir.file(name));
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  test::writeFile(dir.file(name), text);
}

// Names the reload flag and the compiled image in the source list.
void nameHandover(const TempDir& dir) {
  edit(dir, "plant/plant.lst", "! 169", "169");
  edit(dir, "plant/plant.lst", "! 170", "170");
}

// The lines of text that contain needle.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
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
      {"run --help", 0, "run never touches the handover", ""},
      {"check --help", 0, "--strict", ""},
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
      {"--version", 0, TERVIN_VERSION_STRING, ""},
      {"run --set GENMW", 2, "", "--set"},
      {"run --set =5", 2, "", "--set"},
      {"run --set GENMW=5x", 2, "", "--set"},
      {"run --set GENMW=5:x", 2, "", "--set"},
      {"run --set GENMW=5:40000", 2, "", "--set"},
      {"run --set GENMW=nan", 2, "", "--set"},
      {"check --format xml", 2, "", "--format"},
      {"check --cycles 2", 2, "", "not used by check"},
      {"check a b", 2, "", "more than one directory"},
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

// A snapshot that cannot be read or written fails the run, naming the file;
// a FIFO or a device does not block it.
TEST(Cli, SnapshotsThatCannotBeUsedFail) {
  TempDir dir;
  copyPlant(dir);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directories(dir.file("adir"));
  struct Case {
    std::string args, inErr;
  };
  const Case cases[] = {
      {"--load missing.bin", "--load: "},
      {"--load fifo", "--load: "},
      {"--load adir", "--load: "},
      {"--load /dev/null", "--load: "},
      {"--dump /dev/full", "--dump: "},
      {"--dump adir", "--dump: "},
      {"--dump no-such-dir/snap.bin", "--dump: "},
  };
  for (const Case& c : cases) {
    const Result r = runHost(dir, "run plant --show GENMW " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err.rfind("tervin: " + c.inErr, 0), 0u) << c.args << "\n" << r.err;
    const std::string file = c.args.substr(c.args.find(' ') + 1);
    EXPECT_NE(r.err.find(file), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST(Cli, CompileErrorsAreDiagnosticsOnStandardError) {
  TempDir dir;
  copyPlant(dir);
  // An undefined name: the diagnostic names the file as seen from the caller.
  test::writeFile(dir.file("plant/fluegas.frm"), "*FORM\nEXAIR = NOSUCH * 2\n");
  for (const char* command : {"run plant", "compile plant"}) {
    const Result r = runHost(dir, command);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err.rfind("plant/fluegas.frm:2:9: error: ", 0), 0u) << command << "\n" << r.err;
    EXPECT_NE(r.err.find("[undefined-name]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("see the listing"), std::string::npos) << r.err;
  }
  // The listing is written as always.
  EXPECT_NE(readFile(dir.file("plant/plant.lis")).find("NOSUCH"), std::string::npos);

  fs::remove(dir.file("plant/EXFORM.DAT"));
  Result r = runHost(dir, "run plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("EXFORM.DAT"), std::string::npos) << r.err;

  r = runHost(dir, "run no-such-dir");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the plant directory 'no-such-dir'"), std::string::npos)
      << r.err;
}

TEST(Cli, CompileWritesTheImageAndFollowReloadsIt) {
  TempDir dir;
  copyPlant(dir);
  std::string list = readFile(dir.file("plant/plant.lst"));
  for (const char* slot : {"! 169", "! 170"}) list.replace(list.find(slot), 2, "");
  test::writeFile(dir.file("plant/plant.lst"), list);

  Result r = runHost(dir, "compile plant");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("plant.img was written and the reload flag plant.flg raised"),
            std::string::npos)
      << r.out;
  // The flag is still set: the next compile must not overwrite the image.
  r = runHost(dir, "compile plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("still raised"), std::string::npos) << r.err;

  r = runHost(dir, "run plant --follow --cycles 2 --interval 0 --show CALCCNT --format csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cycle 1: reloaded the compiled image"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("1,60,CALCCNT,1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2,60,CALCCNT,2,"), std::string::npos) << r.out;
}

// An image that cannot be written is a failure that names the file, and the
// reload flag stays down.
TEST(Cli, CompileReportsAnImageItCannotWrite) {
  TempDir dir;
  copyPlant(dir);
  nameHandover(dir);
  edit(dir, "plant/plant.lst", "170,plant.img", "170,missing/plant.img");
  const Result r = runHost(dir, "compile plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing/plant.img"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("written"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.file("plant/plant.flg")));
}

// A compile hands over a whole plant or nothing: a task source that cannot
// be read and an error that did not stop the compile (no listing named) are
// errors of the command, and the follower keeps the last good image.
TEST(Cli, CompileHandsOverNothingOfAPlantWithErrors) {
  const struct {
    const char* name;
    void (*damage)(const TempDir&);
    const char* error;
  } cases[] = {
      {"missing source",
       [](const TempDir& d) { edit(d, "plant/plant.lst", "156,turbine.frm", "156,turbine.frx"); },
       "plant/plant.lst:9:5: error: task 3 source 'turbine.frx' does not exist; did you mean "
       "'turbine.frm'? [missing-file]"},
      {"error without a listing",
       [](const TempDir& d) {
         edit(d, "plant/plant.lst", "153,plant.lis", "!53,plant.lis");
         test::writeFile(d.file("plant/fluegas.frm"), "*FORM\nEXAIR = NOSUCH * 2\n");
       },
       "plant/fluegas.frm:2:9: error: undefined name 'NOSUCH'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    copyPlant(dir);
    nameHandover(dir);
    c.damage(dir);
    for (const char* command : {"compile plant", "run plant", "check plant"}) {
      const Result r = runHost(dir, command);
      EXPECT_EQ(r.status, 1) << c.name << ": " << command;
      // check prints its diagnostics on standard output, the others on standard error.
      EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << c.name << ": " << command << "\n" << r.err;
      EXPECT_EQ(r.out.find("image"), std::string::npos) << c.name << ": " << command << "\n" << r.out;
      EXPECT_EQ(r.out.find("MSPRES"), std::string::npos) << c.name << ": nothing calculated";
    }
    EXPECT_FALSE(fs::exists(dir.file("plant/plant.img"))) << c.name;
    EXPECT_FALSE(fs::exists(dir.file("plant/plant.flg"))) << c.name;
  }
}

// With too few file descriptors the compile either hands over the whole
// image or fails and raises no flag; it never hands over a part. (The
// sanitizers' own checks need descriptors too: under them the test is left
// out.)
TEST(Cli, CompileWithTooFewDescriptorsNeverHandsOverAPart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' checks fail without descriptors";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers' checks fail without descriptors";
#endif
#endif
  TempDir dir;
  copyPlant(dir);
  nameHandover(dir);
  ASSERT_EQ(runHost(dir, "compile plant").status, 0);
  const std::string whole = readFile(dir.file("plant/plant.img"));
  int failed = 0, written = 0;
  for (int fds = 4; fds <= 32; ++fds) {
    fs::remove(dir.file("plant/plant.img"));
    fs::remove(dir.file("plant/plant.flg"));
    const Result r = test::runChild({.args = {"compile", "plant"},
                                     .cwd = dir.path(),
                                     .outPath = dir.file("stdout.txt"),
                                     .errPath = dir.file("stderr.txt"),
                                     .openFiles = static_cast<rlim_t>(fds)});
    const int status = r.status;
    const std::string& err = r.err;
    // Descriptors the test runner passes on may leave too few for the loader.
    if (status == 127 && err.find("error while loading shared libraries") != std::string::npos) continue;
    if (status == 0) {
      ++written;
      EXPECT_EQ(readFile(dir.file("plant/plant.img")), whole) << fds;
    } else {
      ++failed;
      EXPECT_EQ(status, 1) << fds << "\n" << err;
      EXPECT_FALSE(fs::exists(dir.file("plant/plant.flg"))) << fds << "\n" << err;
      // The system's reason is named.
      EXPECT_NE(err.find("Too many open files"), std::string::npos) << fds << "\n" << err;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(written, 0);
}

// A follower given an image cut inside a block loads none of it and says so.
TEST(Cli, FollowerLoadsNothingOfACutImage) {
  TempDir dir;
  copyPlant(dir);
  nameHandover(dir);
  ASSERT_EQ(runHost(dir, "compile plant").status, 0);
  const std::string image = readFile(dir.file("plant/plant.img"));
  test::writeFile(dir.file("plant/plant.img"), image.substr(0, image.size() - 100));
  const Result r = runHost(dir, "run plant --follow --cycles 1 --interval 0 --show CALCCNT --format csv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("is damaged (block 3 is cut short or fails a check): no task block loaded; "
                       "tables unchanged"),
            std::string::npos)
      << r.err;
}

// check prints every diagnostic with the file relative to where tervin was
// started, however the plant directory was named.
TEST(Cli, CheckNamesFilesRelativeToTheCaller) {
  TempDir dir;
  copyPlant(dir);
  fs::create_directories(dir.file("elsewhere"));
  test::writeFile(dir.file("plant/fluegas.frm"), "*FORM\nEXAIR = NOSUCH * 2\n");
  struct Case {
    std::string cwd, args, file;
  };
  const Case cases[] = {
      {".", "check plant", "plant/fluegas.frm"},
      {".", "check ./plant/", "plant/fluegas.frm"},
      {".", "check '" + dir.file("plant") + "'", "plant/fluegas.frm"},
      {"plant", "check", "fluegas.frm"},
      {"plant", "check .", "fluegas.frm"},
      {"elsewhere", "check ../plant", "../plant/fluegas.frm"},
      {"elsewhere", "check ../elsewhere/../plant", "../plant/fluegas.frm"},
  };
  for (const Case& c : cases) {
    const Result r = runHost(dir, c.args, c.cwd);
    EXPECT_EQ(r.status, 1) << c.args;
    const auto lines = linesWith(r.out, "error:");
    ASSERT_EQ(lines.size(), 1u) << c.args << "\n" << r.out;
    EXPECT_EQ(lines[0].rfind(c.file + ":2:9: error: ", 0), 0u) << c.args << "\n" << lines[0];
    EXPECT_NE(lines[0].find("[undefined-name]"), std::string::npos) << lines[0];
  }
  // check writes nothing into the plant: neither image nor flag nor listing
  // beyond what a compile in memory writes.
  nameHandover(dir);
  runHost(dir, "check plant");
  EXPECT_FALSE(fs::exists(dir.file("plant/plant.img")));
  EXPECT_FALSE(fs::exists(dir.file("plant/plant.flg")));
}

TEST(Cli, CheckJsonAndExitStatus) {
  TempDir dir;
  copyPlant(dir);
  // The example plant is clean.
  Result r = runHost(dir, "check plant");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = runHost(dir, "check plant --format json --strict");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::array());

  // One error and one warning (a control word without its value is 0).
  test::writeFile(dir.file("plant/fluegas.frm"), "*FORM\nEXAIR = NOSUCH * 2\n");
  edit(dir, "plant/control.dat", "INDX 17,1", "INDX 11  ");
  r = runHost(dir, "check plant --format json");
  EXPECT_EQ(r.status, 1) << r.err;
  const auto all = nlohmann::json::parse(r.out);
  ASSERT_TRUE(all.is_array());
  bool sawError = false, sawWarning = false;
  for (const auto& d : all) {
    for (const char* key : {"file", "line", "column", "end_column", "severity", "code",
                            "message", "text"})
      EXPECT_TRUE(d.contains(key)) << key << " in " << d.dump();
    if (d["severity"] == "error") {
      sawError = true;
      EXPECT_EQ(d["file"], "plant/fluegas.frm");
      EXPECT_EQ(d["line"], 2);
      EXPECT_EQ(d["column"], 9);
      EXPECT_EQ(d["end_column"], 15);
      EXPECT_EQ(d["code"], "undefined-name");
      EXPECT_EQ(d["message"], 18);
      EXPECT_FALSE(d.contains("hint")) << d.dump();  // nothing is near NOSUCH
    }
    if (d["severity"] == "warning") {
      sawWarning = true;
      EXPECT_EQ(d["file"], "plant/control.dat");
      EXPECT_EQ(d["line"], 30);
      EXPECT_EQ(d["code"], "indx-without-value");
      EXPECT_EQ(d["message"], 0);
    }
  }
  EXPECT_TRUE(sawError && sawWarning) << r.out;

  // A suggestion is a field of its own in JSON, after the text in the line.
  test::writeFile(dir.file("plant/fluegas.frm"), "*FORM\nEXAIR = O2FGG * 2\n");
  r = runHost(dir, "check plant --format json --quiet");
  EXPECT_EQ(r.status, 1);
  const auto hinted = nlohmann::json::parse(r.out);
  ASSERT_EQ(hinted.size(), 1u) << r.out;
  EXPECT_EQ(hinted[0]["text"], "undefined name 'O2FGG'");
  EXPECT_EQ(hinted[0]["hint"], "did you mean 'O2FG'?");
  r = runHost(dir, "check plant");
  EXPECT_NE(r.out.find("plant/fluegas.frm:2:9: error: undefined name 'O2FGG'; did you mean 'O2FG'? "
                       "[undefined-name]"),
            std::string::npos)
      << r.out;

  // With the error fixed only the warning remains: exit 0, or 1 under
  // --strict; --quiet hides it.
  fs::copy_file(TERVIN_SOURCE_DIR "/examples/plant/fluegas.frm", dir.file("plant/fluegas.frm"),
                fs::copy_options::overwrite_existing);
  struct Case {
    std::string args;
    int status;
    size_t warnings;
  };
  const Case cases[] = {
      {"check plant", 0, 1},
      {"check plant --strict", 1, 1},
      {"check plant --quiet", 0, 0},
      {"check plant --strict --quiet", 1, 0},
  };
  for (const Case& c : cases) {
    r = runHost(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(linesWith(r.out, "plant/control.dat:30:").size(), c.warnings) << c.args << "\n" << r.out;
    EXPECT_EQ(linesWith(r.out, "warning:").size(), c.warnings) << c.args << "\n" << r.out;
  }
  // run and compile show the warning on standard error unless --quiet.
  for (const char* args : {"run plant", "run plant --quiet", "compile plant", "compile plant -q"}) {
    r = runHost(dir, args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    const bool quiet = std::string(args).find('q') != std::string::npos;
    EXPECT_EQ(linesWith(r.err, "warning:").size(), quiet ? 0u : 1u) << args << "\n" << r.err;
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << args;
  }
}

TEST(Cli, SetAppliesAfterCompilingAndBeforeCalculating) {
  TempDir dir;
  copyPlant(dir);
  struct Case {
    std::string sets, out;
  };
  // LOADPC = GENMW / RATEDMW * 100 with RATEDMW 90, when GENMW is above 1.
  const Case cases[] = {
      {"--set GENMW=45", "8,GENMW,45,0,good,Generator output MW\n46,LOADPC,50,0,good,"},
      {"--set GENMW=45:3", "8,GENMW,45,3,bad(3),Generator output MW\n46,LOADPC,50,"},
      {"--set GENMW=9e1 --set GENMW=-9", "8,GENMW,-9,0,good,Generator output MW\n46,LOADPC,0,"},
      {"--set=GENMW=+4.5e1:-2", "8,GENMW,45,-2,bad(-2),Generator output MW\n46,LOADPC,50,"},
  };
  for (const Case& c : cases) {
    const Result r = runHost(dir, "run plant --tasks 3 --show GENMW,LOADPC --format csv " + c.sets);
    ASSERT_EQ(r.status, 0) << c.sets << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.sets << "\n" << r.out;
  }
  const Result r = runHost(dir, "run plant --set NOSUCH=1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--set: no point has the tag 'NOSUCH'"), std::string::npos) << r.err;
}

// A one-off run compiles into its own memory: it never writes the image,
// never reads or clears the reload flag, and so never steals a follower's
// reload or calculates with a stale image.
TEST(Cli, RunNeverTouchesTheHandover) {
  TempDir dir;
  copyPlant(dir);
  nameHandover(dir);
  Result r = runHost(dir, "run plant");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("plant/plant.img")));
  EXPECT_FALSE(fs::exists(dir.file("plant/plant.flg")));

  r = runHost(dir, "compile plant");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(test::flagValue(dir.file("plant/plant.flg")), 1);
  const std::string image = readFile(dir.file("plant/plant.img"));
  ASSERT_FALSE(image.empty());
  const auto flagTime = fs::last_write_time(dir.file("plant/plant.flg"));

  // The sources change after the compile: run calculates the new formula.
  edit(dir, "plant/turbine.frm", "CALCCNT = CALCCNT + 1", "CALCCNT = CALCCNT + 10");
  r = runHost(dir, "run plant --tasks 3 --show CALCCNT --format csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("60,CALCCNT,10,"), std::string::npos) << r.out;
  EXPECT_EQ(test::flagValue(dir.file("plant/plant.flg")), 1);
  EXPECT_EQ(fs::last_write_time(dir.file("plant/plant.flg")), flagTime);
  EXPECT_EQ(readFile(dir.file("plant/plant.img")), image);

  // A follower takes the handed-over image (the old formula) and lowers the flag.
  r = runHost(dir, "run plant --follow --cycles 1 --interval 0 --tasks 3 --show CALCCNT --format csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1,60,CALCCNT,1,"), std::string::npos) << r.out;
  EXPECT_EQ(test::flagValue(dir.file("plant/plant.flg")), 0);
}

TEST(Cli, OutputThatCannotBeWrittenFails) {
  TempDir dir;
  copyPlant(dir);
  for (const char* args : {"run plant", "run plant --format json", "run plant --follow --cycles 2 --interval 0",
                           "check plant --format json", "--version", "--help"}) {
    const Result r = runHost(dir, args, ".", "/dev/full");
    EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << args << "\n" << r.err;
  }
}

// The library's console output (here the steam tables' range messages) goes
// to standard error, so that standard output stays machine-readable.
TEST(Cli, ConsoleOutputGoesToStandardError) {
  TempDir dir;
  copyPlant(dir);
  for (const char* format : {"json", "csv"}) {
    const Result r = runHost(dir, std::string("run plant --tasks 1 --set MSPRES=-50 --format ") + format);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.err.empty()) << format;
    if (std::string(format) == "json") {
      EXPECT_NO_THROW(nlohmann::json::parse(r.out)) << r.out;
    } else {
      EXPECT_EQ(r.out.rfind("point,tag,value,quality,status,text\n", 0), 0u) << r.out;
      for (const auto& line : linesWith(r.out, ""))
        EXPECT_GE(std::count(line.begin(), line.end(), ','), 5) << line;
    }
  }
}

// A listing that cannot be written is a warning at its line of the source
// list; the run goes on.
TEST(Cli, ListingThatCannotBeWrittenIsAWarning) {
  TempDir dir;
  copyPlant(dir);
  fs::remove(dir.file("plant/plant.lis"));  // a listing left by an earlier run of the example
  fs::create_directories(dir.file("plant/plant.lis"));
  Result r = runHost(dir, "run plant --show GENMW --format csv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "point,tag,value,quality,status,text\n8,GENMW,85,0,good,Generator output MW\n");
  const auto lines = linesWith(r.err, "[output-not-writable]");
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("plant/plant.lst:6:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("warning: listing 'plant.lis'"), std::string::npos) << lines[0];
  r = runHost(dir, "run plant --show GENMW --quiet");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A child tervin process with its output in files, to be signalled.
test::Child spawnHost(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  return test::Child({.args = args, .outPath = out, .errPath = err});
}

// SIGINT and SIGTERM end run --follow even while a task loops, with the
// cycles before it printed and exit status 128 + the signal.
TEST(Cli, SignalsEndAFollowInsideALoopingTask) {
  TempDir dir;
  copyPlant(dir);
  // Cycle 1 runs through; from cycle 2 on task 3 never ends.
  test::writeFile(dir.file("plant/turbine.frm"),
                  "*FORM\n"
                  "CALCCNT = CALCCNT + 1\n"
                  "IF (CALCCNT.LT.2) GOTO DONE\n"
                  "K = 0\n"
                  "SPIN: K = K + 1\n"
                  "L = K\n"
                  "GOTO SPIN\n"
                  "DONE: NETMW = 0\n");
  struct Case {
    int signal, status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGINT, 130}}) {
    // Files of its own per case: the wait below must not see the last case's cycle 1.
    const std::string name = "follow" + std::to_string(c.signal);
    const std::string out = dir.file(name + ".out"), err = dir.file(name + ".err");
    test::Child child = spawnHost({"run", dir.file("plant"), "--follow", "--interval", "0", "--tasks",
                             "3", "--show", "CALCCNT", "--format", "csv"},
                            out, err);
    ASSERT_GT(child.pid(), 0);
    // Cycle 1 is on standard output before the loop starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readFile(out).find("1,60,CALCCNT,1,") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(child.pid(), c.signal);
    EXPECT_EQ(child.wait(std::chrono::seconds(20)).status, c.status) << readFile(err);
    EXPECT_EQ(readFile(out), "cycle,point,tag,value,quality,status,text\n"
                             "1,60,CALCCNT,1,0,good,Executions of task 3 since the plant was loaded\n");
  }
}

// ---- uncertainty ------------------------------------------------------------

// The fields of a CSV line without quotes inside fields (enough for these results).
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> f;
  std::string cell;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) f.push_back(std::exchange(cell, {}));
    else cell += c;
  }
  f.push_back(cell);
  return f;
}

TEST(Cli, UncertaintyTableCsvAndJson) {
  TempDir dir;
  copyPlant(dir);
  Result r = runHost(dir, "uncertainty plant --outputs HRGROSS,EFFB");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("OUTPUT ", 0), 0u) << r.out;
  EXPECT_EQ(linesWith(r.out, "HRGROSS  Gross heat rate").size(), 1u) << r.out;
  // The heat rate's largest share is the steam flow's, listed first.
  const size_t block = r.out.find("HRGROSS  Gross heat rate");
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find('\n', r.out.find("INPUT", block)) + 1, 10), "  MSFLOW  ");
  EXPECT_TRUE(r.err.empty()) << r.err;

  r = runHost(dir, "uncertainty plant --outputs HRGROSS,EFFB --format csv");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = linesWith(r.out, ",");
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines[0], "output,input,value,quality,systematic,random,combined,expanded,sensitivity,contribution,crossing");
  double sum = 0, combined = 0, variance = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = csvFields(lines[i]);
    ASSERT_EQ(f.size(), 11u) << lines[i];
    if (f[0] != "HRGROSS") continue;
    if (f[1].empty()) {
      combined = std::stod(f[6]);
      continue;
    }
    sum += std::stod(f[9]);
    const double theta = std::stod(f[8]);
    variance += theta * theta * (std::pow(std::stod(f[4]), 2) + std::pow(std::stod(f[5]), 2));
  }
  EXPECT_NEAR(sum, 100.0, 1e-9);
  EXPECT_NEAR(std::sqrt(variance), combined, 1e-9 * combined);

  r = runHost(dir, "uncertainty plant --outputs HRGROSS --format json");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["tag"], "HRGROSS");
  EXPECT_DOUBLE_EQ(j[0]["expanded"].get<double>(), 2 * j[0]["combined"].get<double>());
  EXPECT_EQ(j[0]["inputs"].size(), 18u);
  EXPECT_TRUE(j[0]["inputs"][0]["crossing"].is_null());
}

TEST(Cli, UncertaintyNamesTheBranchAStepCrosses) {
  TempDir dir;
  copyPlant(dir);
  // FWSEL = 0 selects transmitter A; its step up selects B.
  test::writeFile(dir.file("plant/mine.csv"), "FWSEL,0.01,0\nFWFLOWA,1,0\n");
  const Result r = runHost(dir, "uncertainty plant --outputs FWFLOW --instruments plant/mine.csv --format csv --set FWSEL=0");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto fwsel = linesWith(r.out, "FWFLOW,FWSEL,");
  ASSERT_EQ(fwsel.size(), 1u) << r.out;
  EXPECT_NE(fwsel[0].find("SWI in FWFLOW (task 3, instruction"), std::string::npos) << fwsel[0];
  EXPECT_NE(r.err.find("crosses a branch"), std::string::npos) << r.err;
  // Transmitter A alone moves the flow: all of the uncertainty is its own.
  const auto a = csvFields(linesWith(r.out, "FWFLOW,FWFLOWA,").at(0));
  EXPECT_EQ(a[8], "1");
  EXPECT_EQ(a[9], "100");
}

TEST(Cli, UncertaintyFailures) {
  TempDir dir;
  copyPlant(dir);
  test::writeFile(dir.file("plant/bad.csv"), "tag,systematic,random\nGENMV,0.2%,0.05%\n");
  const struct {
    const char* args;
    int status;
    const char* err;  // a line of standard error
  } cases[] = {
      {"uncertainty plant --instruments plant/bad.csv",
       1, "plant/bad.csv:2:1: error: 'GENMV' is no point's tag; did you mean 'GENMW'? [uncertainty-tag]"},
      {"uncertainty plant --instruments plant/none.csv", 1, "no such file"},
      {"uncertainty plant --outputs NOSUCH", 1, "NOSUCH"},
      {"uncertainty plant --format xml", 2, "xml"},
      {"uncertainty plant --set GENMW", 2, "TAG=VALUE"},
  };
  for (const auto& c : cases) {
    const Result r = runHost(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  // A plant without an instrument file.
  fs::remove(dir.file("plant/uncertainty.csv"));
  const Result r = runHost(dir, "uncertainty plant");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("uncertainty.csv: no such file"), std::string::npos) << r.err;
}

TEST(Cli, ReplayWithUncertaintyAddsColumnsAndKeepsTheValues) {
  TempDir dir;
  copyPlant(dir);
  const Result plain = runHost(dir, "replay plant --input plant/history.csv --show HRGROSS,EFFB");
  const Result with = runHost(dir, "replay plant --input plant/history.csv --show HRGROSS,EFFB --uncertainty");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(with.status, 0) << with.err;
  const auto a = linesWith(plain.out, ","), b = linesWith(with.out, ",");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(b[0], "time,HRGROSS,HRGROSS.quality,HRGROSS.u,EFFB,EFFB.quality,EFFB.u");
  for (size_t i = 1; i < a.size(); ++i) {
    const auto fa = csvFields(a[i]), fb = csvFields(b[i]);
    ASSERT_EQ(fb.size(), 7u) << b[i];
    EXPECT_EQ(fa[0], fb[0]);
    // The values and quality words, digit for digit.
    EXPECT_EQ(fa[1], fb[1]) << i;
    EXPECT_EQ(fa[2], fb[2]) << i;
    EXPECT_EQ(fa[3], fb[4]) << i;
    EXPECT_EQ(fa[4], fb[5]) << i;
    EXPECT_GT(std::stod(fb[3]), 0.0) << i;
    EXPECT_GT(std::stod(fb[6]), 0.0) << i;
  }
}

}  // namespace
}  // namespace tervin
