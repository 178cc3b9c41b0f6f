// Host command strings: keyword, number field, field count, position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/access.h"

namespace tervin {
namespace {

constexpr int32_t kUnset = -777;

struct Case {
  std::string command;
  int32_t result, number, count, position;
};

TEST(GetCmd, CommandTable) {
  const std::vector<Case> cases = {
      {"TAGREQ;125;A;B", 1, 125, 2, 11},
      {"PIDSET 7;", 4, 7, 1, 9},
      {"TAGSETX1;", 2, 1, 1, 9},  // prefix match; X is the separator
      {"TAGREQ;;", 1, 0, 1, 8},   // empty number field
      {"PIDREQ; -42;x", 3, -42, 1, 12},
      {"PIDREQ;+5x;", 3, 5, 1, 11},  // digits up to the first non-digit
      {"TAGSET;12345678;", 2, 12345678, 1, 16},
      {"TAGSET;123456789012;", 2, 12345678, 1, 20},  // a long field: its first 8 characters
      {"TAGSET;99999999999999999999;", 2, 99999999, 1, 28},
      {"TAGREQ;A;B;C;D", 1, 0, 3, 9},
      {"TAGREQ", 1, kUnset, 0, kUnset},  // keyword alone
      {"TAGREQ;", 1, kUnset, 0, kUnset},  // keyword and separator only
      {"TAGREQ;17", 1, kUnset, 0, kUnset},  // no ";" after the separator
      {"TAGREQ;;;", 1, 0, 2, 8},  // the separator itself is never counted
      {"tagreq;1;", -1, kUnset, 0, kUnset},
      {"TAGRE", -1, kUnset, 0, kUnset},
      {"", -1, kUnset, 0, kUnset},
      {"XTAGREQ;1;", -1, kUnset, 0, kUnset},
  };
  for (const Case& c : cases) {
    int32_t number = kUnset, count = kUnset, position = kUnset;
    // A private copy, so that any read past the terminator shows under ASan.
    std::vector<char> text(c.command.begin(), c.command.end());
    text.push_back('\0');
    EXPECT_EQ(GetCmdImpl(text.data(), number, count, position), c.result) << c.command;
    EXPECT_EQ(number, c.number) << c.command;
    EXPECT_EQ(count, c.count) << c.command;
    EXPECT_EQ(position, c.position) << c.command;
  }
}

TEST(GetCmd, NumberFieldIsNotReadPastItsOwnLength) {
  // "7;8": the field is "7" only, whatever digits follow the ";".
  int32_t number = 0, count = 0, position = 0;
  EXPECT_EQ(GetCmdImpl("PIDREQ 7;8;9", number, count, position), 3);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(position, 9);
}

}  // namespace
}  // namespace tervin
