// ASCII letters, digits and case for the formula language and the files it
// reads: 7-bit text whatever the C locale says, so that no byte above 127 is
// ever taken for a letter and no locale changes a name.
#pragma once

#include <string>
#include <string_view>

namespace tervin::ascii {

constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isLetter(char c) { return isUpper(c) || isLower(c); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string upperCase(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = toUpper(c);
  return out;
}

}  // namespace tervin::ascii
