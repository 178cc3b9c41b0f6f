// Host command strings: classifies a command by its leading keyword and pulls
// out the number field and the count of ";"-separated fields after it.
//
// Layout read: keyword, one separator character (any, skipped unread), the
// number field up to the first ";", then further ";"-separated fields.
#include <array>
#include <cstring>
#include <string_view>

#include "host/access.h"

namespace tervin {

namespace {

// The order fixes the result codes 1..4.
constexpr std::array<std::string_view, 4> kKeywords = {"TAGREQ", "TAGSET", "PIDREQ", "PIDSET"};

// The number field holds at most this many characters; a longer field has its
// first ones converted.
constexpr size_t kNumberField = 8;

// True when the string begins with the keyword (exactly its length, case
// sensitive). Never reads past the string's terminator.
bool startsWith(const char* command, std::string_view keyword) {
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (command[i] != keyword[i]) return false;  // a NUL mismatches and stops
  }
  return true;
}

// Decimal integer of a field: leading blanks skipped, an optional sign,
// digits up to the first non-digit; no digits give 0. At most 8 characters
// are examined, so the value always fits in 32 bits.
int32_t fieldNumber(std::string_view field) {
  if (field.size() > kNumberField) field = field.substr(0, kNumberField);
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  int32_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) v = v * 10 + (field[i] - '0');
  return negative ? -v : v;
}

}  // namespace

int32_t GetCmdImpl(const char* command, int32_t& number, int32_t& count, int32_t& position) {
  count = 0;
  if (command == nullptr) return -1;
  int32_t code = -1;
  size_t k = 0;
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    if (startsWith(command, kKeywords[i])) {
      code = static_cast<int32_t>(i) + 1;
      k = kKeywords[i].size();
      break;
    }
  }
  if (code < 0) return -1;

  // The string holds at least the keyword; the separator may be its end.
  if (command[k] == '\0') return code;
  const std::string_view text(command);
  const size_t start = k + 1;
  bool first = true;
  for (size_t j = start; j < text.size(); ++j) {
    if (text[j] != ';') continue;
    ++count;
    if (first) {
      first = false;
      number = fieldNumber(text.substr(start, j - start));
      position = static_cast<int32_t>(j + 1);
    }
  }
  return code;
}

}  // namespace tervin
