// The problems a compile and the checker can name, each with its stable code,
// severity, message number and our own text (independent of the control
// file's message texts). The list itself is diag/problems.def.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "diag/diagnostics.h"

namespace tervin {

enum class Problem : uint8_t {
#define PROBLEM(name, message, severity, code, text) name,
#include "diag/problems.def"
#undef PROBLEM
  Count
};

struct ProblemInfo {
  Problem problem;
  int message;  // the system's message number; 0 for a problem it does not report
  Severity severity;
  std::string_view code;  // stable kebab-case code
  std::string_view text;  // "{}" stand for the items, in order
};

// The table of every problem, indexed by Problem.
const ProblemInfo& problemInfo(Problem p);
// Every entry, for documentation and tests.
const ProblemInfo* problemTable(int& count);
// The problem a bare MESS(n) stands for when its raiser named none.
Problem defaultProblem(int message);

// A record of problem p with its severity, code, message number and text
// (the items filling the text's "{}"); where it is has still to be filled in.
Diagnostic problemDiagnostic(Problem p, std::initializer_list<std::string_view> items,
                             std::string_view hint = {});

// Fills the "{}" of a template with the items in order.
std::string fillText(std::string_view tmpl, std::initializer_list<std::string_view> items);
// A name field of the system (8 characters, blank padded) without its blanks.
std::string_view trimName(std::string_view field);

}  // namespace tervin
