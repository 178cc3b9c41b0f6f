// Built-in function spellings and relation words. Matching is exact on the
// 8-character blank-padded name: only the spellings listed are accepted (the
// case-switching variants aloG, HGAst and If are deliberately absent). The
// spellings are looked up by binary search over their 8-character keys.
#include "compiler/functab.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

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

// An 8-character blank-padded name as one number: character i in bits
// 8i..8i+7.
constexpr uint64_t nameKey(std::string_view spelling) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    const unsigned char c = static_cast<unsigned char>(i < spelling.size() ? spelling[i] : ' ');
    key |= static_cast<uint64_t>(c) << (8 * i);
  }
  return key;
}

uint64_t nameKey(const Name8& name) { return nameKey(std::string_view(name.data(), name.size())); }

struct Keyed {
  uint64_t key;
  int number;
};

template <size_t N>
constexpr void sortByKey(std::array<Keyed, N>& t) {
  for (size_t i = 1; i < N; ++i)
    for (size_t j = i; j > 0 && t[j].key < t[j - 1].key; --j) {
      const Keyed e = t[j];
      t[j] = t[j - 1];
      t[j - 1] = e;
    }
}

constexpr size_t spellingCount() {
  size_t n = 0;
  for (size_t k = 0; k < kBuiltins.size(); ++k)
    for (size_t j = 0; j < kBuiltins[k].spellings.size(); ++j) n += kBuiltins[k].spellings[j].empty() ? 0 : 1;
  return n;
}

constexpr size_t kSpellings = spellingCount();

constexpr std::array<Keyed, kSpellings> spellingTable() {
  std::array<Keyed, kSpellings> table{};
  size_t n = 0;
  for (size_t k = 0; k < kBuiltins.size(); ++k)
    for (size_t j = 0; j < kBuiltins[k].spellings.size(); ++j)
      if (!kBuiltins[k].spellings[j].empty())
        table[n++] = Keyed{nameKey(kBuiltins[k].spellings[j]), kBuiltins[k].number};
  sortByKey(table);
  return table;
}

constexpr std::array<Keyed, kRelationWords.size()> relationTable() {
  std::array<Keyed, kRelationWords.size()> table{};
  for (size_t i = 0; i < kRelationWords.size(); ++i) table[i] = Keyed{nameKey(kRelationWords[i]), 1};
  sortByKey(table);
  return table;
}

// Every spelling with its function number, and the relation words, in key
// order for a binary search.
constexpr auto kSpellingTable = spellingTable();
constexpr auto kRelationTable = relationTable();

template <size_t N>
int find(const std::array<Keyed, N>& t, uint64_t key) {
  const auto it = std::lower_bound(t.begin(), t.end(), key, [](const Keyed& e, uint64_t k) { return e.key < k; });
  return it != t.end() && it->key == key ? it->number : 0;
}

}  // namespace

int builtinNumber(const Name8& name) { return find(kSpellingTable, nameKey(name)); }

std::string_view builtinName(int k) {
  for (const Builtin& b : kBuiltins)
    if (b.number == k) return b.spellings[0];
  return {};
}

bool isRelationWord(const Name8& name) { return find(kRelationTable, nameKey(name)) != 0; }

}  // namespace tervin
