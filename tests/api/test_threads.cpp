// Plants on threads: distinct instances used at once give exactly the values
// each gives alone, and a looping calculation can be interrupted from
// another thread. Run under ThreadSanitizer by `make test-tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"

namespace tervin::test {
namespace {

constexpr int kPlants = 4;
constexpr int kCycles = 25;

// Runs kCycles scans of one plant with inputs of its own (seeded by which)
// and returns every point afterwards.
Points runPlant(const std::string& dir, int which) {
  PlantHandle plant = openPlant(dir);
  tervin_plant* p = plant.get();
  if (p == nullptr) return {};
  EXPECT_EQ(tervin_set_console(p, -1), TERVIN_OK);
  EXPECT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK) << tervin_last_error(p);
  for (int c = 0; c < kCycles; ++c) {
    EXPECT_EQ(tervin_set_tag(p, "MSPRES", 80.0 + which * 7.5 + c * 0.25, 0), TERVIN_OK);
    EXPECT_EQ(tervin_set_tag(p, "GENMW", 40.0 + which * 10.0 + c, static_cast<int16_t>(c % 3)), TERVIN_OK);
    EXPECT_EQ(tervin_set_tag(p, "FGTEMP", 120.0 + which + c * 0.5, 0), TERVIN_OK);
    EXPECT_EQ(tervin_calculate_tasks(p, std::vector<int>{1, 2, 3}.data(), 3), TERVIN_OK);
  }
  return allPoints(p);
}

TEST(PlantThreads, EachPlantGivesTheValuesItGivesAlone) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int i = 0; i < kPlants; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    copyExamplePlant(dirs.back()->path());
  }
  std::vector<Points> alone;
  for (int i = 0; i < kPlants; ++i) alone.push_back(runPlant(dirs[static_cast<size_t>(i)]->path(), i));

  std::vector<Points> together(kPlants);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPlants; ++i)
    threads.emplace_back([&, i] { together[static_cast<size_t>(i)] = runPlant(dirs[static_cast<size_t>(i)]->path(), i); });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kPlants; ++i) {
    std::string diff;
    EXPECT_TRUE(samePoints(alone[static_cast<size_t>(i)], together[static_cast<size_t>(i)], &diff))
        << "plant " << i << ": " << diff;
  }
  // The plants really differ, so that a mix-up between them would show.
  EXPECT_FALSE(samePoints(alone[0], alone[1]));
}

// A plant whose task 1 counts up forever.
void writeLoopingPlant(const TempDir& dir) {
  dir.write("EXFORM.DAT", "plant.lst\n");
  dir.write("plant.lst", "151,control.dat\n152,names.dat\n154,loop.frm\n");
  dir.write("control.dat", "END\nVALUE 10\nEND\n");
  dir.write("names.dat", "1,COUNT,passes of the loop\nTWICE,twice the passes\n");
  dir.write("loop.frm", "*FORM\nCOUNT = 0\nAGAIN: COUNT = COUNT + 1\nTWICE = COUNT * 2\nGOTO AGAIN\n");
}

TEST(PlantThreads, AnInterruptEndsALoopingTaskAndThePlantGoesOn) {
  TempDir dir;
  writeLoopingPlant(dir);
  PlantHandle plant = openPlant(dir.path());
  tervin_plant* p = plant.get();
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_IN_MEMORY), TERVIN_OK) << tervin_last_error(p);

  // Raised before the call: the task ends at its first backward jump.
  tervin_interrupt(p, 1);
  EXPECT_EQ(tervin_calculate(p, 1), TERVIN_INTERRUPTED);
  EXPECT_STRNE(tervin_last_error(p), "");
  double count = 0;
  ASSERT_EQ(tervin_get_tag(p, "COUNT", &count, nullptr), TERVIN_OK);
  EXPECT_EQ(count, 1.0);

  // Raised from another thread while the task loops.
  tervin_interrupt(p, 0);
  std::atomic<int> status{-1};
  std::thread worker([&] { status = tervin_calculate(p, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tervin_interrupt(p, 1);
  worker.join();
  EXPECT_EQ(status.load(), TERVIN_INTERRUPTED);
  ASSERT_EQ(tervin_get_tag(p, "COUNT", &count, nullptr), TERVIN_OK);
  EXPECT_GT(count, 1.0);

  // Withdrawn: the plant compiles and calculates again.
  tervin_interrupt(p, 0);
  ASSERT_EQ(tervin_compile_mode(p, TERVIN_COMPILE_SETUP), TERVIN_OK);
  EXPECT_EQ(tervin_calculate(p, 1), TERVIN_OK);
}

}  // namespace
}  // namespace tervin::test
