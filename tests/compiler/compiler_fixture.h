// Shared set-up of the compiler tests: a state as the start-up leaves it, a
// few point tags, the default message table, an optional listing, and
// helpers that compile a statement text and render the emitted instructions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "state/state.h"

namespace tervin::test {

class CompilerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Opens a listing on kUnitListing: messages below 20 then end the run.
  void openListing();
  std::vector<std::string> listing();

  // Puts the text (blanks removed) into the statement and runs FORMC.
  void line(const std::string& text);
  void line(const std::string& text, int& icd);
  // Compiles one *FORM statement; returns the committed instructions it added.
  std::string compile(const std::string& text);
  // Compiles a statement that must fail with a listing open; returns
  // "message|text" from the stop and the listing.
  std::string failure(const std::string& text, int icd = 5);

  // (A,op,B,R) for instructions from..to with operand codes by name.
  std::string dump(int from, int to) const;
  std::string code(int c) const;

  std::unique_ptr<State> s = freshState();
  std::unique_ptr<TempDir> dir;
  int icd = 5;
};

void setTag(State& s, int point, const std::string& tag);

}  // namespace tervin::test
