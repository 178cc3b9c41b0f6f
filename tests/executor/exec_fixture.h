// A fresh state with task 1 current and the default message texts, and helpers
// that build instructions and operands of task 1 directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "executor/xqt.h"
#include "support/test_support.h"
#include "state/state.h"

namespace tervin::test {

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = freshState();
    s->nkt = 7;
    s->kt = 1;
    setNumberedMessages(*s);
  }

  Task& task() { return s->task(); }

  // Point n with its tag name (characters 13..20 of the name record).
  int point(int n, std::string_view tag, double value, int16_t quality = 0) {
    auto& rec = s->store.name[static_cast<size_t>(n)];
    rec.fill(' ');
    for (size_t k = 0; k < tag.size() && k < 12; ++k) rec[12 + k] = tag[k];
    s->store.value[static_cast<size_t>(n)] = value;
    s->store.quality[static_cast<size_t>(n)] = quality;
    return pointCode(n);
  }
  int sym(std::string_view name, double value = 0.0, int16_t quality = 0) {
    Task& t = task();
    const int j = ++t.nsym;
    t.symName[static_cast<size_t>(j)] = makeName(name);
    t.symValue[static_cast<size_t>(j)] = value;
    t.symQuality[static_cast<size_t>(j)] = quality;
    return symCode(j);
  }
  int cons(std::string_view name, double value) {
    Task& t = task();
    const int j = ++t.ncons;
    t.consName[static_cast<size_t>(j)] = makeName(name);
    t.consValue[static_cast<size_t>(j)] = value;
    return consCode(j);
  }
  int lit(double value) {
    Task& t = task();
    const int j = ++t.nc;
    t.tcon[static_cast<size_t>(j)] = value;
    return tconCode(j);
  }
  double symValue(int code) const { return s->task().symValue[static_cast<size_t>(decodeOperand(code).index)]; }
  int16_t symQuality(int code) const {
    return s->task().symQuality[static_cast<size_t>(decodeOperand(code).index)];
  }

  // Appends an instruction and commits it; returns its number.
  int emit(int a, int op, int b, int r, int mark = 0) {
    Task& t = task();
    const int n = ++t.np;
    t.inst[static_cast<size_t>(n)] = Instruction{static_cast<int16_t>(a), static_cast<int16_t>(op),
                                                 static_cast<int16_t>(b), static_cast<int16_t>(r),
                                                 static_cast<int16_t>(mark), 0};
    t.npt = t.np;
    return n;
  }
  const Instruction& inst(int n) { return task().inst[static_cast<size_t>(n)]; }

  // Executes instructions 1..NPT in order, traced to the listing when asked.
  void run(bool trace = false) {
    for (int n = 1; n <= task().npt; ++n) XQT(*s, n, trace ? s->listingUnit : 0);
  }

  void openListing() {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->file("listing.txt");
    ASSERT_TRUE(test::openListing(*s, path_));
  }
  // Closes the listing and returns its lines.
  std::vector<std::string> listing() {
    s->channels.close(kUnitListing);
    s->listingUnit = 0;
    return readLines(path_);
  }
  static std::string messageLine(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "ERROR%3d", n);
    return " " + std::string(text) + std::string(12, ' ');
  }

  std::unique_ptr<State> s;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string path_;
};

}  // namespace tervin::test
