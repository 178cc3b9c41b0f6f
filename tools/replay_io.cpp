// Byte streams, the bounded line reader, the dialect of a history, CSV
// fields and number text of a replay.
#include "replay_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace tervin::replay {

namespace {


// A blank around a field: a tab only when it does not separate fields.
bool isPad(char c, char delimiter) { return c == ' ' || (c == '\t' && delimiter != '\t'); }

std::string_view trim(std::string_view t, char delimiter = ',') {
  while (!t.empty() && isPad(t.front(), delimiter)) t.remove_prefix(1);
  while (!t.empty() && isPad(t.back(), delimiter)) t.remove_suffix(1);
  return t;
}

}  // namespace

FdSource::FdSource(int fd, int (*stop)()) : fd_(fd), stop_(stop) {
  struct stat st {};
  mayWait_ = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
}

long FdSource::read(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR && !(stop_ != nullptr && stop_() != 0)) continue;
    errno_ = errno;
    return -1;
  }
}

std::string FdSource::error() const { return std::strerror(errno_); }

FdSink::FdSink(int fd) : fd_(fd) {
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool FdSink::write(const char* data, size_t n) {
  const off_t start = regular_ ? ::lseek(fd_, 0, SEEK_CUR) : off_t{-1};
  while (n > 0) {
    const ssize_t r = ::write(fd_, data, n);
    if (r < 0) {
      // Finished rows are handed on even while a stop is pending.
      if (errno == EINTR) continue;
      errno_ = errno;
      // A full disk took part of the write: what it took is given back.
      if (start >= 0 && ::ftruncate(fd_, start) == 0) ::lseek(fd_, start, SEEK_SET);
      return false;
    }
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string FdSink::error() const { return std::strerror(errno_); }

long MemorySource::read(char* buf, size_t n) {
  const size_t k = std::min({n, chunk_, text_.size()});
  if (k > 0) std::memcpy(buf, text_.data(), k);
  text_.remove_prefix(k);
  return static_cast<long>(k);
}

bool StringSink::write(const char* data, size_t n) {
  if (keep_) text_.append(data, n);
  bytes_ += n;
  return true;
}

LineReader::LineReader(Source& source, size_t maxLine)
    : source_(source), maxLine_(maxLine), buf_(std::min<size_t>(maxLine + 1, size_t{1} << 16)) {}

bool LineReader::fill() {
  if (eof_ || failed_) return false;
  if (beforeRead) beforeRead();
  const long r = source_.read(buf_.data() + end_, buf_.size() - end_);
  if (r < 0) {
    failed_ = true;
    return false;
  }
  if (r == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<size_t>(r);
  return true;
}

LineReader::Status LineReader::dropRest() {
  for (;;) {
    if (stopped()) return Status::Stopped;
    const char* start = buf_.data() + begin_;
    const size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      const size_t used = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      begin_ += used;
      consumed_ += used;
      dropping_ = false;
      return Status::Line;
    }
    consumed_ += avail;
    begin_ = end_ = 0;
    if (!fill()) {
      if (failed_) return stopped() ? Status::Stopped : Status::ReadFailed;
      dropping_ = false;
      return Status::End;
    }
  }
}

LineReader::Status LineReader::next(std::string_view& line) {
  unended_ = false;
  if (dropping_) {
    const Status st = dropRest();
    if (st != Status::Line) return st;
  }
  size_t searched = 0;  // bytes after begin_ known to hold no line end
  for (;;) {
    const char* start = buf_.data() + begin_;
    const size_t avail = end_ - begin_;
    const void* nl = std::memchr(start + searched, '\n', avail - searched);
    // At the end of the input a last line may lack its line end; after a
    // failed read a partial line is not trusted.
    if (nl != nullptr || (eof_ && !failed_ && avail > 0)) {
      const size_t len = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start)
                                       : avail;
      const size_t used = nl != nullptr ? len + 1 : len;
      if (len > maxLine_) break;
      line = std::string_view(start, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      unended_ = nl == nullptr;
      begin_ += used;
      consumed_ += used;
      ++lineNumber_;
      return Status::Line;
    }
    if (failed_) return stopped() ? Status::Stopped : Status::ReadFailed;
    if (eof_) return Status::End;
    if (stopped()) return Status::Stopped;
    searched = avail;
    if (avail > maxLine_) break;
    if (begin_ > 0) {
      std::memmove(buf_.data(), start, avail);
      begin_ = 0;
      end_ = avail;
    }
    if (end_ == buf_.size()) {
      try {
        buf_.resize(std::min(buf_.size() * 2, maxLine_ + 1));
      } catch (const std::bad_alloc&) {
        return Status::NoMemory;
      }
    }
    fill();
  }

  // The line is longer than maxLine_: reported now, dropped up to its end at
  // the next call (which a fault in the header never makes).
  ++lineNumber_;
  dropping_ = true;
  return Status::TooLong;
}

namespace {

// Fields of a header (outside quotes) cut by delimiter.
size_t countFields(std::string_view line, char delimiter) {
  size_t n = 1;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == delimiter) ++n;
  }
  return n;
}

// A number cell with a decimal mark: digits, the mark, digits, optionally
// signed and with an exponent; no other mark in it.
bool hasDecimalMark(std::string_view cell, char mark) {
  cell = trim(cell, '\t');
  if (!cell.empty() && (cell[0] == '+' || cell[0] == '-')) cell.remove_prefix(1);
  size_t i = 0, marks = 0, digitsBefore = 0, digitsAfter = 0;
  for (; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c >= '0' && c <= '9') {
      (marks == 0 ? digitsBefore : digitsAfter)++;
    } else if (c == mark) {
      ++marks;
    } else {
      break;
    }
  }
  if (i < cell.size() && (cell[i] == 'e' || cell[i] == 'E')) {
    size_t j = i + 1;
    if (j < cell.size() && (cell[j] == '+' || cell[j] == '-')) ++j;
    if (j == cell.size()) return false;
    for (; j < cell.size(); ++j)
      if (cell[j] < '0' || cell[j] > '9') return false;
    i = cell.size();
  }
  return i == cell.size() && marks == 1 && digitsBefore > 0 && digitsAfter > 0;
}

}  // namespace

Dialect detectDialect(std::string_view header, const std::vector<std::string_view>& rows) {
  Dialect d;
  size_t best = 1;
  for (const char c : {',', ';', '\t'}) {
    const size_t n = countFields(header, c);
    if (n > best) {
      best = n;
      d.delimiter = c;
    }
  }
  if (d.delimiter == ',') return d;
  size_t points = 0, commas = 0;
  std::vector<Field> fields;
  size_t at = 0;
  std::string why;
  for (std::string_view row : rows) {
    if (!splitCsv(row, d.delimiter, fields, &at, &why)) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      points += hasDecimalMark(fields[i].content, '.');
      commas += hasDecimalMark(fields[i].content, ',');
    }
  }
  if (commas > 0 && points == 0) d.decimal = ',';
  return d;
}

std::string dialectName(char c) {
  if (c == '\t') return "tab";
  return std::string("'") + c + "'";
}

bool splitCsv(std::string_view line, char delimiter, std::vector<Field>& fields, size_t* faultColumn,
              std::string* why) {
  fields.clear();
  const size_t n = line.size();
  size_t i = 0;
  for (;;) {
    Field f;
    size_t j = i;
    while (j < n && isPad(line[j], delimiter)) ++j;
    if (j < n && line[j] == '"') {
      size_t k = j + 1;
      bool closed = false;
      while (k < n) {
        if (line[k] == '"') {
          if (k + 1 < n && line[k + 1] == '"') {
            k += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++k;
      }
      if (!closed) {
        *faultColumn = j + 1;
        *why = "a quoted field is not closed on its line";
        return false;
      }
      size_t m = k + 1;
      while (m < n && isPad(line[m], delimiter)) ++m;
      if (m < n && line[m] != delimiter) {
        *faultColumn = m + 1;
        *why = "text after the closing quote of a field";
        return false;
      }
      f.raw = line.substr(i, m - i);
      f.content = line.substr(j + 1, k - j - 1);
      f.column = j + 1;
      f.quoted = true;
      i = m;
    } else {
      size_t k = line.find(delimiter, i);
      if (k == std::string_view::npos) k = n;
      f.raw = line.substr(i, k - i);
      f.content = trim(f.raw, delimiter);
      f.column = (f.content.empty() ? i : j) + 1;
      i = k;
    }
    fields.push_back(f);
    if (i >= n) break;
    ++i;  // the separator; one at the very end leaves one more, empty field
  }
  return true;
}

std::string unquote(const Field& f) {
  std::string out;
  out.reserve(f.content.size());
  for (size_t i = 0; i < f.content.size(); ++i) {
    out += f.content[i];
    if (f.quoted && f.content[i] == '"' && i + 1 < f.content.size() && f.content[i + 1] == '"') ++i;
  }
  return out;
}

namespace {

// The exact powers of ten a double holds.
constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common cell of a history, a plain decimal of at most 15 digits
// ("-100.25"), read without from_chars: its digits make an integer m below
// 2^53 and it has k <= 15 decimals, so m / 10^k, one correctly rounded
// division of two exact doubles, is the double nearest to the text, the one
// from_chars gives. False for anything else (then from_chars reads it).
bool plainDecimal(std::string_view t, char decimal, double& value) {
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) i = 1;
  uint64_t m = 0;
  int digits = 0, decimals = 0;
  bool mark = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (++digits > 15) return false;
      if (mark) ++decimals;
    } else if (c == decimal && !mark) {
      mark = true;
    } else {
      return false;
    }
  }
  if (digits == 0 || (mark && decimals == 0)) return false;
  const double v = static_cast<double>(m) / kPow10[decimals];
  value = negative ? -v : v;
  return true;
}

}  // namespace

std::string_view parseValue(std::string_view text, double& value, char decimal) {
  text = trim(text);
  if (plainDecimal(text, decimal, value)) return {};
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  // A decimal comma becomes a point in a copy; a cell too long for the copy
  // is no number of a history either.
  char copy[64];
  if (decimal != '.') {
    if (text.find('.') != std::string_view::npos || text.size() > sizeof copy) return "is not a number";
    std::memcpy(copy, text.data(), text.size());
    for (size_t i = 0; i < text.size(); ++i)
      if (copy[i] == decimal) copy[i] = '.';
    text = std::string_view(copy, text.size());
  }
  const char* end = text.data() + text.size();
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && ptr == end) return "is outside the range of a double";
  if (ec != std::errc() || ptr != end) return "is not a number";
  if (std::isnan(v)) return "is NaN, which no point can be set to (leave the cell empty for a gap)";
  if (std::isinf(v)) return "is infinite, which no measurement is (leave the cell empty for a gap)";
  value = v;
  return {};
}

std::string_view parseQuality(std::string_view text, int16_t& quality) {
  text = trim(text);
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  long long q = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, q);
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end)
    return "is not an integer quality word";
  if (ec == std::errc::result_out_of_range || q < INT16_MIN || q > INT16_MAX)
    return "is outside the quality words -32768..32767";
  quality = static_cast<int16_t>(q);
  return {};
}

char* writeNumber(char* out, double v) { return std::to_chars(out, out + kMaxNumber, v).ptr; }

void appendNumber(std::string& out, double v) {
  char buf[kMaxNumber];
  out.append(buf, writeNumber(buf, v));
}

char* writeInteger(char* out, int16_t v) {
  if (v == 0) {  // by far the most common word
    *out = '0';
    return out + 1;
  }
  return std::to_chars(out, out + 6, v).ptr;
}

}  // namespace tervin::replay
