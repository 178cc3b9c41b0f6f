// Plant instances through the C API: statuses instead of process stops,
// plants resolved against their own directories, results bit-identical to
// the internal drivers, and the instance usable after every status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "control/calculate.h"
#include "control/compile.h"
#include "host/access.h"
#include "platform/stop.h"
#include "support/child.h"

namespace tervin::test {
namespace {

// Drives plants through the C API in temporary copies of the example plant. A test copies the
// example, edits files to provoke a condition, opens a handle, compiles, calculates and reads
// points back. The edits must come before the compile that is meant to see them, because a compile
// reads the directory as it then stands. After a failure the same handle is used again, to show
// that a status leaves it working. The numeric tests run two routes side by side and compare the
// points bit for bit.
std::string fileText(const std::string& path) { return readFile(path); }

// Misspells a tag in task 1 of a plant copy: FWPRES becomes the undefined FWPP.
void misspellTag(const std::string& dir) {
  const std::string path = dir + "/boiler.frm";
  std::string text = fileText(path);
  const std::string good = "HFW = HPT(FWPRES, FWTEMP)";
  const size_t at = text.find(good);
  // A failed ASSERT in a helper returns from the helper and not from the test. If the formula is
  // not found, the caller goes on with an unedited plant and fails later at its own status check.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, good.size(), "HFW = HPT(FWPP, FWTEMP)");
  writeFile(path, text);
}

// ---- statuses --------------------------------------------------------------

TEST(PlantStatus, EveryStatusHasItsNameAndMeaning) {
  const struct {
    int status;
    const char* name;
  } cases[] = {
      {TERVIN_OK, "TERVIN_OK"},
      {TERVIN_ERRORS, "TERVIN_ERRORS"},
      {TERVIN_IMAGE_WRITTEN, "TERVIN_IMAGE_WRITTEN"},
      {TERVIN_NO_SOURCE_LIST, "TERVIN_NO_SOURCE_LIST"},
      {TERVIN_RELOAD_PENDING, "TERVIN_RELOAD_PENDING"},
      {TERVIN_FATAL, "TERVIN_FATAL"},
      {TERVIN_NOT_FOUND, "TERVIN_NOT_FOUND"},
      {TERVIN_BAD_ARGUMENT, "TERVIN_BAD_ARGUMENT"},
      {TERVIN_NOT_COMPILED, "TERVIN_NOT_COMPILED"},
      {TERVIN_IO_ERROR, "TERVIN_IO_ERROR"},
      {TERVIN_INTERRUPTED, "TERVIN_INTERRUPTED"},
      {TERVIN_NO_MEMORY, "TERVIN_NO_MEMORY"},
      {TERVIN_NO_RELOAD, "TERVIN_NO_RELOAD"},
      {TERVIN_TRUNCATED, "TERVIN_TRUNCATED"},
      {TERVIN_INTERNAL, "TERVIN_INTERNAL"},
  };
  for (const auto& c : cases) {
    const std::string text = tervin_status_text(c.status);
    // rfind with position 0 can match at index 0 and nowhere else, so this is a prefix test for
    // the name followed by a colon and a blank.
    EXPECT_EQ(text.rfind(std::string(c.name) + ": ", 0), 0u) << text;
    // The 2 counts the colon and the blank, so some meaning must follow them. For TERVIN_OK, 9
    // characters long, the text must be longer than 11.
    EXPECT_GT(text.size(), std::strlen(c.name) + 2) << text;
  }
  EXPECT_STREQ(tervin_status_text(-1), "unknown status");
  // This takes TERVIN_INTERNAL to be the highest status. A new status numbered right after it gets
  // a text of its own, and this line and the table above must then change with it.
  EXPECT_STREQ(tervin_status_text(TERVIN_INTERNAL + 1), "unknown status");
  EXPECT_STREQ(tervin_version(), TERVIN_VERSION_STRING);
}

TEST(PlantStatus, BadArgumentsAndUnknownPointsAreStatuses) {
  TempDir dir;
  copyExamplePlant(dir.path());
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  double v = 0;
  int16_t q = 0;
  int point = 0;
  char buf[64];
  const struct {
    const char* what;
    // The call is wrapped so that it runs in the loop below and not while the table is built. The
    // rows run in table order on one plant that is not yet compiled, and the rows named "before
    // compile" depend on that: no row may compile it successfully. Tasks 0 and 8 give
    // TERVIN_BAD_ARGUMENT on this same plant, so a task number is checked before the compiled
    // state.
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"compile null", [] { return tervin_compile(nullptr); }, TERVIN_BAD_ARGUMENT},
      {"unknown mode", [&] { return tervin_compile_mode(p, 9); }, TERVIN_BAD_ARGUMENT},
      {"calculate before compile", [&] { return tervin_calculate(p, 1); }, TERVIN_NOT_COMPILED},
      {"calculate task 0", [&] { return tervin_calculate(p, 0); }, TERVIN_BAD_ARGUMENT},
      {"calculate task 8", [&] { return tervin_calculate(p, 8); }, TERVIN_BAD_ARGUMENT},
      {"task list null", [&] { return tervin_calculate_tasks(p, nullptr, 2); }, TERVIN_BAD_ARGUMENT},
      {"get point 0", [&] { return tervin_get(p, 0, &v, &q); }, TERVIN_NOT_FOUND},
      {"get point 5001", [&] { return tervin_get(p, 5001, &v, &q); }, TERVIN_NOT_FOUND},
      {"set point -7", [&] { return tervin_set(p, -7, 1.0, 0); }, TERVIN_NOT_FOUND},
      {"set value 5001", [&] { return tervin_set_value(p, 5001, 1.0); }, TERVIN_NOT_FOUND},
      {"set quality 0", [&] { return tervin_set_quality(p, 0, 1); }, TERVIN_NOT_FOUND},
      {"find null tag", [&] { return tervin_find(p, nullptr, &point); }, TERVIN_BAD_ARGUMENT},
      {"find empty tag", [&] { return tervin_find(p, "", &point); }, TERVIN_NOT_FOUND},
      {"find before compile", [&] { return tervin_find(p, "MSPRES", &point); }, TERVIN_NOT_FOUND},
      {"tag size 0", [&] { return tervin_tag(p, 1, buf, 0); }, TERVIN_BAD_ARGUMENT},
      {"text null buffer", [&] { return tervin_text(p, 1, nullptr, 10); }, TERVIN_BAD_ARGUMENT},
      {"diagnostic 0 of none", [&] { tervin_diagnostic d; return tervin_diagnostic_get(p, 0, &d); },
       TERVIN_NOT_FOUND},
      {"diagnostic text -1", [&] { return tervin_diagnostic_text(p, -1, buf, 64); }, TERVIN_NOT_FOUND},
      {"written points without count", [&] { return tervin_written_points(p, nullptr, 0, nullptr); },
       TERVIN_BAD_ARGUMENT},
      {"snapshot empty path", [&] { return tervin_snapshot_save(p, ""); }, TERVIN_BAD_ARGUMENT},
      {"console fd -2", [&] { return tervin_set_console(p, -2); }, TERVIN_BAD_ARGUMENT},
      {"reload before compile", [&] { return tervin_reload(p); }, TERVIN_NOT_COMPILED},
  };
  const struct {
    const char* dir;
    int expected;
  } opens[] = {
      {nullptr, TERVIN_BAD_ARGUMENT},
      {"", TERVIN_BAD_ARGUMENT},
      {"/nonexistent/plant", TERVIN_IO_ERROR},
      {"EXFORM.DAT", TERVIN_IO_ERROR},  // a file, not a directory
  };
  for (const auto& o : opens) {
    // A bare name is placed inside the temporary directory, so "EXFORM.DAT" becomes the path of a
    // file that exists there. Null, the empty string and "/nonexistent/plant" leave path empty and
    // are passed on as they stand.
    const std::string path = o.dir != nullptr && o.dir[0] != '\0' && o.dir[0] != '/' ? dir.file(o.dir) : "";
    // The handle starts as a non-null pointer that is not a plant. The check for null below thus
    // shows that a failed open writes the output, where a handle that began as null would pass
    // even if it were left untouched.
    tervin_plant* x = reinterpret_cast<tervin_plant*>(&point);
    EXPECT_EQ(tervin_open(o.dir == nullptr ? nullptr : (path.empty() ? o.dir : path.c_str()), &x), o.expected)
        << (o.dir ? o.dir : "null");
    EXPECT_EQ(x, nullptr);
  }
  EXPECT_EQ(tervin_open(".", nullptr), TERVIN_BAD_ARGUMENT);
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
    // Rows that expect TERVIN_BAD_ARGUMENT are not held to a message; the first of them passes no
    // plant that could carry one. The other failures must leave a text on the plant.
    if (c.expected != TERVIN_OK && c.expected != TERVIN_BAD_ARGUMENT) {
      EXPECT_STRNE(tervin_last_error(p), "") << c.what;
    }
  }
  // A failed call is followed by a successful one: the last error is cleared.
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK) << tervin_last_error(p);
  EXPECT_STREQ(tervin_last_error(p), "");
  EXPECT_EQ(tervin_get(p, 5000, &v, &q), TERVIN_OK);
  EXPECT_EQ(tervin_reload(p), TERVIN_NO_RELOAD);  // the source list names no image
  EXPECT_EQ(tervin_find(p, "NOSUCHTAG", &point), TERVIN_NOT_FOUND);
  // The message has to name the tag that was looked up, so that a host can report it without
  // adding it itself.
  EXPECT_NE(std::string(tervin_last_error(p)).find("NOSUCHTAG"), std::string::npos);
  EXPECT_EQ(tervin_get_tag(p, "NOSUCHTAG", &v, &q), TERVIN_NOT_FOUND);
  EXPECT_EQ(tervin_set_tag(p, "NOSUCHTAG", 1.0, 0), TERVIN_NOT_FOUND);
}

// tervin_close catches the misuse it can see at no cost: a second close of a
// plant and a pointer no tervin_open gave do nothing (under the sanitizers:
// no double free, no read of freed memory).
TEST(PlantStatus, ClosingTwiceOrClosingWhatIsNoPlantIsIgnored) {
  TempDir dir;
  copyExamplePlant(dir.path());
  // A raw pointer and not a PlantHandle, because the test does the closing itself. A handle would
  // add one more close when it goes out of scope.
  tervin_plant* p = nullptr;
  ASSERT_EQ(tervin_open(dir.path().c_str(), &p), TERVIN_OK);
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  tervin_close(p);
  tervin_close(p);
  int notAPlant[4] = {};
  tervin_close(reinterpret_cast<tervin_plant*>(notAPlant));
  tervin_close(nullptr);
  // A new plant may get the same address: it is open, and closes once.
  tervin_plant* q = nullptr;
  ASSERT_EQ(tervin_open(dir.path().c_str(), &q), TERVIN_OK);
  EXPECT_EQ(tervin_compile_mode(q, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  tervin_close(q);
  tervin_close(q);
}

// ---- compile statuses: every stop is a status, and the plant goes on --------

struct CompileCase {
  const char* what;
  int mode;
  // Runs on the fresh copy before the plant is opened. It takes lambdas as well as named helpers
  // such as misspellTag and addHandoverSlots, which have the same signature.
  std::function<void(const std::string& dir)> prepare;
  int expected;
};

// Names a flag file in slot 169 and an image file in slot 170. Without these lines a handover
// compile has nowhere to hand over to and ends with TERVIN_OK in place of TERVIN_IMAGE_WRITTEN.
// Copying the example again restores plant.lst, so a test that repairs its directory and still
// wants a handover must call this once more.
void addHandoverSlots(const std::string& dir) {
  appendLine(dir + "/plant.lst", "169,plant.flg");
  appendLine(dir + "/plant.lst", "170,plant.img");
}

void dropListing(const std::string& dir) {
  std::string list = fileText(dir + "/plant.lst");
  const size_t at = list.find("153,plant.lis");
  ASSERT_NE(at, std::string::npos);
  // Replaces the three characters 153 with !53, so the entry reads "!53,plant.lis" and no longer
  // assigns slot 153. The length stays the same and the other entries are untouched.
  list.replace(at, 3, "!53");
  writeFile(dir + "/plant.lst", list);
}

TEST(PlantCompile, EveryStopBecomesAStatusAndThePlantStaysUsable) {
  const CompileCase cases[] = {
      {"plain plant", TERVIN_COMPILE_IN_MEMORY, [](const std::string&) {}, TERVIN_OK},
      {"default mode without image slots", TERVIN_COMPILE_HANDOVER, [](const std::string&) {}, TERVIN_OK},
      {"no EXFORM.DAT", TERVIN_COMPILE_IN_MEMORY,
       [](const std::string& d) { std::remove((d + "/EXFORM.DAT").c_str()); }, TERVIN_NO_SOURCE_LIST},
      {"source list missing", TERVIN_COMPILE_IN_MEMORY,
       [](const std::string& d) { writeFile(d + "/EXFORM.DAT", "missing.lst\n"); }, TERVIN_NO_SOURCE_LIST},
      {"slot above 210", TERVIN_COMPILE_IN_MEMORY,
       [](const std::string& d) { appendLine(d + "/plant.lst", "211,x.dat"); }, TERVIN_NO_SOURCE_LIST},
      {"undefined name with a listing", TERVIN_COMPILE_IN_MEMORY,
       misspellTag, TERVIN_ERRORS},
      {"undefined name without a listing", TERVIN_COMPILE_IN_MEMORY,
       [](const std::string& d) {
         dropListing(d);
         misspellTag(d);
       },
       TERVIN_ERRORS},
      {"image written", TERVIN_COMPILE_HANDOVER, addHandoverSlots, TERVIN_IMAGE_WRITTEN},
      {"reload flag still raised", TERVIN_COMPILE_HANDOVER,
       [](const std::string& d) {
         addHandoverSlots(d);
         // Raises the flag by hand, as if an earlier image were still waiting to be loaded. The
         // handover compile must then refuse to replace that image.
         setFlag(d + "/plant.flg", 1);
       },
       TERVIN_RELOAD_PENDING},
      {"image cannot be created", TERVIN_COMPILE_HANDOVER,
       [](const std::string& d) {
         appendLine(d + "/plant.lst", "169,plant.flg");
         // The directory nodir does not exist in the copy, so the image file cannot be created
         // there although slot 170 is named correctly.
         appendLine(d + "/plant.lst", "170,nodir/plant.img");
       },
       TERVIN_IO_ERROR},
      {"in memory with image slots", TERVIN_COMPILE_IN_MEMORY, addHandoverSlots, TERVIN_OK},
      {"set-up only", TERVIN_COMPILE_SETUP, [](const std::string&) {}, TERVIN_OK},
      {"check of a clean plant", TERVIN_COMPILE_CHECK, [](const std::string&) {}, TERVIN_OK},
      {"check of an undefined name", TERVIN_COMPILE_CHECK, misspellTag, TERVIN_ERRORS},
      {"check without EXFORM.DAT", TERVIN_COMPILE_CHECK,
       [](const std::string& d) { std::remove((d + "/EXFORM.DAT").c_str()); }, TERVIN_NO_SOURCE_LIST},
  };
  // The rows share nothing: a new directory and a new plant for each, so the order of the table
  // does not matter and a raised flag or an edited list cannot reach the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copyExamplePlant(dir.path());
    c.prepare(dir.path());
    PlantHandle plant = openPlant(dir.path());
    tervin_plant* p = plant.get();
    EXPECT_EQ(tervin_compile_mode(p, c.mode), c.expected) << tervin_last_error(p);
    if (c.expected == TERVIN_OK) {
      EXPECT_STREQ(tervin_last_error(p), "");
    } else {
      EXPECT_STRNE(tervin_last_error(p), "");
    }
    // Still usable: repair the plant, compile and calculate.
    copyExamplePlant(dir.path());
    // The copy puts back the source list and the formulas but removes nothing. In the row with the
    // raised flag, plant.flg is still on disk with the value 1; the restored plant.lst no longer
    // names it. The repair compiles in memory whatever mode the row used, so the outcome here does
    // not hang on a handover.
    ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK) << tervin_last_error(p);
    // Diagnostics belong to the latest compile. Those of the failed one must be gone, not added
    // to.
    EXPECT_EQ(tervin_diagnostic_count(p), 0);
    const int tasks[] = {1, 2, 3};
    ASSERT_EQ(tervin_calculate_tasks(p, tasks, 3), TERVIN_OK) << tervin_last_error(p);
    double hms = 0;
    ASSERT_EQ(tervin_get_tag(p, "HMS", &hms, nullptr), TERVIN_OK);
    // A wide window that shows the tasks ran on sensible data after the repair. Exact results are
    // compared in the tests further down, so a small change of the formulas does not break this
    // one.
    EXPECT_GT(hms, 700.0);
    EXPECT_LT(hms, 900.0);
  }
}

// One mistake, one status, whatever the mode and whether a listing makes the
// message fatal; and after a failed compile nothing is calculated, until a
// compile succeeds or a whole image is reloaded.
TEST(PlantCompile, AFailedCompileIsOneStatusAndIsNeverCalculated) {
  const struct {
    const char* what;
    int mode;
    bool listing;
  } cases[] = {
      {"in memory, listing open (fatal message)", TERVIN_COMPILE_IN_MEMORY, true},
      {"in memory, no listing", TERVIN_COMPILE_IN_MEMORY, false},
      {"handover, listing open", TERVIN_COMPILE_HANDOVER, true},
      {"handover, no listing", TERVIN_COMPILE_HANDOVER, false},
      {"check", TERVIN_COMPILE_CHECK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copyExamplePlant(dir.path());
    // The slots are added in each row, also for the modes that hand nothing over. The missing
    // image and flag checked below therefore come from the failed compile or its mode, and not
    // from a plant that has no place to write them.
    addHandoverSlots(dir.path());
    if (!c.listing) dropListing(dir.path());
    misspellTag(dir.path());
    PlantHandle plant = openPlant(dir.path());
    tervin_plant* p = plant.get();
    EXPECT_EQ(tervin_compile_mode(p, c.mode), TERVIN_ERRORS) << tervin_last_error(p);
    EXPECT_FALSE(fileExists(dir.file("plant.img")));
    EXPECT_FALSE(fileExists(dir.file("plant.flg")));
    EXPECT_EQ(tervin_calculate(p, 1), TERVIN_NOT_COMPILED);
    // The refused calculate still tells why the tables are unusable: its message names the
    // undefined tag that stopped the compile.
    EXPECT_NE(std::string(tervin_last_error(p)).find("FWPP"), std::string::npos) << tervin_last_error(p);
    const int all[] = {1, 2, 3};
    EXPECT_EQ(tervin_calculate_tasks(p, all, 3), TERVIN_NOT_COMPILED);
    // Starts at -1, a count no batch can give, so that the 0 expected below proves the output is
    // written even when the batch is refused.
    int rows = -1;
    // One row with no inputs and no outputs is a valid request, with the null arrays matched by
    // zero counts. The refusal is then due to the failed compile and not to an argument.
    EXPECT_EQ(tervin_batch(p, 1, nullptr, 0, nullptr, nullptr, TERVIN_GAPS_HOLD, nullptr, 0, nullptr, 0,
                           nullptr, nullptr, &rows),
              TERVIN_NOT_COMPILED);
    EXPECT_EQ(rows, 0);
  }

  // A whole image handed over by another instance makes the tables whole again.
  TempDir dir;
  copyExamplePlant(dir.path());
  addHandoverSlots(dir.path());
  // The follower is opened while the plant is still good and the tag is misspelled afterwards. Its
  // compile fails all the same, because the formulas are read by the compile and not by the open.
  PlantHandle follower = openPlant(dir.path());
  misspellTag(dir.path());
  ASSERT_EQ(tervin_compile_mode(follower.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_ERRORS);
  copyExamplePlant(dir.path());
  addHandoverSlots(dir.path());
  PlantHandle compiler = openPlant(dir.path());
  ASSERT_EQ(tervin_compile(compiler.get()), TERVIN_IMAGE_WRITTEN) << tervin_last_error(compiler.get());
  // A good image on disk does not help by itself. The follower keeps refusing until it loads that
  // image with tervin_reload, which the next lines show.
  EXPECT_EQ(tervin_calculate(follower.get(), 1), TERVIN_NOT_COMPILED);
  ASSERT_EQ(tervin_reload(follower.get()), TERVIN_OK) << tervin_last_error(follower.get());
  EXPECT_EQ(tervin_calculate(follower.get(), 1), TERVIN_OK) << tervin_last_error(follower.get());
}

// A source list that cannot be read is named with the system's reason, not
// a list of what it might have been.
TEST(PlantCompile, SourceListFailuresNameTheSystemsReason) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> prepare;
    bool noDescriptors;
    const char* reason;
  } cases[] = {
      {"EXFORM.DAT is a directory",
       [](const std::string& d) {
         std::remove((d + "/EXFORM.DAT").c_str());
         ::mkdir((d + "/EXFORM.DAT").c_str(), 0755);
       },
       false, "EXFORM.DAT: error: EXFORM.DAT is a directory"},
      {"the source list is a directory",
       [](const std::string& d) {
         ::mkdir((d + "/sub").c_str(), 0755);
         // The list is named by a relative path, which is looked up in the plant directory. The
         // expected message quotes it as written here, without the directory in front.
         writeFile(d + "/EXFORM.DAT", "sub\n");
       },
       false, "the source list 'sub' is a directory"},
      {"no descriptor left", [](const std::string&) {}, true,
       "EXFORM.DAT cannot be read: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copyExamplePlant(dir.path());
    c.prepare(dir.path());
    // Opened before the descriptors run out, so the shortage is met by the compile under test and
    // not by the open.
    PlantHandle plant = openPlant(dir.path());
    tervin_plant* p = plant.get();
    std::vector<int> held;
    rlimit saved{};
    if (c.noDescriptors) {
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      rlimit low = saved;
      // The soft limit is lowered to at most 256 so that the loop below fills the table after a
      // few hundred opens, even where the system allows very many. The hard limit stays as it was,
      // which is what lets an ordinary process raise the soft limit to its old value afterwards.
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      // Opens until the system refuses, so no descriptor is free when the compile tries to read
      // EXFORM.DAT.
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    }
    const int status = tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY);
    // The message is copied, the descriptors are closed and the limit is restored before anything
    // is checked. A failing check can then report normally, and the next row can create its files.
    const std::string error = tervin_last_error(p);
    for (int fd : held) ::close(fd);
    if (c.noDescriptors) ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(status, TERVIN_NO_SOURCE_LIST);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(PlantCompile, SetupLoadsNamesAndValuesButNoTask) {
  TempDir dir;
  copyExamplePlant(dir.path());
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  // Opening reads no points; the count is 0 until a set-up or a compile has loaded them.
  EXPECT_EQ(tervin_point_count(p), 0);
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_SETUP), TERVIN_OK);
  EXPECT_EQ(tervin_point_count(p), 200);
  double v = 0;
  ASSERT_EQ(tervin_get_tag(p, "MSPRES", &v, nullptr), TERVIN_OK);
  EXPECT_EQ(v, 100.0);
  int count = -1;
  // A null buffer of size 0 gives TERVIN_OK here because there are no points to report. With a
  // compiled plant the same call gives TERVIN_TRUNCATED, as the batch test relies on.
  ASSERT_EQ(tervin_written_points(p, nullptr, 0, &count), TERVIN_OK);
  EXPECT_EQ(count, 0);
  // A set-up counts as compiled for the calculate call. The task holds no formulas, so it succeeds
  // with nothing to do.
  EXPECT_EQ(tervin_calculate(p, 1), TERVIN_OK);
}

TEST(PlantCompile, FatalMessageComesBackAsADiagnostic) {
  TempDir dir;
  copyExamplePlant(dir.path());
  misspellTag(dir.path());
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  ASSERT_EQ(tervin_compile(p), TERVIN_ERRORS);
  EXPECT_NE(std::string(tervin_last_error(p)).find("boiler.frm"), std::string::npos) << tervin_last_error(p);
  ASSERT_GE(tervin_diagnostic_count(p), 1);
  EXPECT_GE(tervin_error_count(p), 1);
  bool found = false;
  for (int i = 0; i < tervin_diagnostic_count(p); ++i) {
    tervin_diagnostic d{};
    ASSERT_EQ(tervin_diagnostic_get(p, i, &d), TERVIN_OK);
    // The list may hold other diagnostics as well, so the one wanted is picked by its message
    // number. The found flag keeps the test from passing when no diagnostic matches.
    if (d.message != 18) continue;
    found = true;
    EXPECT_STREQ(d.file, "boiler.frm");
    EXPECT_EQ(d.severity, TERVIN_ERROR);
    EXPECT_EQ(d.task, 1);
    EXPECT_NE(std::string(d.text).find("FWPP"), std::string::npos) << d.text;
    char text[256];
    // The formatted text puts the file, a colon and the severity word around the message, while
    // d.text is checked for the tag itself. A host can print the first and take the second apart.
    ASSERT_EQ(tervin_diagnostic_text(p, i, text, sizeof text), TERVIN_OK);
    EXPECT_EQ(std::string(text).rfind("boiler.frm:", 0), 0u) << text;
    EXPECT_NE(std::string(text).find("error"), std::string::npos) << text;
    // A buffer too small gets a cut, terminated text.
    char small[8];
    EXPECT_EQ(tervin_diagnostic_text(p, i, small, sizeof small), TERVIN_TRUNCATED);
    // Eight bytes hold seven characters and the terminator, so the text is cut to "boiler.".
    EXPECT_EQ(std::string(small), std::string(text).substr(0, 7));
  }
  EXPECT_TRUE(found);
}

// Line (1-based) and column of the first occurrence of what in a file.
std::pair<int, int> positionOf(const std::string& path, const std::string& what) {
  const std::vector<std::string> lines = readLines(path);
  for (size_t i = 0; i < lines.size(); ++i)
    if (const size_t at = lines[i].find(what); at != std::string::npos)
      return {static_cast<int>(i + 1), static_cast<int>(at + 1)};
  return {0, 0};
}

TEST(PlantCompile, CheckFindsEveryErrorAtItsPlaceAndWritesNothing) {
  TempDir dir;
  copyExamplePlant(dir.path());
  addHandoverSlots(dir.path());
  misspellTag(dir.path());
  {
    const std::string path = dir.file("turbine.frm");
    std::string text = fileText(path);
    const size_t at = text.find("GENMW / RATEDMW");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of "GENMW / RATEDMW". The last letter changes from W to X and the length
    // stays the same, so nothing after it on the line moves.
    text.replace(at, 15, "GENMW / RATEDMX");
    writeFile(path, text);
  }
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_CHECK), TERVIN_ERRORS) << tervin_last_error(p);
  // One error in each of two files: a check must go on after the first error, also when that error
  // is in a file read earlier or later than the other.
  EXPECT_EQ(tervin_error_count(p), 2);
  const struct {
    const char* file;
    const char* name;
  } expected[] = {{"boiler.frm", "FWPP"}, {"turbine.frm", "RATEDMX"}};
  for (const auto& e : expected) {
    // Looked up in the file after the edit, so the expected place follows the example plant when
    // its formulas are moved. For a line that begins "HFW = HPT(FWPP", the tag is at index 10 and
    // the column is 11.
    const auto [line, column] = positionOf(dir.file(e.file), e.name);
    bool found = false;
    for (int i = 0; i < tervin_diagnostic_count(p); ++i) {
      tervin_diagnostic d{};
      ASSERT_EQ(tervin_diagnostic_get(p, i, &d), TERVIN_OK);
      if (d.severity != TERVIN_ERROR || std::string(d.file) != e.file) continue;
      found = true;
      EXPECT_EQ(d.line, line) << e.file;
      EXPECT_EQ(d.column, column) << e.file;
      EXPECT_STREQ(d.code, "undefined-name");
      EXPECT_NE(std::string(d.text).find(e.name), std::string::npos) << d.text;
    }
    EXPECT_TRUE(found) << e.file;
  }
  // copyExamplePlant skips these kinds of files, so one found here would have been written by the
  // check. The handover slots were added so that the image and the flag had names under which they
  // could appear.
  for (const char* output : {"plant.lis", "plant.trc", "plant.img", "plant.flg"})
    EXPECT_FALSE(fileExists(dir.file(output))) << output;
}

// ---- handover ----------------------------------------------------------------

TEST(PlantHandover, ImageFlagAndExplicitReload) {
  TempDir dir;
  copyExamplePlant(dir.path());
  addHandoverSlots(dir.path());
  const std::string flag = dir.file("plant.flg");

  PlantHandle compiler = openPlant(dir.path());
  PlantHandle follower = openPlant(dir.path());
  // The flag file is the signal between the two instances: a handover compile writes the image and
  // sets the flag to 1, a reload takes the image and sets it back to 0. While it is 1, a further
  // compile must not replace the image.
  ASSERT_EQ(tervin_compile(compiler.get()), TERVIN_IMAGE_WRITTEN) << tervin_last_error(compiler.get());
  EXPECT_EQ(flagValue(flag), 1);
  EXPECT_TRUE(fileExists(dir.file("plant.img")));
  // A second compile refuses to overwrite an image not yet loaded.
  EXPECT_EQ(tervin_compile(compiler.get()), TERVIN_RELOAD_PENDING);
  EXPECT_EQ(flagValue(flag), 1);

  // The follower set itself up without tasks; calculating never reads the flag.
  ASSERT_EQ(tervin_compile_mode(follower.get(), TERVIN_COMPILE_SETUP), TERVIN_OK);
  // Shows that loading is up to the host: the image is waiting, yet calculate goes on with the
  // follower's own empty tasks and leaves the flag at 1.
  EXPECT_EQ(tervin_calculate(follower.get(), 1), TERVIN_OK);
  EXPECT_EQ(flagValue(flag), 1);
  EXPECT_EQ(tervin_reload(follower.get()), TERVIN_OK) << tervin_last_error(follower.get());
  EXPECT_EQ(flagValue(flag), 0);
  // The flag is now 0, so a second reload finds nothing waiting, although the image file has been
  // read once already and is named in the list.
  EXPECT_EQ(tervin_reload(follower.get()), TERVIN_NO_RELOAD);

  // The reloaded tables calculate what the in-memory compile calculates.
  PlantHandle reference = openPlant(dir.path());
  // Compiled in memory so that the reference touches neither the image nor the flag, which the
  // compile at the end of the test still needs to find at 0.
  ASSERT_EQ(tervin_compile_mode(reference.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  // Both instances run tasks 1 to 7 once from the same starting values. The follower's earlier
  // calculate had no formulas to run, so it does not put the two out of step.
  for (int k = 1; k <= 7; ++k) {
    ASSERT_EQ(tervin_calculate(follower.get(), k), TERVIN_OK);
    ASSERT_EQ(tervin_calculate(reference.get(), k), TERVIN_OK);
  }
  std::string diff;
  EXPECT_TRUE(samePoints(allPoints(follower.get()), allPoints(reference.get()), &diff)) << diff;

  // Loaded: the compiler may hand over again.
  EXPECT_EQ(tervin_compile(compiler.get()), TERVIN_IMAGE_WRITTEN);
  EXPECT_EQ(flagValue(flag), 1);
}

TEST(PlantHandover, InMemoryCompileWritesNeitherImageNorFlag) {
  TempDir dir;
  copyExamplePlant(dir.path());
  addHandoverSlots(dir.path());
  PlantHandle plant = openPlant(dir.path());
  ASSERT_EQ(tervin_compile_mode(plant.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  EXPECT_FALSE(fileExists(dir.file("plant.img")));
  EXPECT_FALSE(fileExists(dir.file("plant.flg")));
  // The slots are named here, but no flag file exists. That is reported as nothing to reload and
  // not as an I/O error.
  EXPECT_EQ(tervin_reload(plant.get()), TERVIN_NO_RELOAD);
}

// ---- two plants, each in its own directory -------------------------------------

// Values by tag as `tervin run DIR --format csv` prints them.
std::map<std::string, double> commandValues(const std::string& dir) {
  std::map<std::string, double> values;
  const TempDir scratch;
  const test::ChildResult run = test::runChild(
      {.args = {"run", dir, "--format", "csv"}, .outPath = scratch.file("stdout.txt"), .errPath = "/dev/null"});
  EXPECT_EQ(run.status, 0) << "tervin run " << dir;
  const std::string& out = run.out;
  std::istringstream lines(out);
  std::string line;
  int tagCol = -1, valueCol = -1;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
      // A quote switches the quoted state and is itself dropped, so a comma inside quotes stays in
      // its field: "a,b",5 gives the two fields a,b and 5.
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(field);
    // Lines up to and including the one with a field named tag are taken as heading. The columns
    // are found by name, so their order in the output may change without breaking the tests.
    if (tagCol < 0) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "tag") tagCol = static_cast<int>(i);
        if (fields[i] == "value") valueCol = static_cast<int>(i);
      }
      continue;
    }
    // Lines too short to hold both columns, such as an empty one, are passed over.
    if (static_cast<int>(fields.size()) <= std::max(tagCol, valueCol)) continue;
    values[fields[static_cast<size_t>(tagCol)]] = std::strtod(fields[static_cast<size_t>(valueCol)].c_str(), nullptr);
  }
  return values;
}

TEST(PlantInstances, TwoPlantsInTwoDirectoriesNeverSeeEachOthersFiles) {
  TempDir broken, good;
  copyExamplePlant(broken.path());
  copyExamplePlant(good.path());
  misspellTag(broken.path());
  // The process's own directory holds a plant of its own that neither sees.
  TempDir cwd(true);
  // A trap: this EXFORM.DAT names a list that does not exist. A plant that looked in the current
  // directory would end with TERVIN_NO_SOURCE_LIST and miss the statuses expected below.
  writeFile(cwd.file("EXFORM.DAT"), "missing.lst\n");

  PlantHandle a = openPlant(broken.path());
  PlantHandle b = openPlant(good.path());
  // Both plants are open before either compiles, and the broken one goes first, so its failure
  // happens while the good one is alive in the same process.
  EXPECT_EQ(tervin_compile(a.get()), TERVIN_ERRORS);
  EXPECT_GE(tervin_error_count(a.get()), 1);
  ASSERT_EQ(tervin_compile(b.get()), TERVIN_OK) << tervin_last_error(b.get());
  EXPECT_EQ(tervin_error_count(b.get()), 0);
  const int all[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(tervin_calculate_tasks(b.get(), all, 7), TERVIN_OK);

  EXPECT_TRUE(fileExists(broken.file("plant.lis")));
  EXPECT_TRUE(fileExists(good.file("plant.lis")));
  EXPECT_FALSE(fileExists(cwd.file("plant.lis")));
  // Written as a plain condition so that a failure does not print both listings in full.
  EXPECT_TRUE(fileText(broken.file("plant.lis")) != fileText(good.file("plant.lis")));

  const auto expected = commandValues(good.path());
  // Guards the loop below, which would pass without comparing anything if the command had printed
  // no values.
  ASSERT_GT(expected.size(), 20u);
  int compared = 0;
  for (const auto& [tag, value] : expected) {
    double v = 0;
    int16_t q = 0;
    ASSERT_EQ(tervin_get_tag(b.get(), tag.c_str(), &v, &q), TERVIN_OK) << tag;
    // Exact equality, although the expected value went through text: the command has to print
    // enough digits for strtod to give back the same double.
    EXPECT_EQ(v, value) << tag;
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<int>(expected.size()));
  // The broken plant can be repaired and compiled in the same process.
  copyExamplePlant(broken.path());
  // The default mode ends with TERVIN_OK here because neither directory has handover slots.
  EXPECT_EQ(tervin_compile(a.get()), TERVIN_OK);
}

// ---- the same numbers as the internal drivers -----------------------------------

struct Scan {
  const char* tag;
  double value;
  int16_t quality;
};

TEST(PlantInstances, BitIdenticalToTheInternalDrivers) {
  // What the inputs are set to before each calculation. The first cycle sets nothing and runs on
  // the values the plant was compiled with. Later cycles change a few tags and keep the rest, so
  // MSTEMP stays at 530.25 after the second cycle, and a difference in state carried from one
  // cycle to the next would show.
  const std::vector<std::vector<Scan>> cycles = {
      {},
      {{"MSPRES", 95.5, 0}, {"MSTEMP", 530.25, 0}, {"GENMW", 70.0, 3}},
      {{"MSPRES", 120.0, 0}, {"GENMW", 0.5, 0}, {"O2FG", 5.0, 1}},
      {{"FWSEL", 1.0, 0}, {"CWTEMP", 31.0, 0}},
  };
  TempDir dir;
  copyExamplePlant(dir.path());

  auto s = freshState();
  // The internal state must look in the same directory as the plant handle. This has to be set
  // before COMPILE, which opens the plant's files.
  s->channels.setBaseDirectory(dir.path());
  ASSERT_NO_THROW(COMPILE(*s, 21));
  PlantHandle plant = openPlant(dir.path());
  ASSERT_EQ(tervin_compile_mode(plant.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);

  for (size_t c = 0; c < cycles.size(); ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    for (const Scan& in : cycles[c]) {
      // The internal interface sets value and quality in two calls, where tervin_set_tag sets both
      // in one. The stored result must be the same.
      ASSERT_EQ(VSETT(*s, in.tag, in.value), 0);
      ASSERT_EQ(QSETT(*s, in.tag, in.quality), 0);
      ASSERT_EQ(tervin_set_tag(plant.get(), in.tag, in.value, in.quality), TERVIN_OK);
    }
    for (int k = 1; k <= 7; ++k) {
      CALCULATE(*s, k);
      ASSERT_EQ(tervin_calculate(plant.get(), k), TERVIN_OK);
    }
    Points internal;
    // The same layout as allPoints gives, with the point number as index, so that samePoints can
    // compare the two.
    internal.value.resize(5001);
    internal.quality.resize(5001);
    for (int i = 1; i <= 5000; ++i) {
      internal.value[i] = VGET(*s, i);
      internal.quality[i] = QGET(*s, i);
    }
    std::string diff;
    EXPECT_TRUE(samePoints(internal, allPoints(plant.get()), &diff)) << diff;
  }
  // Tags and texts are those of the value store.
  int point = 0;
  ASSERT_EQ(tervin_find(plant.get(), "DRMPRES", &point), TERVIN_OK);
  EXPECT_EQ(point, 10);
  // Room for a tag of 12 and a text of 54 characters, each with its terminator. The internal CGET
  // fills exactly 54 characters and adds no terminator, which is why expectedText has no extra
  // place and must not be used as a C string.
  char tag[13], text[55], expectedText[54];
  ASSERT_EQ(tervin_tag(plant.get(), 10, tag, sizeof tag), TERVIN_OK);
  EXPECT_STREQ(tag, "DRMPRES");
  ASSERT_EQ(tervin_text(plant.get(), 10, text, sizeof text), TERVIN_OK);
  CGET(*s, 10, expectedText);
  std::string want(expectedText, 54);
  // The stored text is padded with blanks, while the API gives it without them. For a text of
  // blanks alone, find_last_not_of gives npos, npos + 1 is 0, and the whole string is erased.
  want.erase(want.find_last_not_of(' ') + 1);
  EXPECT_EQ(text, want);
  EXPECT_EQ(tervin_tag(plant.get(), 10, tag, 4), TERVIN_TRUNCATED);
  EXPECT_STREQ(tag, "DRM");
}

// ---- batch -------------------------------------------------------------------

TEST(PlantBatch, EqualsSettingAndCalculatingRowByRow) {
  const double nan = std::nan("");
  const char* inputs[] = {"MSPRES", "MSTEMP", "MSFLOW", "GENMW"};
  constexpr int kIn = 4, kRows = 40;
  std::vector<double> values(kRows * kIn);
  std::vector<int16_t> qualities(kRows * kIn);
  for (int r = 0; r < kRows; ++r) {
    values[r * kIn + 0] = 90.0 + r * 0.75;
    // NaN marks a gap. MSTEMP has one in rows 3, 10, 17, 24, 31 and 38, and GENMW in rows 5, 16,
    // 27 and 38, so row 38 has two at once. Row 20 gives GENMW a true 0.0, which must not be
    // treated as a gap.
    values[r * kIn + 1] = r % 7 == 3 ? nan : 520.0 + r;
    values[r * kIn + 2] = 300.0 + (r % 5) * 10.0;
    values[r * kIn + 3] = r % 11 == 5 ? nan : (r == 20 ? 0.0 : 60.0 + r);
    // Rows 0, 13, 26 and 39 carry the qualities 0 to 3 across the four inputs. None of these rows
    // has a gap, so a quality given with a value and one set by the gap rule do not meet in the
    // same row.
    for (int j = 0; j < kIn; ++j) qualities[r * kIn + j] = static_cast<int16_t>(r % 13 == 0 ? j : 0);
  }
  for (const int gaps : {TERVIN_GAPS_HOLD, TERVIN_GAPS_BAD}) {
    SCOPED_TRACE(gaps == TERVIN_GAPS_HOLD ? "hold" : "bad");
    TempDir dir;
    copyExamplePlant(dir.path());
    // Two plants compiled from one directory start with equal values. One takes the rows in a
    // single batch, the other one by one. New ones are made for each gap rule, since both end a
    // run in a changed state.
    PlantHandle batch = openPlant(dir.path());
    PlantHandle rows = openPlant(dir.path());
    ASSERT_EQ(tervin_compile_mode(batch.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    ASSERT_EQ(tervin_compile_mode(rows.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);

    int inPoints[kIn];
    for (int j = 0; j < kIn; ++j) ASSERT_EQ(tervin_find(batch.get(), inputs[j], &inPoints[j]), TERVIN_OK);
    int nOut = 0;
    // The first call asks for the number of points alone. A null buffer of size 0 cannot hold
    // them, so it gives TERVIN_TRUNCATED and still sets the count; the second call fills a vector
    // of that size.
    ASSERT_EQ(tervin_written_points(batch.get(), nullptr, 0, &nOut), TERVIN_TRUNCATED);
    std::vector<int> outPoints(static_cast<size_t>(nOut));
    ASSERT_EQ(tervin_written_points(batch.get(), outPoints.data(), nOut, &nOut), TERVIN_OK);
    outPoints.push_back(inPoints[1]);  // an input with gaps, to see its quality word
    nOut = static_cast<int>(outPoints.size());

    // The results are stored row by row: output o of row r is at r * nOut + o. The inputs use the
    // same order with kIn.
    std::vector<double> outValues(kRows * nOut);
    std::vector<int16_t> outQualities(kRows * nOut);
    int done = -1;
    // The null task list with count 0 stands for the full run, so the plant fed row by row has to
    // calculate tasks 1 to 7 in order to match it.
    ASSERT_EQ(tervin_batch(batch.get(), kRows, inPoints, kIn, values.data(), qualities.data(), gaps, nullptr, 0,
                           outPoints.data(), nOut, outValues.data(), outQualities.data(), &done),
              TERVIN_OK)
        << tervin_last_error(batch.get());
    EXPECT_EQ(done, kRows);

    for (int r = 0; r < kRows; ++r) {
      for (int j = 0; j < kIn; ++j) {
        const double v = values[r * kIn + j];
        // The gap rules spelled out by hand. Under TERVIN_GAPS_HOLD a gap makes no call at all, so
        // value and quality stay as the row before left them. Under TERVIN_GAPS_BAD the value
        // stays too, but the quality becomes TERVIN_GAP_QUALITY.
        if (!std::isnan(v)) {
          ASSERT_EQ(tervin_set(rows.get(), inPoints[j], v, qualities[r * kIn + j]), TERVIN_OK);
        } else if (gaps == TERVIN_GAPS_BAD) {
          ASSERT_EQ(tervin_set_quality(rows.get(), inPoints[j], TERVIN_GAP_QUALITY), TERVIN_OK);
        }
      }
      for (int k = 1; k <= 7; ++k) ASSERT_EQ(tervin_calculate(rows.get(), k), TERVIN_OK);
      for (int o = 0; o < nOut; ++o) {
        double v = 0;
        int16_t q = 0;
        ASSERT_EQ(tervin_get(rows.get(), outPoints[o], &v, &q), TERVIN_OK);
        // Compares the bytes, so that a result that is NaN in both plants counts as equal.
        EXPECT_EQ(std::memcmp(&v, &outValues[r * nOut + o], sizeof v), 0) << "row " << r << " point " << outPoints[o];
        EXPECT_EQ(q, outQualities[r * nOut + o]) << "row " << r << " point " << outPoints[o];
      }
    }
    // The gap rows: the value held, the quality by the gap rule.
    const int gapRow = 3;  // MSTEMP is a gap
    // MSTEMP was added last, so it is output nOut - 1. Row 3 must still show the value of row 2,
    // which is element (3 - 1) * 4 + 1 = 9 of the inputs, 520 + 2 = 522. Row 2 came with quality
    // 0, and so holding gives 0 in the next line.
    EXPECT_EQ(outValues[gapRow * nOut + nOut - 1], values[(gapRow - 1) * kIn + 1]);
    EXPECT_EQ(outQualities[gapRow * nOut + nOut - 1], gaps == TERVIN_GAPS_BAD ? TERVIN_GAP_QUALITY : 0);
    std::string diff;
    // The outputs cover just the chosen points. This compares the final state of the whole store,
    // so a stray write to some other point is found as well.
    EXPECT_TRUE(samePoints(allPoints(batch.get()), allPoints(rows.get()), &diff)) << diff;
  }
}

TEST(PlantBatch, BadArgumentsChangeNothing) {
  TempDir dir;
  copyExamplePlant(dir.path());
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  // A valid one-row request. The rows of the table below spoil one argument at a time, so the
  // status can be traced to that argument.
  const int in[] = {1};
  const double v[] = {42.0};
  double out[1];
  int done = -1;
  // Before a compile nothing runs.
  EXPECT_EQ(tervin_batch(p, 1, in, 1, v, nullptr, 0, nullptr, 0, in, 1, out, nullptr, &done), TERVIN_NOT_COMPILED);
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  const int badPoint[] = {5001};
  const int badTask[] = {8};
  const struct {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"negative rows", [&] { return tervin_batch(p, -1, in, 1, v, nullptr, 0, nullptr, 0, in, 1, out, nullptr, &done); },
       TERVIN_BAD_ARGUMENT},
      {"no values", [&] { return tervin_batch(p, 1, in, 1, nullptr, nullptr, 0, nullptr, 0, in, 1, out, nullptr, &done); },
       TERVIN_BAD_ARGUMENT},
      {"input 5001", [&] { return tervin_batch(p, 1, badPoint, 1, v, nullptr, 0, nullptr, 0, in, 1, out, nullptr, &done); },
       TERVIN_NOT_FOUND},
      {"output 5001", [&] { return tervin_batch(p, 1, in, 1, v, nullptr, 0, nullptr, 0, badPoint, 1, out, nullptr, &done); },
       TERVIN_NOT_FOUND},
      {"task 8", [&] { return tervin_batch(p, 1, in, 1, v, nullptr, 0, badTask, 1, in, 1, out, nullptr, &done); },
       TERVIN_BAD_ARGUMENT},
      {"gap mode 7", [&] { return tervin_batch(p, 1, in, 1, v, nullptr, 7, nullptr, 0, in, 1, out, nullptr, &done); },
       TERVIN_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    // Set back to -1 before each call, so the 0 expected next is written by this call and not left
    // over from the one before.
    done = -1;
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(done, 0) << c.what;
    double now = 0;
    ASSERT_EQ(tervin_get(p, 1, &now, nullptr), TERVIN_OK);
    // The batch would have set point 1 to 42. In the rows with a bad output or a bad task the
    // input is valid, so a value still at 100 shows that the whole request is checked before
    // anything is stored.
    EXPECT_EQ(now, 100.0) << c.what;
  }
  // Zero rows is a successful no-op.
  EXPECT_EQ(tervin_batch(p, 0, in, 1, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, &done), TERVIN_OK);
}

// ---- written points, snapshots, console ----------------------------------------

TEST(PlantPoints, WrittenPointsAreTheFormulaTargets) {
  TempDir dir;
  copyExamplePlant(dir.path());
  PlantHandle plant = openPlant(dir.path());
  ASSERT_EQ(tervin_compile_mode(plant.get(), TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  int count = 0;
  std::vector<int> points(5000);
  ASSERT_EQ(tervin_written_points(plant.get(), points.data(), 5000, &count), TERVIN_OK);
  points.resize(static_cast<size_t>(count));
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  // In a sorted list equal numbers stand side by side, so finding no equal neighbours means that
  // no point is listed twice, even if several formulas write it.
  EXPECT_EQ(std::adjacent_find(points.begin(), points.end()), points.end());
  auto written = [&](const char* tag) {
    int p = 0;
    EXPECT_EQ(tervin_find(plant.get(), tag, &p), TERVIN_OK) << tag;
    return std::find(points.begin(), points.end(), p) != points.end();
  };
  for (const char* tag : {"HMS", "HFW", "EFFB", "NETMW", "CALCCNT", "GENCOR"}) EXPECT_TRUE(written(tag)) << tag;
  for (const char* tag : {"MSPRES", "MSTEMP", "FUELHV", "DRMPRES"}) EXPECT_FALSE(written(tag)) << tag;
  int small[2] = {0, 0}, total = 0;
  // A buffer too small is filled as far as it goes, here with the first two points, and the count
  // is still the full number, so a caller knows how much room to ask for.
  EXPECT_EQ(tervin_written_points(plant.get(), small, 2, &total), TERVIN_TRUNCATED);
  EXPECT_EQ(total, count);
  EXPECT_EQ(small[0], points[0]);
  EXPECT_EQ(small[1], points[1]);
}

// The inputs of a list of tasks: what its formulas read and none of them
// writes (what a history must give a replay of those tasks).
TEST(PlantPoints, InputsAreReadAndNotWritten) {
  TempDir dir;
  copyExamplePlant(dir.path());
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  // Turns a task list into the sorted tags of its inputs. An empty list is passed as null with
  // count 0, which means every task. The points come in number order; sorting by tag makes the
  // expected list readable and is needed for binary_search below.
  const auto tags = [&](const std::vector<int>& tasks) {
    std::vector<int> points(5000);
    int count = -1;
    EXPECT_EQ(tervin_input_points(p, tasks.empty() ? nullptr : tasks.data(), static_cast<int>(tasks.size()),
                                  points.data(), 5000, &count),
              TERVIN_OK);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      char tag[16] = {};
      tervin_tag(p, points[static_cast<size_t>(i)], tag, sizeof tag);
      out.push_back(tag);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(tags({1}), (std::vector<std::string>{"DRMPRES", "FUELFLW", "FUELHV", "FWPRES", "FWTEMP", "MSFLOW",
                                                 "MSPRES", "MSTEMP"}));
  // Over every task (a null list), what task 1 writes is no input, and the
  // inputs of task 1 still are.
  const std::vector<std::string> all = tags({});
  // GENMW and O2FG are not inputs of task 1 but appear here, so the null list really does take in
  // the other tasks.
  for (const char* tag : {"MSPRES", "FUELHV", "GENMW", "O2FG"})
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), tag)) << tag;
  for (const char* tag : {"HMS", "EFFB", "CALCCNT"})
    EXPECT_FALSE(std::binary_search(all.begin(), all.end(), tag)) << tag;
  int count = 0;
  const int bad[] = {1, 8};
  // One bad task number refuses the whole list, although task 1 in front of it is valid.
  EXPECT_EQ(tervin_input_points(p, bad, 2, nullptr, 0, &count), TERVIN_BAD_ARGUMENT);
  int one = 0;
  EXPECT_EQ(tervin_input_points(p, nullptr, 0, &one, 1, &count), TERVIN_TRUNCATED);
  EXPECT_EQ(count, static_cast<int>(all.size()));
}

TEST(PlantPoints, SnapshotsLiveInThePlantDirectory) {
  TempDir dir;
  copyExamplePlant(dir.path());
  TempDir cwd(true);
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  // The file of 16384 bytes checked below holds 2048 values of 8 bytes. Points 1 and 2048 are thus
  // its two ends, and restoring both would fail if the numbering were off by one.
  ASSERT_EQ(tervin_set(p, 2048, 12.5, 0), TERVIN_OK);
  ASSERT_EQ(tervin_snapshot_save(p, "snap.bin"), TERVIN_OK) << tervin_last_error(p);
  EXPECT_EQ(fileText(dir.file("snap.bin")).size(), 16384u);
  EXPECT_FALSE(fileExists(cwd.file("snap.bin")));
  ASSERT_EQ(tervin_set(p, 1, -1.0, 0), TERVIN_OK);
  ASSERT_EQ(tervin_set(p, 2048, -1.0, 0), TERVIN_OK);
  // Saved by a relative name and loaded by the full path: both must lead to the same file in the
  // plant directory.
  ASSERT_EQ(tervin_snapshot_load(p, dir.file("snap.bin").c_str()), TERVIN_OK);
  double v1 = 0, v2048 = 0;
  ASSERT_EQ(tervin_get(p, 1, &v1, nullptr), TERVIN_OK);
  ASSERT_EQ(tervin_get(p, 2048, &v2048, nullptr), TERVIN_OK);
  EXPECT_EQ(v1, 100.0);
  EXPECT_EQ(v2048, 12.5);
  EXPECT_EQ(tervin_snapshot_load(p, "missing.bin"), TERVIN_IO_ERROR);
  EXPECT_NE(std::string(tervin_last_error(p)).find("missing.bin"), std::string::npos);
  EXPECT_EQ(tervin_snapshot_save(p, "nodir/snap.bin"), TERVIN_IO_ERROR);
  // The last error says why, also where no system call failed.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(tervin_snapshot_load(p, "fifo"), TERVIN_IO_ERROR);
  EXPECT_NE(std::string(tervin_last_error(p)).find("fifo: not a regular file"), std::string::npos)
      << tervin_last_error(p);
  // The same failing save as above, repeated after the FIFO so that the last error holds a
  // different reason first. The text checked next must come from this call.
  EXPECT_EQ(tervin_snapshot_save(p, "nodir/snap.bin"), TERVIN_IO_ERROR);
  EXPECT_NE(std::string(tervin_last_error(p)).find("No such file or directory"), std::string::npos)
      << tervin_last_error(p);
}

TEST(PlantConsole, RangeMessagesGoToThePlantsOwnConsole) {
  TempDir dir;
  copyExamplePlant(dir.path());
  PlantHandle loud = openPlant(dir.path());
  PlantHandle quiet = openPlant(dir.path());
  const std::string consolePath = dir.file("console.txt");
  std::FILE* console = std::fopen(consolePath.c_str(), "w");
  ASSERT_NE(console, nullptr);
  ASSERT_EQ(tervin_set_console(loud.get(), fileno(console)), TERVIN_OK);
  std::fclose(console);  // the plant holds its own descriptor
  ASSERT_EQ(tervin_set_console(quiet.get(), -1), TERVIN_OK);
  // 987 is taken to be a descriptor that is not open. It is a possible number, so the status is
  // TERVIN_IO_ERROR, unlike the TERVIN_BAD_ARGUMENT that -2 gives in the status test.
  EXPECT_EQ(tervin_set_console(quiet.get(), 987), TERVIN_IO_ERROR);
  for (tervin_plant* p : {loud.get(), quiet.get()}) {
    ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
    ASSERT_EQ(tervin_set_tag(p, "MSPRES", 1.0e6, 0), TERVIN_OK);  // far above the steam tables
    ASSERT_EQ(tervin_calculate(p, 1), TERVIN_OK);
  }
  EXPECT_NE(fileText(consolePath).find("R-LIB ERROR"), std::string::npos) << fileText(consolePath);
  // Different starting values, so that the comparison at the end cannot succeed on two variables
  // that were not filled. Equal results there show that where the messages go has no effect on the
  // calculation.
  double hmsLoud = 0, hmsQuiet = 1;
  ASSERT_EQ(tervin_get_tag(loud.get(), "HMS", &hmsLoud, nullptr), TERVIN_OK);
  ASSERT_EQ(tervin_get_tag(quiet.get(), "HMS", &hmsQuiet, nullptr), TERVIN_OK);
  EXPECT_EQ(std::memcmp(&hmsLoud, &hmsQuiet, sizeof hmsLoud), 0);
}

// Closing the listing keeps what the compile wrote and stops the calculate
// driver's trace lines; the values are those of a plant that keeps it open.
TEST(PlantListing, ClosedListingKeepsTheCompileAndTakesNoTrace) {
  TempDir open, closed;
  copyExamplePlant(open.path());
  copyExamplePlant(closed.path());
  PlantHandle a = openPlant(open.path());
  PlantHandle b = openPlant(closed.path());
  for (tervin_plant* p : {a.get(), b.get()})
    ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK);
  ASSERT_EQ(tervin_close_listing(b.get()), TERVIN_OK);
  // Read after the close, so that lines still held in a buffer have reached the file. This is the
  // text the file must still have after the calculations.
  const std::string compiled = fileText(closed.file("plant.lis"));
  ASSERT_FALSE(compiled.empty());
  EXPECT_EQ(tervin_close_listing(b.get()), TERVIN_OK);  // already closed
  for (int cycle = 0; cycle < 3; ++cycle)
    for (tervin_plant* p : {a.get(), b.get()})
      for (int task = 1; task <= 7; ++task) ASSERT_EQ(tervin_calculate(p, task), TERVIN_OK);
  // By now 21 calculations have run, three cycles of seven tasks. A single trace line would have
  // made the file differ.
  EXPECT_EQ(fileText(closed.file("plant.lis")), compiled);
  std::string difference;
  EXPECT_TRUE(samePoints(allPoints(a.get()), allPoints(b.get()), &difference)) << difference;
  EXPECT_EQ(tervin_close_listing(nullptr), TERVIN_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tervin::test
