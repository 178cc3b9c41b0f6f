// Timestamps of history rows: the built-in forms read by hand (digits at
// fixed places, no locale), a user's format through strptime.
#include "replay_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tervin::replay {

namespace {

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so a leap day falls at the end of the
  // shifted year. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division rounds toward zero, so a negative y is lowered first to get the floor; yoe then stays
  // within 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, since it indexes the table; valid() tests the month before it calls this.
unsigned daysIn(long long y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text with the small readers the forms are made of.
struct Cursor {
  std::string_view t;
  size_t i = 0;

  bool atEnd() const { return i == t.size(); }
  bool peek(char c) const { return i < t.size() && t[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Between min and max digits.
  bool digits(size_t min, size_t max, int* out) {
    // On a short run the digits read stay consumed and *out is still set, so a caller has to give
    // up on false. A longer run stops at max: "123" read with max 2 yields 12 and leaves "3" for
    // the next step to refuse.
    int v = 0;
    size_t n = 0;
    while (n < max && i < t.size() && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + (t[i] - '0');
      ++i;
      ++n;
    }
    *out = v;
    return n >= min;
  }
  void blanks() {
    while (i < t.size() && t[i] == ' ') ++i;
  }
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  int offsetMinutes = 0;  // east of UTC
};

// Hour 24 passes only as 24:00:00, the end of a day, and second 60 passes as a leap second. The
// order matters: month and day are checked before the casts and the table lookup.
bool valid(const Civil& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         static_cast<unsigned>(c.day) <= daysIn(c.year, static_cast<unsigned>(c.month)) &&
         c.hour <= 24 && c.minute <= 59 && c.second < 61 &&
         (c.hour < 24 || (c.minute == 0 && c.second == 0));
}

// Needs a Civil that passed valid(). 24:00:00 comes out as 00:00:00 of the next day. The offset is
// subtracted to reach UTC, so 12:00+02:00 counts as 10:00; a time without a zone is taken as UTC.
double toSeconds(const Civil& c) {
  const long long days = daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  return static_cast<double>(days) * 86400.0 + c.hour * 3600.0 + c.minute * 60.0 + c.second -
         c.offsetMinutes * 60.0;
}

// HH:MM[:SS[.fff]] at the cursor.
bool timeOfDay(Cursor& k, Civil& c) {
  if (!k.digits(1, 2, &c.hour) || !k.take(':') || !k.digits(2, 2, &c.minute)) return false;
  if (k.take(':')) {
    int s = 0;
    if (!k.digits(2, 2, &s)) return false;
    c.second = s;
    if (k.take('.') || k.take(',')) {
      double scale = 0.1;
      size_t n = 0;
      while (k.i < k.t.size() && k.t[k.i] >= '0' && k.t[k.i] <= '9') {
        c.second += (k.t[k.i] - '0') * scale;
        scale /= 10;
        ++k.i;
        ++n;
      }
      // A mark with no digit after it, as in "12:00:05.", is refused.
      if (n == 0) return false;
    }
  }
  return true;
}

// Z, +HH, +HH:MM or +HHMM (or their minus forms) at the cursor, if any.
bool zone(Cursor& k, Civil& c) {
  if (k.take('Z')) return true;
  const bool east = k.peek('+');
  // No sign means no zone, which is fine: nothing is consumed, and the caller's atEnd() test
  // refuses whatever else stands there.
  if (!east && !k.peek('-')) return true;
  ++k.i;
  int h = 0, m = 0;
  if (!k.digits(2, 2, &h)) return false;
  if (k.take(':')) {
    if (!k.digits(2, 2, &m)) return false;
  } else if (!k.atEnd()) {
    if (!k.digits(2, 2, &m)) return false;
  }
  if (h > 18 || m > 59) return false;
  c.offsetMinutes = (east ? 1 : -1) * (h * 60 + m);
  return true;
}

// YYYY-MM-DD or YYYY/MM/DD, then [T| ]time[zone].
bool yearFirst(std::string_view t, double* seconds) {
  Cursor k{t};
  Civil c;
  if (!k.digits(4, 4, &c.year)) return false;
  // The first separator fixes the second, so "2024-01/02" fails.
  const char sep = k.peek('-') ? '-' : '/';
  if (!k.take(sep) || !k.digits(1, 2, &c.month) || !k.take(sep) || !k.digits(1, 2, &c.day))
    return false;
  if (!k.atEnd()) {
    if (!k.take('T') && !k.take(' ')) return false;
    k.blanks();
    if (!timeOfDay(k, c)) return false;
    // Only the dash form may carry a zone; after slashes a "Z" is left over and fails the test
    // below.
    if (sep == '-' && !zone(k, c)) return false;
  }
  if (!k.atEnd() || !valid(c)) return false;
  *seconds = toSeconds(c);
  return true;
}

// DD.MM.YYYY or M/D/YYYY (D/M/YYYY when the first number is above 12), then
// [ time [AM|PM]].
bool dayOrMonthFirst(std::string_view t, double* seconds) {
  Cursor k{t};
  Civil c;
  int a = 0, b = 0;
  if (!k.digits(1, 2, &a)) return false;
  const char sep = k.peek('.') ? '.' : '/';
  if (!k.take(sep) || !k.digits(1, 2, &b) || !k.take(sep) || !k.digits(4, 4, &c.year)) return false;
  // "03/04/2024" is March 4, but "13/04/2024" is April 13. With both numbers above 12 the month
  // fails valid().
  const bool dayFirst = sep == '.' || a > 12;
  c.day = dayFirst ? a : b;
  c.month = dayFirst ? b : a;
  if (!k.atEnd()) {
    if (!k.take(' ')) return false;
    k.blanks();
    if (!timeOfDay(k, c)) return false;
    k.blanks();
    if (sep == '/' && k.i + 2 <= t.size()) {
      const std::string_view rest = t.substr(k.i, 2);
      const bool am = rest == "AM" || rest == "am", pm = rest == "PM" || rest == "pm";
      if (am || pm) {
        if (c.hour < 1 || c.hour > 12) return false;
        // The remainder turns 12 into 0 before the half day is added: 12 AM gives 0, 12 PM gives
        // 12, 1 PM gives 13.
        c.hour = c.hour % 12 + (pm ? 12 : 0);
        k.i += 2;
      }
    }
  }
  if (!k.atEnd() || !valid(c)) return false;
  *seconds = toSeconds(c);
  return true;
}

bool withFormat(std::string_view text, const std::string& format, double* seconds) {
  // strptime needs a terminated string, which a string_view does not promise, hence the copy; text
  // of 128 bytes or more is refused.
  char buf[128];
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::tm tm{};
  const char* end = ::strptime(buf, format.c_str(), &tm);
  if (end == nullptr || *end != '\0') return false;
  Civil c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  // A format without a day leaves tm_mday at 0, which valid() would refuse, so the first of the
  // month stands in.
  c.day = tm.tm_mday == 0 ? 1 : tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  if (format.find("%z") != std::string::npos) c.offsetMinutes = static_cast<int>(tm.tm_gmtoff / 60);
  if (!valid(c)) return false;
  *seconds = toSeconds(c);
  return true;
}

}  // namespace

bool parseTimestamp(std::string_view text, const std::string& format, double* seconds) {
  if (!format.empty()) return withFormat(text, format, seconds);
  // The shortest built-in form, "1/1/2024", has 8 characters.
  if (text.size() < 8 || text.size() > 40) return false;
  // At most one form can match: the first wants four digits before its separator, the second one
  // or two. *seconds is written only on success.
  return yearFirst(text, seconds) || dayOrMonthFirst(text, seconds);
}

// *value may be overwritten even when the result is false, for example by "12abc", so use it only
// after true.
bool parseTimeNumber(std::string_view text, double* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *value, std::chars_format::general);
  return ec == std::errc() && ptr == end && std::isfinite(*value);
}

std::string spanText(double seconds) {
  char buf[64];
  const double s = std::fabs(seconds);
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  } else if (s < 7200) {
    // floor keeps "%.0f" from rounding up: 119 s reads "1 min", not "2 min".
    std::snprintf(buf, sizeof buf, "%.0f min", std::floor(s / 60));
  } else if (s < 172800) {
    const long long m = static_cast<long long>(s / 60);
    std::snprintf(buf, sizeof buf, "%lld h %lld min", m / 60, m % 60);
  } else {
    const long long h = static_cast<long long>(s / 3600);
    std::snprintf(buf, sizeof buf, "%lld d %lld h", h / 24, h % 24);
  }
  return buf;
}

}  // namespace tervin::replay
