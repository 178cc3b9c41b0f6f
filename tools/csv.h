// The one CSV field writer of the tervin command: `run --format csv` and
// `replay` quote by the same rule, so that every CSV the command writes
// reads back through the replay's reader (and any RFC 4180 reader) as the
// text it holds. Hand-written: the rule is one line and no kept library
// offers a field writer on its own.
#pragma once

#include <string>
#include <string_view>

namespace tervin::cli {

// Whether text must be quoted: it holds a comma, a quote or a line end, or
// starts or ends with a blank (a reader would drop the blank).
inline bool csvNeedsQuotes(std::string_view text) {
  if (text.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !text.empty() && (blank(text.front()) || blank(text.back()));
}

// Appends text as one CSV field: unchanged, or quoted with each quote doubled.
inline void appendCsvField(std::string& out, std::string_view text) {
  if (!csvNeedsQuotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

inline std::string csvField(std::string_view text) {
  std::string out;
  appendCsvField(out, text);
  return out;
}

}  // namespace tervin::cli
