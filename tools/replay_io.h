// Byte streams and the text pieces of a replay: where history bytes come
// from and results go to, the line reader that cuts the input into lines in
// a bounded buffer, the dialect of a history (field separator and decimal
// mark), CSV fields, and numbers in and out (std::from_chars and the
// shortest round-trip form of std::to_chars).
#pragma once

#include <cerrno>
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
  // After a failed write: the reader went away (a closed pipe).
  virtual bool closedByReader() const { return false; }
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

// A file descriptor (not closed here). A write that fails part way through
// is taken back when the descriptor is a regular file (truncated to where
// that write began), so that what the sink holds ends where a whole write
// ended. closedByReader() tells a reader that went away (EPIPE) from a
// failure.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd);
  bool write(const char* data, size_t n) override;
  std::string error() const override;
  bool closedByReader() const override { return errno_ == EPIPE; }

 private:
  int fd_;
  bool regular_;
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
  // TooLong: the line (numbered) exceeds maxLine; the next call drops it up
  // to its end and goes on. Stopped: stop() returned non-zero while the
  // reader waited or dropped a line. NoMemory: the buffer could not grow.
  enum class Status { Line, End, TooLong, ReadFailed, Stopped, NoMemory };

  explicit LineReader(Source& source, size_t maxLine = size_t{1} << 20);

  // The next line in line (valid until the next call) and its 1-based
  // number.
  Status next(std::string_view& line);
  long long lineNumber() const { return lineNumber_; }
  // Whether the last line returned ended at the end of the input without a
  // line end: a file still being written may have been cut in it.
  bool lastLineUnended() const { return unended_; }
  // Bytes of the input consumed so far, line ends included.
  uint64_t consumed() const { return consumed_; }
  std::string error() const { return source_.error(); }

  std::function<void()> beforeRead;
  int (*stop)() = nullptr;

 private:
  bool fill();  // false at the end of the input or on a failure
  bool stopped() const { return stop != nullptr && stop() != 0; }
  Status dropRest();  // drops the over-long line up to its end

  Source& source_;
  size_t maxLine_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false, failed_ = false, dropping_ = false, unended_ = false;
  long long lineNumber_ = 0;
  uint64_t consumed_ = 0;
};

// How a history writes its fields: the separator between fields (',', ';'
// or a tab) and the decimal mark of its numbers ('.' or ',').
struct Dialect {
  char delimiter = ',';
  char decimal = '.';
};

// The dialect of a history from its header line and its first rows: the
// separator that cuts the header into the most fields (outside quotes; a
// comma when none does), then, for a separator other than the comma, the
// decimal mark that the rows' number cells use (a comma only when some cell
// reads as a number with a decimal comma and none with a point).
Dialect detectDialect(std::string_view header, const std::vector<std::string_view>& rows);
// ',' -> "','", '\t' -> "tab".
std::string dialectName(char c);

// One field of a CSV line: its text as written (raw, quotes included), its
// content (unquoted, surrounding blanks dropped; "" inside quotes still
// doubled, see unquote) and the 1-based column where it starts.
struct Field {
  std::string_view raw;
  std::string_view content;
  size_t column = 0;
  bool quoted = false;
};

// Splits a CSV line (RFC 4180 quoting within one line) at delimiter into
// fields; false with the 1-based column of the fault and its description in
// *why when a quote is left open or text follows a closing quote. Blanks
// around a field (spaces, and tabs unless the tab separates) are not part of
// its content.
bool splitCsv(std::string_view line, char delimiter, std::vector<Field>& fields, size_t* faultColumn,
              std::string* why);

// The content of a quoted field with each "" turned into one quote.
std::string unquote(const Field& f);

// Parses a value: a finite decimal number with the decimal mark decimal,
// optionally signed, between blanks. NaN and the infinities are refused like
// any other text (an empty cell is the way to say "no value"). Returns an
// empty string_view, or what is wrong with the text as a predicate ("is not
// a number").
std::string_view parseValue(std::string_view text, double& value, char decimal = '.');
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
