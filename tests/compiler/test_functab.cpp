// The built-in names and relation words: exactly the listed spellings are
// found, with their function numbers; near misses are not.
#include <gtest/gtest.h>

#include "compiler/functab.h"

namespace tervin {
namespace {

TEST(BuiltinNames, ListedSpellingsOnly) {
  const struct {
    const char* name;
    int number;
  } rows[] = {
      {"ABS", 1},     {"aBS", 1},      {"SIN", 2},     {"sIN", 2},     {"cos", 3},     {"taN", 4},
      {"SQRT", 5},    {"sQRT", 5},     {"ALOG", 6},    {"aLOG", 6},    {"EXp", 7},     {"atAN", 8},
      {"HSLP", 9},    {"hSLP", 9},     {"Hsvp", 10},   {"psLT", 11},   {"tslp", 12},   {"hPT", 13},
      {"MAX", 14},    {"max", 14},     {"MIn", 15},    {"ALOG10", 16}, {"aloG10", 16}, {"SWI", 17},
      {"IF", 18},     {"iF", 18},      {"hGAST", 19},  {"INTER", 20},  {"iNTER", 20},  {"FUNC3", 21},
      {"fUNC3", 21},  {"aloG", 0},     {"HGAst", 0},   {"If", 0},      {"AbS", 0},     {"ABSX", 0},
      {"ALOG1", 0},   {"", 0},         {"FUNC", 0},    {"INTERP", 0},  {"SQRTT", 0},   {"GT", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(builtinNumber(makeName(row.name)), row.number);
  }
  // A name differing only after the eighth character cannot exist; one
  // differing in a padding blank is another name.
  Name8 padded = makeName("ABS");
  padded[7] = 'X';
  EXPECT_EQ(builtinNumber(padded), 0);
}

TEST(BuiltinNames, RelationWordsInTheirFourSpellings) {
  const struct {
    const char* name;
    bool relation;
  } rows[] = {{"GT", true}, {"Gt", true}, {"gT", true}, {"gt", true}, {"GE", true}, {"le", true},
              {"Eq", true}, {"lT", true}, {"NE", false}, {"GTE", false}, {"G", false}, {"", false},
              {"ABS", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isRelationWord(makeName(row.name)), row.relation);
  }
}

}  // namespace
}  // namespace tervin
