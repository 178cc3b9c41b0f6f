// Record I/O by channel number: 80-column text records in, list-directed and
// formatted text records out, and sequential unformatted records framed by a
// 4-byte little-endian length before and after each record. Channel 0 means
// closed; channel 6 is the console (standard output) and is always open.
//
// Every file is opened without blocking: anything that is not a regular file
// (a directory, a FIFO, a device) is refused, except that a listing or trace
// may go to a character device or a FIFO that has a reader. A file that must never be seen
// half written is written as a replacement: a temporary file beside it,
// flushed to the disk and renamed over it only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::io {

inline constexpr int kMaxUnit = 100;
inline constexpr int kConsole = 6;

// Outcome of reading one unformatted record.
enum class ReadStatus { Ok, End, Bad };

// Output is Write for a listing or trace: a character device (the console,
// /dev/null) or a FIFO that has a reader is written as it is; a FIFO
// without a reader, a directory or a block device is refused.
enum class OpenMode { Read, Write, Update, Output };

// Flushes a stream's buffer and the file's data to the disk; false when any
// write of the stream failed.
bool syncFile(std::FILE* f);

// The text of a system error number (errno).
std::string systemError(int err);

// What identifies the content of a file without reading it: its identity
// (device, inode), size, and its modification and status change times in
// nanoseconds. The change time moves with every write and cannot be set
// back, so a file rewritten in place at the same size with its modification
// time restored still gets a new stamp.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  // The file was modified so recently that a later change within the same
  // timestamp tick could leave every field equal: not to be trusted.
  bool recent = true;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs;
  }
};

// A monotonic clock in milliseconds, read without a system call where the
// platform allows (a coarse clock: its tick may be a few milliseconds).
uint64_t coarseMillis();

// The generation counter of a handover: the 8 bytes of a file of its own
// beside a reload flag, raised by every writer that hands an image over
// (Channels::bumpGeneration, under the writers' lock) and read by calculating
// processes through a shared mapping, so that "nothing new" costs a load,
// not a system call. It is not the lock file, which peers open as they
// please: nothing but this library has a reason to touch the counter's file,
// and the library never makes it shorter (a file cut short under a mapping
// would fault on Linux). A counter that cannot be mapped (no file can be
// made, no room) reads as no counter at all.
class GenerationCounter {
 public:
  GenerationCounter() = default;
  ~GenerationCounter() { unmap(); }
  GenerationCounter(const GenerationCounter&) = delete;
  GenerationCounter& operator=(const GenerationCounter&) = delete;

  void unmap();
  bool mapped() const { return word_ != nullptr; }
  // The counter; 0 when none is mapped.
  uint64_t value() const;

 private:
  // Mapped by the channels (Channels::watchGeneration), which resolve the
  // path as every open does.
  friend class Channels;
  // Maps the counter of the file at path (the path as opened), making
  // the file and its 8 bytes when they are missing and the directory lets
  // us; false when it cannot be had.
  bool map(const std::string& path);
  // Whether the mapping is still that of the file at path with its 8 bytes
  // (a file replaced or cut short is mapped again, or given up).
  bool current(const std::string& path) const;

  const volatile uint64_t* word_ = nullptr;
  void* view_ = nullptr;
  size_t length_ = 0;
  uint64_t device_ = 0, inode_ = 0;
};

// Why an open failed: the name names nothing (that can be looked at), a
// directory, or something that cannot be read as a file (not a regular file,
// no permission, any other failure).
enum class OpenFailure : uint8_t { None, Missing, Directory, Unreadable };

class Channels {
 public:
  Channels() = default;
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Opens an existing file for reading. False (and the unit stays closed) when
  // the file cannot be opened or is not a regular file.
  bool openRead(int unit, std::string_view path);
  // Creates or truncates a file for writing, or opens a character device or
  // a FIFO with a reader (OpenMode::Output).
  bool openWrite(int unit, std::string_view path);
  // Opens an existing file for reading and writing, positioned at its start.
  bool openUpdate(int unit, std::string_view path);
  // Opens a new temporary file beside path for writing; commitReplace puts
  // it in place of path. Refused when path exists and is not a regular file.
  // A symbolic link is followed: the file it points to is replaced, beside
  // itself, and the link stays.
  bool openReplace(int unit, std::string_view path);
  // Flushes a replacement's data to the disk; false when any write failed.
  bool syncReplace(int unit);
  // Syncs, closes and renames a replacement over its path; on failure the
  // temporary file is removed and path is left as it was.
  bool commitReplace(int unit);
  // Closes a unit; a replacement not committed is abandoned (its temporary
  // file removed).
  void close(int unit);
  void closeAll();
  bool isOpen(int unit) const;
  void rewind(int unit);
  void flush(int unit);
  // Flushes the unit; true when any write to it has failed since it was
  // opened, with the system error in *why when given.
  bool failed(int unit, std::string* why = nullptr);

  // Reads the next text record into an 80-column line: longer lines are cut,
  // shorter ones blank padded, a CR before the LF is dropped. False at end of
  // file (or on a closed unit).
  bool readLine(int unit, char (&line)[80]);

  // Writes one text record (the text and a line end). Unit 6 is the console.
  // False when the unit is closed or the write failed.
  bool writeRecord(int unit, std::string_view text);

  // Unformatted sequential records.
  bool writeUnformatted(int unit, const void* data, uint32_t length);
  // Reads a whole record into buf. Ok with *length set; End at a clean end of
  // file before the record; Bad for a cut or inconsistent record or one longer
  // than capacity (the file position is then undefined).
  ReadStatus readUnformatted(int unit, void* buf, uint32_t capacity, uint32_t* length);
  // Reads the rest of the unit's file into out. False when a read fails or
  // the rest is longer than limit bytes (out is then undefined).
  bool readRest(int unit, std::vector<unsigned char>& out, size_t limit);

  std::FILE* file(int unit) const;
  // Redirects the console channel; nullptr restores stdout.
  void setConsole(std::FILE* f) { console_ = f; }

  // Takes the exclusive lock of the lock file at path (created when
  // missing), waiting while another process or channel table holds it, at
  // most kLockWaitSeconds. One lock at a time; false when it cannot be had.
  bool lock(std::string_view path);
  void unlock();
  bool locked() const;
  // Adds 1 to the generation counter in the file at path (see
  // GenerationCounter), made when missing; only while the lock is held.
  // False when no lock is held or the file cannot be written (readers then
  // see the change at their next look at the flag).
  bool bumpGeneration(std::string_view path);
  // Keeps counter mapped to the generation counter in the file at path:
  // mapped again when the file there is no longer the one mapped (replaced,
  // cut short) or none was.
  void watchGeneration(GenerationCounter& counter, std::string_view path) const;

  // "path: system error" of the last open, replacement or lock that failed.
  const std::string& error() const { return error_; }
  // The system error alone, when the last failure named path (as given to
  // the open: it is resolved the same way); else the whole error.
  std::string errorReason(std::string_view path) const;
  // Why the last failed open failed, when it named path (resolved as the
  // open resolves it); None when the last failure named another path.
  OpenFailure openFailure(std::string_view path) const;
  // Records a failure found by a caller, in the same form.
  void noteError(std::string_view path, std::string_view why) {
    error_ = std::string(path) + ": " + std::string(why);
  }

  static constexpr int kLockWaitSeconds = 30;

  // Directory against which relative paths are opened; empty (the default)
  // means the process's current directory. Absolute paths are used as given.
  void setBaseDirectory(std::string dir) {
    base_ = std::move(dir);
    ++baseChanges_;
  }
  // Counts the changes of the base directory, for what was resolved against it.
  uint32_t baseChanges() const { return baseChanges_; }
  const std::string& baseDirectory() const { return base_; }
  // The path as it is opened: relative paths prefixed with the base directory.
  std::string resolve(std::string_view path) const;

  // ---- Files outside the numbered channels, by the path as the plant names
  // it (resolved here, as the opens resolve it) ----
  // Opens a regular file without blocking on a FIFO or device: Read and Update
  // an existing file, Write creates or truncates one. nullptr on failure, with
  // "path: system error" (the resolved path) in *error when error is given.
  std::FILE* openRegular(std::string_view path, OpenMode mode, std::string* error = nullptr) const;
  // True when path names a regular file or nothing; otherwise false, with
  // "path: not a regular file" in *error.
  bool regularOrMissing(std::string_view path, std::string* error = nullptr) const;
  // True when path names a regular file.
  bool regularFile(std::string_view path) const;
  // The stamp of the file at path; false when it does not exist or the
  // platform gives no identity with nanosecond times (then nothing may be
  // cached).
  bool fileStamp(std::string_view path, FileStamp& out) const;

 private:
  bool fail(std::string_view path, int err);
  // The open of openRead, openWrite and openUpdate.
  bool open(int unit, std::string_view path, OpenMode mode);
  struct Replacement {
    std::string temp, target;  // empty: the unit holds no replacement
  };
  // Notes errno of the first failed write of a unit: a buffered stream's
  // later flush no longer knows it, and the reason (ENOSPC, EFBIG) is what a
  // failure must name.
  void noteWriteError(int unit);
  int writeError(int unit) const;
  std::FILE* files_[kMaxUnit + 1] = {};
  int writeErrno_[kMaxUnit + 1] = {};
  Replacement replacing_[kMaxUnit + 1];
  std::FILE* console_ = nullptr;
  intptr_t lock_ = -1;  // descriptor (or handle) of the lock file; -1 none
  std::string error_;
  OpenFailure failure_ = OpenFailure::None;

  std::string base_;
  uint32_t baseChanges_ = 0;
};

// Unformatted records of a file read whole into memory, in the framing of
// Channels::readUnformatted: the same bytes always give the same records.
class RecordBytes {
 public:
  explicit RecordBytes(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  // As Channels::readUnformatted.
  ReadStatus next(void* buf, uint32_t capacity, uint32_t* length);
  void rewind() { at_ = 0; }

 private:
  const std::vector<unsigned char>& bytes_;
  size_t at_ = 0;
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
