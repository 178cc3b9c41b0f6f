// Byte streams and the text pieces of a replay: where history bytes come
// from and results go to, the line reader that cuts the input into lines in
// a bounded buffer, CSV fields, and numbers in and out (std::from_chars and
// the shortest round-trip form of std::to_chars).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::replay {

// Where input bytes come from. read() returns the bytes stored into buf
// (at most n), 0 at the end of the input, -1 on a failure (see error()).
// A source may return fewer bytes than asked whenever no more are ready.
class Source {
 public:
  virtual ~Source() = default;
  virtual long read(char* buf, size_t n) = 0;
  virtual std::string error() const { return "read failed"; }
  // Whether read() may wait for bytes still to come (a pipe, a terminal).
  virtual bool mayWait() const { return false; }
};

// Where output bytes go. write() takes all n bytes or returns false.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const char* data, size_t n) = 0;
  virtual std::string error() const { return "write failed"; }
};

// A file descriptor (not closed here). A read interrupted by a signal is
// retried unless stop (when given) returns non-zero; then read() fails.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd, int (*stop)() = nullptr);
  long read(char* buf, size_t n) override;
  std::string error() const override;
  bool mayWait() const override { return mayWait_; }

 private:
  int fd_;
  bool mayWait_;
  int (*stop_)();
  int errno_ = 0;
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const char* data, size_t n) override;
  std::string error() const override;

 private:
  int fd_;
  int errno_ = 0;
};

// Bytes held by the caller, handed out in pieces of at most chunk bytes (so
// that tests see the reader refill its buffer).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view text, size_t chunk = 1 << 16) : text_(text), chunk_(chunk) {}
  long read(char* buf, size_t n) override;

 private:
  std::string_view text_;
  size_t chunk_;
};

// Appends everything to a string, or with keep = false only counts it.
class StringSink final : public Sink {
 public:
  explicit StringSink(bool keep = true) : keep_(keep) {}
  bool write(const char* data, size_t n) override;
  const std::string& text() const { return text_; }
  uint64_t bytes() const { return bytes_; }

 private:
  bool keep_;
  std::string text_;
  uint64_t bytes_ = 0;
};

// Cuts a source into lines without their end (LF, or CR LF). The buffer
// grows to hold one line of at most maxLine bytes and never beyond, so the
// memory used does not depend on the input's length. beforeRead, when set, is
// called each time the reader is about to ask the source for more bytes (and
// may wait): the moment to hand finished output on.
class LineReader {
 public:
  enum class Status { Line, End, TooLong, ReadFailed };

  explicit LineReader(Source& source, size_t maxLine = size_t{1} << 20);

  // The next line in line (valid until the next call) and its 1-based
  // number. TooLong: the line (numbered) exceeded maxLine and was dropped up
  // to its end; reading can go on.
  Status next(std::string_view& line);
  long long lineNumber() const { return lineNumber_; }
  // Bytes of the input consumed so far, line ends included.
  uint64_t consumed() const { return consumed_; }
  std::string error() const { return source_.error(); }

  std::function<void()> beforeRead;

 private:
  bool fill();  // false at the end of the input or on a failure

  Source& source_;
  size_t maxLine_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false, failed_ = false;
  long long lineNumber_ = 0;
  uint64_t consumed_ = 0;
};

// One field of a CSV line: its text as written (raw, quotes included), its
// content (unquoted, surrounding blanks dropped; "" inside quotes still
// doubled, see unquote) and the 1-based column where it starts.
struct Field {
  std::string_view raw;
  std::string_view content;
  size_t column = 0;
  bool quoted = false;
};

// Splits a CSV line (RFC 4180 quoting within one line) into fields; false
// with the 1-based column of the fault and its description in *why when a
// quote is left open or text follows a closing quote.
bool splitCsv(std::string_view line, std::vector<Field>& fields, size_t* faultColumn,
              std::string* why);

// The content of a quoted field with each "" turned into one quote.
std::string unquote(const Field& f);

// Quotes text for a CSV field when it holds a comma, a quote, a line end or
// surrounding blanks; otherwise returns it unchanged.
std::string csvField(std::string_view text);

// Parses a value: a decimal number, optionally signed, between blanks. NaN
// is refused (an empty cell is the way to say "no value"); infinities are
// values. Returns an empty string_view, or what is wrong with the text as a
// predicate ("is not a number").
std::string_view parseValue(std::string_view text, double& value);
// Parses a quality word: an integer -32768..32767.
std::string_view parseQuality(std::string_view text, int16_t& quality);

// The shortest text that reads back to exactly v, at most kMaxNumber
// characters: written at out (returning its end) or appended.
inline constexpr size_t kMaxNumber = 24;
char* writeNumber(char* out, double v);
void appendNumber(std::string& out, double v);
// A quality word at out (at most 6 characters), returning its end.
char* writeInteger(char* out, int16_t v);

}  // namespace tervin::replay
