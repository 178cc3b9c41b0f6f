// Built-in function spellings and relation words. Matching is exact on the
// 8-character blank-padded name: only the spellings listed are accepted (the
// case-switching variants aloG, HGAst and If are deliberately absent).
#include "compiler/functab.h"

#include <array>
#include <string_view>

namespace tervin {
namespace {

struct Builtin {
  int number;                                // k: queue code 10000 + k
  std::array<std::string_view, 10> spellings;  // unused entries are empty
};

// k, spellings. Arguments and opcodes: 1..12 and 16 one argument (opcode
// 10 + k), 13..15 two (FUNCT2), 17 SWI, 18 IF, 21 FUNC3 three (FUNCT3),
// 19 HGAST six (FUNCT6), 20 INTER eight (FUNCT8).
constexpr std::array<Builtin, 21> kBuiltins = {{
    {1, {"ABS", "ABs", "Abs", "abs", "abS", "aBS"}},
    {2, {"SIN", "SIn", "Sin", "sin", "siN", "sIN"}},
    {3, {"COS", "COs", "Cos", "cos", "coS", "cOS"}},
    {4, {"TAN", "TAn", "Tan", "tan", "taN", "tAN"}},
    {5, {"SQRT", "SQRt", "SQrt", "Sqrt", "sqrt", "sqrT", "sqRT", "sQRT"}},
    {6, {"ALOG", "ALOg", "ALog", "Alog", "alog", "alOG", "aLOG"}},
    {7, {"EXP", "EXp", "Exp", "exp", "exP", "eXP"}},
    {8, {"ATAN", "ATAn", "ATan", "Atan", "atan", "ataN", "atAN", "aTAN"}},
    {9, {"HSLP", "HSLp", "HSlp", "Hslp", "hslp", "hslP", "hsLP", "hSLP"}},
    {10, {"HSVP", "HSVp", "HSvp", "Hsvp", "hsvp", "hsvP", "hsVP", "hSVP"}},
    {11, {"PSLT", "PSLt", "PSlt", "Pslt", "pslt", "pslT", "psLT", "pSLT"}},
    {12, {"TSLP", "TSLp", "TSlp", "Tslp", "tslp", "tslP", "tsLP", "tSLP"}},
    {13, {"HPT", "HPt", "Hpt", "hpt", "hpT", "hPT"}},
    {14, {"MAX", "MAx", "Max", "max", "maX", "mAX"}},
    {15, {"MIN", "MIn", "Min", "min", "miN", "mIN"}},
    {16, {"ALOG10", "ALOg10", "ALog10", "Alog10", "alog10", "aloG10", "alOG10", "aLOG10"}},
    {17, {"SWI", "SWi", "Swi", "swi", "swI", "sWI"}},
    {18, {"IF", "if", "iF"}},
    {19, {"HGAST", "HGASt", "HGast", "Hgast", "hgast", "hgasT", "hgaST", "hgAST", "hGAST"}},
    {20, {"INTER", "INTEr", "INTer", "INter", "Inter", "inter", "inteR", "intER", "inTER",
          "iNTER"}},
    {21, {"FUNC3", "FUNc3", "FUnc3", "Func3", "func3", "funC3", "fuNC3", "fUNC3"}},
}};

// GT, GE, EQ, LE, LT in the four case combinations of their two letters.
constexpr std::array<std::string_view, 20> kRelationWords = {
    "GT", "Gt", "gT", "gt", "GE", "Ge", "gE", "ge", "EQ", "Eq", "eQ", "eq",
    "LE", "Le", "lE", "le", "LT", "Lt", "lT", "lt",
};

// Exact comparison of a blank-padded name with a short spelling.
bool sameName(const Name8& name, std::string_view spelling) {
  if (spelling.empty() || spelling.size() > name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char want = i < spelling.size() ? spelling[i] : ' ';
    if (name[i] != want) return false;
  }
  return true;
}

}  // namespace

int builtinNumber(const Name8& name) {
  for (const Builtin& b : kBuiltins)
    for (std::string_view sp : b.spellings)
      if (sameName(name, sp)) return b.number;
  return 0;
}

std::string_view builtinName(int k) {
  for (const Builtin& b : kBuiltins)
    if (b.number == k) return b.spellings[0];
  return {};
}

bool isRelationWord(const Name8& name) {
  for (std::string_view w : kRelationWords)
    if (sameName(name, w)) return true;
  return false;
}

}  // namespace tervin
