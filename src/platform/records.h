// Record I/O by channel number: 80-column text records in, list-directed and
// formatted text records out, and sequential unformatted records framed by a
// 4-byte little-endian length before and after each record. Channel 0 means
// closed; channel 6 is the console (standard output) and is always open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tervin::io {

inline constexpr int kMaxUnit = 100;
inline constexpr int kConsole = 6;

// Outcome of reading one unformatted record.
enum class ReadStatus { Ok, End, Bad };

class Channels {
 public:
  Channels() = default;
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Opens an existing file for reading. False (and the unit stays closed) when
  // the file cannot be opened or is not a regular file.
  bool openRead(int unit, std::string_view path);
  // Creates or truncates a file for writing.
  bool openWrite(int unit, std::string_view path);
  // Opens an existing file for reading and writing, positioned at its start.
  bool openUpdate(int unit, std::string_view path);
  void close(int unit);
  void closeAll();
  bool isOpen(int unit) const;
  void rewind(int unit);
  void flush(int unit);

  // Reads the next text record into an 80-column line: longer lines are cut,
  // shorter ones blank padded, a CR before the LF is dropped. False at end of
  // file (or on a closed unit).
  bool readLine(int unit, char (&line)[80]);

  // Writes one text record (the text and a line end). Unit 6 is the console.
  void writeRecord(int unit, std::string_view text);

  // Unformatted sequential records.
  bool writeUnformatted(int unit, const void* data, uint32_t length);
  // Reads a whole record into buf. Ok with *length set; End at a clean end of
  // file before the record; Bad for a cut or inconsistent record or one longer
  // than capacity (the file position is then undefined).
  ReadStatus readUnformatted(int unit, void* buf, uint32_t capacity, uint32_t* length);

  std::FILE* file(int unit) const;
  // Redirects the console channel; nullptr restores stdout.
  void setConsole(std::FILE* f) { console_ = f; }

  // Directory against which relative paths are opened; empty (the default)
  // means the process's current directory. Absolute paths are used as given.
  void setBaseDirectory(std::string dir) { base_ = std::move(dir); }
  const std::string& baseDirectory() const { return base_; }
  // The path as it is opened: relative paths prefixed with the base directory.
  std::string resolve(std::string_view path) const;

 private:
  std::FILE* files_[kMaxUnit + 1] = {};
  std::FILE* console_ = nullptr;
  std::string base_;
};

// Builds a list-directed record: it starts with a blank; items are separated
// by one blank, except that adjacent character items are written without a
// separator. Integers are written as plain decimal numbers, 64-bit floats with
// 15 significant digits and 32-bit floats with 8, both in %G style.
class ListRecord {
 public:
  ListRecord() : text_(" ") {}
  ListRecord& operator<<(std::string_view s);
  ListRecord& operator<<(const char* s) { return *this << std::string_view(s); }
  ListRecord& operator<<(int v);
  ListRecord& operator<<(long v);
  ListRecord& operator<<(long long v);
  ListRecord& operator<<(double v);
  ListRecord& operator<<(float v);
  const std::string& str() const { return text_; }

 private:
  void number(const char* digits);
  std::string text_;
  bool lastWasText_ = false;
  bool empty_ = true;
};

// Edit descriptors of formatted records, each returning its field.
std::string fmtI(int width, long long value);  // Iw: right aligned, '*' on overflow
std::string fmtX(int n);                       // nX: n blanks
std::string fmtA(int width, std::string_view s);  // Aw: cut or blank padded on the right
std::string fmtF(int width, int decimals, double value);  // Fw.d, '*' on overflow
std::string fmtE(int width, int decimals, double value);  // Ew.d as 0.ddddE+xx

// Formatting of a list-directed float item, shared with anything that must
// print numbers the same way.
std::string listDouble(double v);
std::string listFloat(float v);

}  // namespace tervin::io
