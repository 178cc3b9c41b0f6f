// Byte streams, the bounded line reader, CSV fields and number text of a
// replay.
#include "replay_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tervin::replay {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view t) {
  while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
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

bool FdSink::write(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd_, data, n);
    if (r < 0) {
      // Finished rows are handed on even while a stop is pending.
      if (errno == EINTR) continue;
      errno_ = errno;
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

LineReader::Status LineReader::next(std::string_view& line) {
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
      begin_ += used;
      consumed_ += used;
      ++lineNumber_;
      return Status::Line;
    }
    if (failed_) return Status::ReadFailed;
    if (eof_) return Status::End;
    searched = avail;
    if (avail > maxLine_) break;
    if (begin_ > 0) {
      std::memmove(buf_.data(), start, avail);
      begin_ = 0;
      end_ = avail;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, maxLine_ + 1));
    fill();
  }

  // The line is longer than maxLine_: drop it up to and including its end.
  ++lineNumber_;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      const size_t used = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      begin_ += used;
      consumed_ += used;
      return Status::TooLong;
    }
    consumed_ += avail;
    begin_ = end_ = 0;
    if (!fill()) return failed_ ? Status::ReadFailed : Status::TooLong;
  }
}

bool splitCsv(std::string_view line, std::vector<Field>& fields, size_t* faultColumn,
              std::string* why) {
  fields.clear();
  const size_t n = line.size();
  size_t i = 0;
  for (;;) {
    Field f;
    size_t j = i;
    while (j < n && isBlank(line[j])) ++j;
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
      while (m < n && isBlank(line[m])) ++m;
      if (m < n && line[m] != ',') {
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
      size_t k = line.find(',', i);
      if (k == std::string_view::npos) k = n;
      f.raw = line.substr(i, k - i);
      f.content = trim(f.raw);
      f.column = (f.content.empty() ? i : j) + 1;
      i = k;
    }
    fields.push_back(f);
    if (i >= n) break;
    ++i;  // the comma; a comma at the very end leaves one more, empty field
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

std::string csvField(std::string_view text) {
  const bool plain = text.find_first_of(",\"\r\n") == std::string_view::npos &&
                     (text.empty() || (!isBlank(text.front()) && !isBlank(text.back())));
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view parseValue(std::string_view text, double& value) {
  text = trim(text);
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return "is outside the range of a double";
  if (ec != std::errc() || ptr != end) return "is not a number";
  if (std::isnan(value)) return "is NaN, which no point can be set to (leave the cell empty for a gap)";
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
