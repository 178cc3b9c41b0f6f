// The table of problems, made from diag/problems.def, and the records and
// texts built from it.
#include "diag/problems.h"

#include <iterator>

namespace tervin {
namespace {

using S = Severity;

// Our own texts: a control file that names no message texts changes nothing
// here. Items fill the "{}" in order.
constexpr ProblemInfo kProblems[] = {
#define PROBLEM(name, message, severity, code, text) {Problem::name, message, S::severity, code, text},
#include "diag/problems.def"
#undef PROBLEM
};

}  // namespace

// The code and hint are copied into strings of the record, so it does not depend on the caller's
// views. Place and task stay at their defaults until the caller sets them.
Diagnostic problemDiagnostic(Problem p, std::initializer_list<std::string_view> items,
                             std::string_view hint) {
  const ProblemInfo& info = problemInfo(p);
  Diagnostic d;
  d.severity = info.severity;
  d.code = std::string(info.code);
  d.message = info.message;
  d.text = fillText(info.text, items);
  d.hint = std::string(hint);
  return d;
}

const ProblemInfo& problemInfo(Problem p) {
  // The enum and the table are both expanded from problems.def, so a value is its own row number.
  // Count or anything above it falls back to row 0 instead of reading past the end.
  const auto i = static_cast<size_t>(p);
  return kProblems[i < std::size(kProblems) ? i : 0];
}

const ProblemInfo* problemTable(int& count) {
  count = static_cast<int>(std::size(kProblems));
  return kProblems;
}

// Numbers without a case, 19 and 20 among them, give None; recordMessage still sends its record
// under the number it was given.
Problem defaultProblem(int message) {
  switch (message) {
    case 1: return Problem::MissingOperator;
    case 2: return Problem::UnknownTag;
    case 3: return Problem::DuplicateConstant;
    case 4: return Problem::LiteralTableFull;
    case 5: return Problem::FunctionTableFull;
    case 6: return Problem::ConstantTableFull;
    case 7: return Problem::SymbolTableFull;
    case 8: return Problem::LabelTableFull;
    case 9: return Problem::TokenQueueFull;
    case 10: return Problem::TemporariesExhausted;
    case 11: return Problem::OrdinateCount;
    case 12: return Problem::MissingEquals;
    case 13: return Problem::UnmatchedParenthesis;
    case 14: return Problem::StatementTooLong;
    case 15: return Problem::InstructionTableFull;
    case 16: return Problem::MalformedExpression;
    case 17: return Problem::NameTooLong;
    case 18: return Problem::UndefinedName;
    case 21: return Problem::TestDivisionByZero;
    case 22: return Problem::TestSqrtNegative;
    case 23: return Problem::TestLogNotPositive;
    case 24: return Problem::TestPowerRange;
    default: return Problem::None;
  }
}

// One pass over the template, so braces inside an item are not filled again. "{} in {}" with the
// single item A gives "A in ", and items beyond the last "{}" are ignored.
std::string fillText(std::string_view tmpl, std::initializer_list<std::string_view> items) {
  std::string out;
  auto item = items.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      if (item != items.end()) out += *item++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Returns a view into the caller's field, which must outlive it. Trailing NULs are cut as well as
// blanks, at the front only blanks, and an all-blank field gives an empty view.
std::string_view trimName(std::string_view field) {
  size_t b = 0, e = field.size();
  while (b < e && field[b] == ' ') ++b;
  while (e > b && (field[e - 1] == ' ' || field[e - 1] == '\0')) --e;
  return field.substr(b, e - b);
}

}  // namespace tervin
