// The time field of a history row read as a time: ISO 8601 (with or without
// a zone), the forms spreadsheets write, a format of the user's (strptime
// directives), or a plain number; and a span of time as people read it. The
// replay uses it to find rows that go back in time or repeat a timestamp and
// to say what span a replay covered; the field itself is always passed
// through as written.
#pragma once

#include <string>
#include <string_view>

namespace tervin::replay {

enum class TimeKind {
  None,       // not read as a time (the first row's time is no timestamp or number)
  Timestamp,  // seconds since 1970-01-01 00:00 UTC (a time without zone taken as UTC)
  Number      // a plain number (seconds, a spreadsheet's serial day number ...)
};

// Reads text (blanks around it and the quotes of a quoted field already
// dropped) as a timestamp into *seconds. Without a format: ISO 8601
// "2026-03-02T08:00:00[.fff][Z|+01:00|+0100]" (a blank for the T, the
// seconds or the whole time of day may be left out), "2026/03/02 08:00:00",
// "02.03.2026 08:00:00" (day first) and "3/2/2026 8:00[:00] [AM|PM]" (month
// first, unless the first number is above 12). With a format: strptime's
// directives, the whole text matched, %z read when the format names it.
bool parseTimestamp(std::string_view text, const std::string& format, double* seconds);

// The whole text as a plain decimal number.
bool parseTimeNumber(std::string_view text, double* value);

// A span of seconds: "42 s", "59 min", "23 h 59 min", "365 d 0 h".
std::string spanText(double seconds);

}  // namespace tervin::replay
