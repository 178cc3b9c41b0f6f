// Once a plant is compiled, calculating a task (without trace or image
// slots), the by-number accessors and the by-tag functions allocate nothing:
// a counting replacement of the global operator new shows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "control/calculate.h"
#include "control/compile.h"
#include "host/access.h"
#include "platform/stop.h"
#include "support/test_support.h"

namespace {

// Allocations counted while armed.
bool gArmed = false;
long gAllocations = 0;

void* counted(std::size_t n) {
  if (gArmed) ++gAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (gArmed) ++gAllocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (gArmed) ++gAllocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tervin::test {
namespace {

// Counts the allocations of body.
template <typename Body>
long allocationsOf(Body body) {
  gAllocations = 0;
  gArmed = true;
  body();
  gArmed = false;
  return gAllocations;
}

TEST(NoAllocation, CalculateAndAccessorsAllocateNothingOnceCompiled) {
  TempDir dir(true);
  dir.write("EXFORM.DAT", dir.file("plant.lst") + "\n");
  dir.write("plant.lst", "154," + dir.file("task1.f") + "\n152," + dir.file("names.dat") + "\n");
  dir.write("names.dat", "1,FLOW,Feed flow\n2,PRESS,Drum pressure\n3,TEMP,Steam temperature\n"
                         "4,HOUT,Enthalpy\n5,RATIO,Ratio\n6,ZERO,Zero\n");
  dir.write("task1.f",
            "*CONS\nF=1.5\n*FUNC\nCURVE/0,10,20/\n=/0,100,400/\n*FORM\n"
            "X=FLOW*F+2.5\n"
            "HOUT=HPT(PRESS,TEMP)\n"
            "RATIO=SQRT(FLOW)/ZERO\n"  // division by zero: a status and message 21
            "Y=CURVE(X)\n"
            "IF(X.GT.1000)GOTO OUT\n"
            "Z=MAX(X,Y)-SWI(X,Y,F)\n"
            "GOTO OUT\n"
            "W=1\n"
            "OUT:\n");
  auto s = freshState();
  try {
    COMPILE(*s, 21);
  } catch (const ProgramStop&) {
  }
  ASSERT_GT(s->tasks[1].npt, 8);
  VSET(*s, 1, 16.0);
  VSET(*s, 2, 40.0);
  VSET(*s, 3, 300.0);
  CALCULATE(*s, 1);  // the first run decodes the instructions

  EXPECT_EQ(allocationsOf([&] {
              for (int n = 0; n < 50; ++n) CALCULATE(*s, 1);
            }),
            0);
  EXPECT_GT(s->store.value[4], 0.0);

  char text[54], tag[12];
  volatile double sink = 0.0;
  // The counter sees an allocation when there is one.
  EXPECT_GT(allocationsOf([&] {
              std::string big(100, 'x');
              sink = big[5];
            }),
            0);
  EXPECT_EQ(allocationsOf([&] {
              VSET(*s, 7, 1.0);
              QSET(*s, 7, 3);
              sink = VGET(*s, 7) + QGET(*s, 7) + NGET(*s, 1) + VGET(*s, 9000);
              CGET(*s, 2, text);
              TGET(*s, 2, tag);
            }),
            0);
  VGETT(*s, "FLOW");  // the first by-tag call builds the index
  int32_t set[4] = {};
  double got[2] = {};
  int16_t quality = 0;
  EXPECT_EQ(allocationsOf([&] {
              set[0] = VSETT(*s, "TEMP", 301.0);
              got[0] = VGETT(*s, "TEMP");
              set[1] = QSETT(*s, "PRESS", 2);
              quality = QGETT(*s, "PRESS");
              CGETT(*s, "FLOW", text);
              got[1] = VGETT(*s, "NO-SUCH");         // a miss, confirmed by the linear search
              set[2] = VSETT(*s, "VALU5000", 1.0);  // a default tag
            }),
            0);
  EXPECT_EQ(set[0], 0);
  EXPECT_EQ(got[0], 301.0);
  EXPECT_EQ(set[1], 0);
  EXPECT_EQ(quality, 2);
  EXPECT_EQ(got[1], kUnknownTagValue);
  EXPECT_EQ(set[2], 0);
  (void)sink;
}

}  // namespace
}  // namespace tervin::test
