// The instruction format: operand codes at the edges of their ranges, and the
// queue codes of the compiler against the opcodes they stand for.
#include <gtest/gtest.h>

#include "compiler/functab.h"
#include "isa/opcodes.h"

namespace tervin {
namespace {

TEST(OperandCodes, DecodeAtTheEdgesOfEachRange) {
  struct Case {
    int code;
    Place place;
    int index;
  };
  // Neighbouring codes on both sides of each boundary pin the arithmetic: 5999 is point 5000 and
  // 6000 is already constant 1, so indexes restart at 1 in each range. A code outside the ranges
  // must give Place::None with index 0.
  const Case cases[] = {
      {-32768, Place::None, 0}, {-1, Place::None, 0},     {0, Place::None, 0},
      {999, Place::None, 0},    {1000, Place::Point, 1},  {4999, Place::Point, 4000},
      {5999, Place::Point, 5000}, {6000, Place::Cons, 1}, {6999, Place::Cons, 1000},
      {7000, Place::Sym, 1},    {7999, Place::Sym, 1000}, {8000, Place::Tcon, 1},
      {8999, Place::Tcon, 1000}, {9000, Place::Tval, 1},  {9999, Place::Tval, 1000},
      {10000, Place::None, 0},  {32767, Place::None, 0},
  };
  for (const Case& c : cases) {
    const Operand o = decodeOperand(c.code);
    EXPECT_EQ(o.place, c.place) << c.code;
    EXPECT_EQ(o.index, c.index) << c.code;
    // The quick predicate and the full decoder must agree, or a code could be accepted as an
    // operand and then decode to no place.
    EXPECT_EQ(isOperandCode(c.code), c.place != Place::None) << c.code;
  }
}

TEST(OperandCodes, EncodersInvertDecode) {
  struct Encoder {
    // A function pointer lets one loop check the five encoders against the same decoder.
    int (*encode)(int);
    Place place;
    int last;
  };
  const Encoder encoders[] = {{pointCode, Place::Point, 5000}, {consCode, Place::Cons, 1000},
                              {symCode, Place::Sym, 1000},     {tconCode, Place::Tcon, 1000},
                              {tvalCode, Place::Tval, 1000}};
  for (const Encoder& e : encoders)
    for (int j : {1, 2, e.last - 1, e.last}) {
      // Encoding and then decoding must return the same place and index. Trying both the first and
      // the last index catches a wrong base as well as a range that spills into the next one.
      const Operand o = decodeOperand(e.encode(j));
      EXPECT_EQ(o.place, e.place) << e.encode(j);
      EXPECT_EQ(o.index, j) << e.encode(j);
    }
}

// A built-in's opcode is the one whose trace label is the built-in's name.
TEST(QueueCodes, FunctionCodesGiveTheOpcodeOfTheirName) {
  for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) {
    const int op = functionOpcode(kBuiltinBase + k);
    // The opcode is checked through its label rather than its number, so reordering the opcodes is
    // harmless as long as names and labels stay paired.
    EXPECT_EQ(exec::opInfo(op).label, builtinName(k)) << k;
  }
  // User functions keep their number: function 1 maps to table opcode 1 and function 30 to table
  // opcode 30.
  EXPECT_EQ(functionOpcode(kUserFuncBase + 1), exec::tableOpcode(1));
  EXPECT_EQ(functionOpcode(kUserFuncBase + 30), exec::tableOpcode(30));
  EXPECT_TRUE(isFunctionCode(kBuiltinBase + 1));
  EXPECT_TRUE(isFunctionCode(kUserFuncBase + 30));
  // The highest operand code must not count as a function code, since both kinds are told apart by
  // value alone.
  EXPECT_FALSE(isFunctionCode(kLastOperandCode));
}

TEST(QueueCodes, OperatorCodesGiveTheArithmeticOpcodes) {
  struct Case {
    int code;
    int op;
  };
  // The pairing to watch is kCodeOpen, which stands for the power operation here.
  const Case cases[] = {{kCodePlus, exec::kAdd}, {kCodeMinus, exec::kSub}, {kCodeStar, exec::kMul},
                        {kCodeSlash, exec::kDiv}, {kCodeOpen, exec::kPow}};
  for (const Case& c : cases) EXPECT_EQ(operatorOpcode(c.code), c.op) << c.code;
}

}  // namespace
}  // namespace tervin
