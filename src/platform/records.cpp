// Channel table and record formats of the record I/O layer, and the file
// facilities under it: non-blocking opens of regular files only, flushing to
// the disk, replacement by rename, file stamps and the lock file.
#include "platform/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tervin::io {
namespace {

// Units run from 1 to kMaxUnit, and the console unit is left out because file() and isOpen() treat
// it on their own. This test has to come before files_, replacing_ or writeErrno_ is indexed with
// a caller's number.
bool validUnit(int unit) { return unit > 0 && unit <= kMaxUnit && unit != kConsole; }

// Decides whether resolve() may put the base directory in front. On Windows a drive letter is
// enough, so "C:data" counts as absolute although it has no slash after the colon.
bool isAbsolute(std::string_view path) {
#if defined(_WIN32)
  if (path.size() >= 2 && path[1] == ':') return true;
  if (!path.empty() && path[0] == '\\') return true;
#endif
  return !path.empty() && path[0] == '/';
}

// A name with a NUL byte inside would open a different, shorter name.
bool usablePath(std::string_view path) {
  return !path.empty() && path.find('\0') == std::string_view::npos;
}

constexpr const char* kNotRegular = "not a regular file";

// Shifting the value instead of copying its memory fixes the byte order whatever the host uses:
// 300 (0x12C) is stored as 2C 01 00 00.
void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t getLE32(const unsigned char* p) {
  uint32_t v = 0;
  // The cast comes before the shift because a byte promotes to signed int, and 0x80 or more
  // shifted by 24 would not fit in one.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The form "path: reason" is relied on elsewhere: openFailure(), errorReason() and openReplace()
// find the path again by comparing the start of the text.
void setError(std::string* error, std::string_view path, std::string_view why) {
  if (error != nullptr) *error = std::string(path) + ": " + std::string(why);
}

// Temporary names beside a target are unique per process and call.
std::string besideName(const std::string& target, const char* suffix) {
  static std::atomic<unsigned> counter{0};  // shared by every channel table of the process
#if defined(_WIN32)
  const long pid = static_cast<long>(_getpid());
#else
  const long pid = static_cast<long>(::getpid());
#endif
  // The name stays in the target's directory, so the later rename does not cross file systems. For
  // "m.bin" in process 4211, the seventh call with ".tmp" gives "m.bin.4211.7.tmp".
  return target + "." + std::to_string(pid) + "." + std::to_string(++counter) + suffix;
}

#if defined(_WIN32)

std::string windowsError(DWORD err) {
  char buf[256];
  // Inserts are ignored because some system messages contain placeholders such as %1 and no
  // arguments are passed for them.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0,
                           buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
  return n > 0 ? std::string(buf, n) : "system error " + std::to_string(err);
}

// Sharing for deletion is what allows a rename or delete while handles are open; replacePath()
// needs it to move a busy target aside.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle as a stdio stream; the handle is closed on failure.
std::FILE* streamOf(HANDLE h, int flags, const char* mode) {
  // From here the descriptor owns the handle. If the stream cannot be made, closing the descriptor
  // closes the handle too, and a separate CloseHandle would close it twice. Binary mode keeps line
  // ends and record bytes untranslated.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) _close(fd);
  return f;
}

// Files are opened with every sharing mode, so that a compiling process may
// replace an image that a calculating one keeps open.
std::FILE* openFile(const std::string& p, OpenMode mode, std::string* error, bool createNew = false,
                    OpenFailure* cause = nullptr) {
  // Gives the reference below something to refer to when the caller does not ask for a cause, so
  // the code can set failure without testing for null.
  OpenFailure ignored;
  OpenFailure& failure = cause != nullptr ? *cause : ignored;
  const DWORD attrs = GetFileAttributesA(p.c_str());
  const bool seen = attrs != INVALID_FILE_ATTRIBUTES;
  if (seen && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    setError(error, p, "Is a directory");
    failure = OpenFailure::Directory;
    return nullptr;
  }
  // Output differs from Write only in accepting consoles and pipes. That is remembered here, and
  // the rest of the function then treats both as Write.
  const bool output = mode == OpenMode::Output;
  if (output) mode = OpenMode::Write;
  // The pessimistic default for the returns below; it becomes Missing or None where the code knows
  // better.
  failure = OpenFailure::Unreadable;
  const DWORD access = mode == OpenMode::Read ? GENERIC_READ
                       : mode == OpenMode::Write ? GENERIC_WRITE
                                                 : GENERIC_READ | GENERIC_WRITE;
  // Writing uses OPEN_ALWAYS, which leaves existing content alone, because the file is emptied
  // only after its type has been checked. CREATE_NEW fails if the name is already taken, which
  // openReplace() uses to detect a clash.
  const DWORD disposition = createNew ? CREATE_NEW : mode == OpenMode::Write ? OPEN_ALWAYS : OPEN_EXISTING;
  HANDLE h = CreateFileA(p.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setError(error, p, windowsError(GetLastError()));
    if (!seen) failure = OpenFailure::Missing;
    return nullptr;
  }
  const DWORD type = GetFileType(h);
  // A listing or trace may go to the console (CON, NUL) or a pipe.
  if (type != FILE_TYPE_DISK && !(output && (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE))) {
    CloseHandle(h);
    setError(error, p, kNotRegular);
    return nullptr;
  }
  // A freshly opened handle stands at offset 0, so setting the end of file there cuts the file to
  // nothing.
  if (mode == OpenMode::Write && type == FILE_TYPE_DISK && !SetEndOfFile(h)) {
    // The error is read before CloseHandle, which could overwrite the last error code.
    setError(error, p, windowsError(GetLastError()));
    CloseHandle(h);
    return nullptr;
  }
  const int flags = mode == OpenMode::Read ? _O_RDONLY : mode == OpenMode::Write ? _O_WRONLY : _O_RDWR;
  std::FILE* f = streamOf(h, flags, mode == OpenMode::Read ? "rb" : mode == OpenMode::Write ? "wb" : "r+b");
  if (f == nullptr) setError(error, p, "cannot open a stream");
  else failure = OpenFailure::None;
  return f;
}

// The flag is set only when the result is true, so callers give it a starting value. On this
// platform whatever is not a directory counts as regular.
bool pathExists(const std::string& p, bool& regular) {
  const DWORD attrs = GetFileAttributesA(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  regular = (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return true;
}

// Puts from in place of to. A target that another process keeps open (with
// sharing for deletion) cannot be replaced directly: it is renamed aside
// first and deleted, which takes effect when its last handle closes.
bool replacePath(const std::string& from, const std::string& to, std::string* error) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = GetLastError();
  bool regular = false;
  // Only a regular target is moved aside. A directory of that name stays where it is and the first
  // error is reported.
  if (pathExists(to, regular) && regular) {
    const std::string aside = besideName(to, ".old");
    if (MoveFileExA(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
      if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(aside.c_str());
        return true;
      }
      // The error is saved before the old file is moved back under its name, since that move may
      // change the last error code.
      err = GetLastError();
      MoveFileExA(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    }
  }
  setError(error, to, windowsError(err));
  return false;
}

void syncDirectoryOf(const std::string&) {}  // MOVEFILE_WRITE_THROUGH covers it

// Links are not followed on this platform: the replacement is written beside the given name and
// takes that name.
std::string followLinks(const std::string& path) { return path; }

#else

// Non-blocking open, then a check on the open file itself, so that nothing
// swapped in after a look at the name can block or be written.
std::FILE* openFile(const std::string& p, OpenMode mode, std::string* error, bool createNew = false,
                    OpenFailure* cause = nullptr) {
  OpenFailure ignored;
  OpenFailure& failure = cause != nullptr ? *cause : ignored;
  const bool output = mode == OpenMode::Output;
  const bool writing = mode == OpenMode::Write || output;
  // A listing or trace may be a character device or a FIFO: the open below
  // does not block on a FIFO for writing, it fails when there is no reader.
  auto usable = [output](mode_t m) { return S_ISREG(m) || (output && (S_ISCHR(m) || S_ISFIFO(m))); };
  struct stat st {};
  // With createNew the look at the name is skipped, since O_EXCL makes the open itself fail if the
  // name exists.
  const bool seen = !createNew && ::stat(p.c_str(), &st) == 0;
  // An unsuitable file is refused by name first, so that a device is not opened just to find out
  // what it is. The fstat after the open repeats the test on what was really opened.
  if (seen && !usable(st.st_mode)) {
    setError(error, p, S_ISDIR(st.st_mode) ? systemError(EISDIR) : kNotRegular);
    failure = S_ISDIR(st.st_mode) ? OpenFailure::Directory : OpenFailure::Unreadable;
    return nullptr;
  }
  failure = OpenFailure::Unreadable;
  // O_NONBLOCK keeps the open of a FIFO from waiting for the other end, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int flags = O_NONBLOCK | O_CLOEXEC;
  // O_TRUNC is left out on purpose: the content is cut by ftruncate below, after the type of the
  // open file is known. Update has no O_CREAT, so its file must exist already.
  flags |= mode == OpenMode::Read ? O_RDONLY : writing ? O_WRONLY | O_CREAT : O_RDWR;
  if (createNew) flags |= O_CREAT | O_EXCL;
  const int fd = ::open(p.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    setError(error, p, output && err == ENXIO ? "a FIFO without a reader" : systemError(err));
    // A name that cannot be looked at for want of permission is no missing file.
    if (!seen && (err == ENOENT || err == ENOTDIR)) failure = OpenFailure::Missing;
    return nullptr;
  }
  // The reason is passed as finished text, so errno has been turned into a message before close
  // can change it.
  auto refuse = [&](const std::string& why) -> std::FILE* {
    ::close(fd);
    setError(error, p, why);
    return nullptr;
  };
  if (::fstat(fd, &st) != 0) return refuse(systemError(errno));
  if (!usable(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) failure = OpenFailure::Directory;
    return refuse(S_ISDIR(st.st_mode) ? systemError(EISDIR) : kNotRegular);
  }
  // Once open, the stream works on a blocking descriptor: a regular file
  // never blocks, and a reader of a FIFO takes the listing at its own pace.
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(systemError(errno));
  // Only regular files can be cut to length 0. Devices and FIFOs are skipped, and a file just
  // created with O_EXCL is empty anyway.
  if (writing && !createNew && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return refuse(systemError(errno));
  // Unlike fopen, fdopen with "wb" does not truncate, which is why the step above is needed.
  std::FILE* f = ::fdopen(fd, mode == OpenMode::Read ? "rb" : writing ? "wb" : "r+b");
  if (f == nullptr) return refuse(systemError(errno));
  failure = OpenFailure::None;
  return f;
}

// stat follows symbolic links, so a dangling link counts as not existing. The same answer comes
// when the name cannot be looked at, for example for want of permission.
bool pathExists(const std::string& p, bool& regular) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  regular = S_ISREG(st.st_mode);
  return true;
}

// The file a path names through any symbolic links: a replacement is
// written beside it and renamed over it, so that the link stays and every
// reader of the link or of its target sees the new file. A dangling link
// names the file it would point to; a loop leaves the path as it is (the
// open that follows then fails).
std::string followLinks(const std::string& path) {
  std::string p = path;
  // The limit on hops ends a loop of links; after 40 the original path is returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    // A completely filled buffer may hold a cut-off target, so the original path is returned
    // rather than a wrong name.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return path;
    std::string to(buf, static_cast<size_t>(n));
    // A relative target counts from the directory of the link, not from the working directory:
    // "/data/cur" pointing to "v2/img" leads to "/data/v2/img".
    if (to[0] != '/') {
      const size_t slash = p.find_last_of('/');
      if (slash != std::string::npos) to = p.substr(0, slash + 1) + to;
    }
    p = std::move(to);
  }
  return path;
}

// rename swaps the file in one step, so a reader opening the name gets either the old file or the
// new one. It requires both names on one file system, which besideName() provides.
bool replacePath(const std::string& from, const std::string& to, std::string* error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  setError(error, to, systemError(errno));
  return false;
}

// Makes a rename durable: the directory entry reaches the disk too. Best
// effort: the rename itself is already atomic for every reader.
void syncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "out.bin" gives ".", "/out.bin" gives "/" and "/a/out.bin" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

#endif

}  // namespace

// Takes errno values. Codes from GetLastError are numbered differently and go through
// windowsError() instead.
std::string systemError(int err) { return std::generic_category().message(err); }

// The flush must come first, because the disk sync covers only what has left the stdio buffer.
// ferror catches an earlier failed write that a later successful flush would hide.
bool syncFile(std::FILE* f) {
  if (f == nullptr || std::fflush(f) != 0 || std::ferror(f) != 0) return false;
#if defined(_WIN32)
  return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != 0;
#else
  return ::fsync(::fileno(f)) == 0;
#endif
}


// Files are closed before the lock is released, so a process waiting for the lock does not start
// while streams are still being flushed. Replacements not yet committed are dropped by close().
Channels::~Channels() {
  closeAll();
  unlock();
}

bool Channels::fail(std::string_view path, int err) {
  setError(&error_, path, systemError(err));
  failure_ = OpenFailure::Missing;  // no usable name, or no such unit
  return false;
}

// One error text is kept for the whole table. The cause is returned only if that text starts with
// this path, because otherwise it belongs to another file; rfind from position 0 is a starts-with
// test.
OpenFailure Channels::openFailure(std::string_view path) const {
  const std::string prefix = resolve(path) + ": ";
  return error_.rfind(prefix, 0) == 0 ? failure_ : OpenFailure::None;
}

// For "/w/a.dat: Permission denied" and a path that resolves to "/w/a.dat" the result is
// "Permission denied". A text about another file is returned whole, with its path.
std::string Channels::errorReason(std::string_view path) const {
  const std::string prefix = resolve(path) + ": ";
  return error_.rfind(prefix, 0) == 0 ? error_.substr(prefix.size()) : error_;
}

// With base "/work", "in/a.dat" becomes "/work/in/a.dat". An empty path stays empty, so that
// usablePath() rejects it instead of it naming the base directory.
std::string Channels::resolve(std::string_view path) const {
  if (base_.empty() || path.empty() || isAbsolute(path)) return std::string(path);
  std::string p = base_;
  if (p.back() != '/') p += '/';
  p.append(path.data(), path.size());
  return p;
}

// The stream is not entered in the unit table: the caller owns it and must close it, and
// closeAll() does not reach it. Errors go to the caller's string and leave error_ as it was.
std::FILE* Channels::openRegular(std::string_view name, OpenMode mode, std::string* error) const {
  const std::string path = resolve(name);
  if (!usablePath(path)) {
    setError(error, path, "not a usable file name");
    return nullptr;
  }
  return openFile(path, mode, error);
}

// Fails only when something exists under the name and is not a regular file. A missing file
// passes, so this can be asked before a file is created.
bool Channels::regularOrMissing(std::string_view name, std::string* error) const {
  const std::string path = resolve(name);
  if (!usablePath(path)) return true;  // no file: the open that follows says so
  bool regular = true;
  if (!pathExists(path, regular) || regular) return true;
  setError(error, path, kNotRegular);
  return false;
}

// Stricter than regularOrMissing(): a missing file or an unusable name gives false here.
bool Channels::regularFile(std::string_view name) const {
  const std::string path = resolve(name);
  bool regular = false;
  return usablePath(path) && pathExists(path, regular) && regular;
}

bool Channels::fileStamp(std::string_view name, FileStamp& out) const {
#if defined(_WIN32)
  (void)name;
  (void)out;
  return false;  // no file identity without opening the file
#else
  // On a false return the stamp is left as the caller passed it.
  const std::string p = resolve(name);
  if (!usablePath(p)) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Device and inode show a replacement by rename even if size and times agree, since the old and
  // the new file exist side by side before the rename. The change time also moves when a program
  // sets the modification time back.
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // File times come from a coarse clock (a tick of up to 10 ms, seconds on
  // some file systems): a stamp younger than two seconds may not show the
  // next change of the same size within its tick.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  // A file changed 1.5 s ago is recent, one changed exactly 2 s ago is not. A modification time in
  // the future gives a negative difference and counts as recent.
  out.recent = nowNs - out.mtimeNs < int64_t{2000000000};
  return true;
#endif
}

// Bad arguments leave the unit as it was. Otherwise the unit is closed first, which discards a
// replacement still pending on it, and it stays closed if the new open fails.
bool Channels::open(int unit, std::string_view path, OpenMode mode) {
  if (!validUnit(unit) || !usablePath(path)) return fail(path, EINVAL);
  close(unit);
  files_[unit] = openFile(resolve(path), mode, &error_, false, &failure_);
  return files_[unit] != nullptr;
}

bool Channels::openRead(int unit, std::string_view path) { return open(unit, path, OpenMode::Read); }

// Uses Output, so a device or a FIFO is accepted. An existing regular file is emptied at once,
// unlike with openReplace(), where the old content stays until the commit.
bool Channels::openWrite(int unit, std::string_view path) { return open(unit, path, OpenMode::Output); }

// The file must exist and keeps its content, and the stream can both read and write.
bool Channels::openUpdate(int unit, std::string_view path) { return open(unit, path, OpenMode::Update); }

// Writes go to a temporary file beside the target, which readers keep seeing unchanged.
// commitReplace() puts the new file in place; close() without a commit deletes it.
bool Channels::openReplace(int unit, std::string_view path) {
  if (!validUnit(unit) || !usablePath(path)) return fail(path, EINVAL);
  close(unit);
  const std::string target = followLinks(resolve(path));
  bool regular = true;
  const bool exists = pathExists(target, regular);
  // Refused here because the rename at the end would put a plain file in the place of a device or
  // FIFO.
  if (exists && !regular) {
    setError(&error_, target, kNotRegular);
    return false;
  }
  std::string temp;
  std::FILE* f = nullptr;
  // A clash is possible when a file was left behind by an earlier process with the same number.
  // Each attempt takes the next counter value.
  for (int attempt = 0; attempt < 100 && f == nullptr; ++attempt) {
    temp = besideName(target, ".tmp");
    f = openFile(temp, OpenMode::Write, &error_, true);
    bool tempRegular = false;
    // If the create failed and the name does not exist, the cause is something else, such as a
    // directory that is not writable, and another name would not help.
    if (f == nullptr && !pathExists(temp, tempRegular)) break;  // not a name clash
  }
  if (f == nullptr) {
    // The error names the file the caller asked for, not the temporary one.
    const std::string prefix = temp + ": ";
    setError(&error_, target, error_.rfind(prefix, 0) == 0 ? error_.substr(prefix.size()) : error_);
    return false;
  }
#if !defined(_WIN32)
  // The replacement keeps the permissions of the file it replaces.
  struct stat st {};
  // The new file was created under the umask, so its mode may differ from the old one. The mask
  // 07777 keeps the permission and set-id bits and drops the file type. A failure here does not
  // stop the replacement.
  if (exists && ::stat(target.c_str(), &st) == 0) (void)::fchmod(::fileno(f), st.st_mode & 07777);
#endif
  files_[unit] = f;
  // A non-empty entry marks the unit as a pending replacement; syncReplace() and close() go by it.
  replacing_[unit] = {temp, target};
  return true;
}

// Keeps the first failure until the unit is closed, as later ones tend to be its consequences. The
// writers set errno to 0 before they write, so an old value is not recorded; if nothing set it,
// EIO stands in.
void Channels::noteWriteError(int unit) {
  if (validUnit(unit) && writeErrno_[unit] == 0) writeErrno_[unit] = errno != 0 ? errno : EIO;
}

int Channels::writeError(int unit) const { return validUnit(unit) ? writeErrno_[unit] : 0; }

// Brings the temporary file to the disk and leaves the unit open, so it can be called ahead of
// commitReplace(). A unit not opened with openReplace() fails with EBADF.
bool Channels::syncReplace(int unit) {
  if (!validUnit(unit) || files_[unit] == nullptr || replacing_[unit].target.empty()) return fail("", EBADF);
  errno = 0;
  if (syncFile(files_[unit])) return true;
  // The recorded write error comes first. If a record failed with ENOSPC earlier, the flush may
  // succeed now while the stream's error flag is still set and errno is 0; the disk-full reason
  // would otherwise turn into EIO.
  const int err = writeErrno_[unit] != 0 ? writeErrno_[unit] : errno != 0 ? errno : EIO;
  return fail(replacing_[unit].target, err);
}

// The order is data to disk, close, rename, directory to disk. Renaming before the sync could
// leave an empty or partial file under the target name after a crash. On each failure the
// temporary file is removed, and the unit is closed whatever the result.
bool Channels::commitReplace(int unit) {
  if (!syncReplace(unit)) {
    close(unit);
    return false;
  }
  // The entry is taken out of the table first, so a later close() of this unit cannot delete or
  // close anything that belongs to the finished replacement.
  Replacement r = std::move(replacing_[unit]);
  replacing_[unit] = {};
  std::FILE* f = files_[unit];
  files_[unit] = nullptr;
  writeErrno_[unit] = 0;
  errno = 0;
  // fclose can still report a delayed write error, and the stream is gone even then, so it must
  // not be closed again.
  if (std::fclose(f) != 0) {
    const int err = errno != 0 ? errno : EIO;
    std::remove(r.temp.c_str());
    return fail(r.target, err);
  }
  if (!replacePath(r.temp, r.target, &error_)) {
    std::remove(r.temp.c_str());
    return false;
  }
  syncDirectoryOf(r.target);
  return true;
}

// Also the way to abandon a replacement: its temporary file is deleted and the target stays as it
// was. The recorded write error is cleared, so failed() must be asked before this call.
void Channels::close(int unit) {
  if (!validUnit(unit)) return;
  writeErrno_[unit] = 0;
  if (files_[unit] == nullptr) return;
  std::fclose(files_[unit]);
  files_[unit] = nullptr;
  if (!replacing_[unit].temp.empty()) std::remove(replacing_[unit].temp.c_str());
  replacing_[unit] = {};
}

// A console stream set in console_ is neither closed nor flushed here. When the console is stdout,
// it is flushed.
void Channels::closeAll() {
  for (int u = 1; u <= kMaxUnit; ++u) close(u);
  if (console_ == nullptr) std::fflush(stdout);
}

// A table holds one lock at a time, so an earlier one is given up first, even if taking the new
// one then fails. The lock is tried every millisecond until kLockWaitSeconds have passed; the
// deadline is tested after a failed try, so there is at least one. A steady clock keeps changes of
// the system time out of the wait.
bool Channels::lock(std::string_view path) {
  unlock();
  if (!usablePath(path)) return fail(path, EINVAL);
  const std::string p = resolve(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
#if defined(_WIN32)
  bool regular = true;
  if (pathExists(p, regular) && !regular) {
    setError(&error_, p, kNotRegular);
    return false;
  }
  HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setError(&error_, p, windowsError(GetLastError()));
    return false;
  }
  for (;;) {
    OVERLAPPED ov{};
    // One byte at offset 0 stands for the whole lock, and unlock() must name the same range.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) break;
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(h);
      setError(&error_, p, windowsError(err));
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      CloseHandle(h);
      setError(&error_, p, "still locked by another process");
      return false;
    }
    Sleep(1);
  }
  lock_ = reinterpret_cast<intptr_t>(h);
#else
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  // flock also works on a descriptor opened for reading, so an existing lock file without write
  // permission, or on a read-only file system, can still be used.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(p, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(&error_, p, kNotRegular);
    return false;
  }
  // The non-blocking form is repeated because a blocking flock has no time limit. A signal (EINTR)
  // simply leads to another try. The system drops the lock when the process ends, so a lock file
  // left behind does not shut others out.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return fail(p, err);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      setError(&error_, p, "still locked by another process");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lock_ = fd;
#endif
  return true;
}

// Does nothing when no lock is held. The lock file itself stays: if it were deleted, one process
// could lock the old file while another locks a new one under the same name.
void Channels::unlock() {
  if (lock_ == -1) return;
#if defined(_WIN32)
  HANDLE h = reinterpret_cast<HANDLE>(lock_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
#else
  ::flock(static_cast<int>(lock_), LOCK_UN);
  ::close(static_cast<int>(lock_));
#endif
  lock_ = -1;
}

bool Channels::locked() const { return lock_ != -1; }

#if defined(_WIN32)

// Counts from system start, not from a date, so it serves for measuring intervals.
uint64_t coarseMillis() { return GetTickCount64(); }

// Needs the lock, because read, add and write are separate steps and two writers at once could
// lose a count. The file is changed in place, so that processes that have it mapped see the new
// number.
bool Channels::bumpGeneration(std::string_view path) {
  if (lock_ == -1 || !usablePath(path)) return false;
  const std::string p = resolve(path);
  HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint64_t n = 0;
  DWORD got = 0;
  OVERLAPPED from{};  // offset 0
  // A new or too short file counts as 0, so the first bump writes 1.
  if (!ReadFile(h, &n, sizeof n, &got, &from) || got != sizeof n) n = 0;
  ++n;
  DWORD put = 0;
  OVERLAPPED to{};
  const bool ok = WriteFile(h, &n, sizeof n, &put, &to) != 0 && put == sizeof n;
  CloseHandle(h);
  return ok;
}
namespace {
// Identity (volume and file index) and size of an open file.
bool identityOf(HANDLE h, uint64_t& volume, uint64_t& index, uint64_t& size) {
  BY_HANDLE_FILE_INFORMATION info{};
  // A directory has an identity too but cannot hold the counter, so it is refused.
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  volume = info.dwVolumeSerialNumber;
  index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}
}  // namespace

// The old mapping goes first, so after a failure the counter is unmapped and value() gives 0.
bool GenerationCounter::map(const std::string& path) {
  unmap();
  if (!usablePath(path)) return false;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that may not be written can still be watched, provided it exists.
  if (h == INVALID_HANDLE_VALUE)
    h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint64_t volume = 0, index = 0, size = 0;
  bool ok = identityOf(h, volume, index, size);
  // Room for the counter: a shorter file is extended with zeros (a file
  // with a view mapped cannot be cut below it on this platform).
  if (ok && size < sizeof(uint64_t)) {
    LARGE_INTEGER at{};
    at.QuadPart = sizeof(uint64_t);
    ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  }
  HANDLE mapping = ok ? CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, sizeof(uint64_t), nullptr) : nullptr;
  void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(uint64_t)) : nullptr;
  if (mapping != nullptr) CloseHandle(mapping);  // the view keeps the mapping
  CloseHandle(h);
  if (view == nullptr) return false;
  view_ = view;
  length_ = sizeof(uint64_t);
  word_ = static_cast<const volatile uint64_t*>(view);
  device_ = volume;
  inode_ = index;
  return true;
}

// May be called with nothing mapped. word_ is cleared together with the view so that value()
// cannot read released memory.
void GenerationCounter::unmap() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  view_ = nullptr;
  word_ = nullptr;
  length_ = 0;
}

// Asks whether the name still leads to the mapped file; one deleted and created anew has another
// index. Access 0 is enough to query attributes.
bool GenerationCounter::current(const std::string& path) const {
  if (word_ == nullptr) return false;
  HANDLE h = CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint64_t volume = 0, index = 0, size = 0;
  const bool same = identityOf(h, volume, index, size) && volume == device_ && index == inode_ &&
                    size >= sizeof(uint64_t);
  CloseHandle(h);
  return same;
}

#else

// A monotonic clock, unaffected by changes of the system time, so only differences between two
// results mean something. The coarse variant, where available, trades resolution for a cheaper
// call.
uint64_t coarseMillis() {
  struct timespec t {};
#if defined(CLOCK_MONOTONIC_COARSE)
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
#else
  ::clock_gettime(CLOCK_MONOTONIC, &t);
#endif
  // 12 s and 345678901 ns give 12345.
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The caller must hold the lock, since the read and the write are two steps. O_TRUNC is absent
// from the open because the old count is needed and because a mapped reader would fault on an
// emptied file.
bool Channels::bumpGeneration(std::string_view path) {
  if (lock_ == -1 || !usablePath(path)) return false;
  const std::string p = resolve(path);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  uint64_t n = 0;
  if (ok && ::pread(fd, &n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) n = 0;  // a new file starts at 0
  ++n;
  // Writing at offset 0 of the same file keeps its inode, so existing mappings show the new count.
  ok = ok && ::pwrite(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n);
  ::close(fd);
  return ok;
}

bool GenerationCounter::map(const std::string& path) {
  unmap();
  if (!usablePath(path)) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  // Without write permission the file can still be mapped for reading, but a file that is too
  // short cannot be extended this way and the call then fails.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Room for the counter: a file shorter than 8 bytes is extended with
  // zeros (the writer never makes it shorter); mapping beyond its end
  // would fault.
  if (ok && st.st_size < static_cast<off_t>(sizeof(uint64_t)))
    ok = ::ftruncate(fd, sizeof(uint64_t)) == 0 && ::fstat(fd, &st) == 0 &&
         st.st_size >= static_cast<off_t>(sizeof(uint64_t));
  // MAP_SHARED makes later writes by other processes visible here. The mapping outlives the
  // descriptor, which is closed right after.
  void* view = ok ? ::mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (view == MAP_FAILED) return false;
  view_ = view;
  length_ = sizeof(uint64_t);
  word_ = static_cast<const volatile uint64_t*>(view);
  // The identity comes from the open descriptor, so it describes the mapped file even if the name
  // has been given to another one meanwhile.
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return true;
}

void GenerationCounter::unmap() {
  if (view_ != nullptr) ::munmap(view_, length_);
  view_ = nullptr;
  word_ = nullptr;
  length_ = 0;
}

// False means the mapping must be renewed: the name is gone, leads to another file, or the file is
// now shorter than 8 bytes, where reading the mapping could fault.
bool GenerationCounter::current(const std::string& path) const {
  if (word_ == nullptr) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_ &&
         st.st_size >= static_cast<off_t>(sizeof(uint64_t));
}

#endif

// A plain memory read, without a system call. volatile makes each call load the word anew, as
// another process changes it. 0 can mean a fresh counter or no mapping.
uint64_t GenerationCounter::value() const { return word_ != nullptr ? *word_ : 0; }

// Keeps the mapping as long as the name leads to the same file. If mapping fails, the counter
// stays unmapped and the next call tries again.
void Channels::watchGeneration(GenerationCounter& counter, std::string_view path) const {
  const std::string p = resolve(path);
  if (!counter.current(p)) counter.map(p);
}

bool Channels::isOpen(int unit) const {
  if (unit == kConsole) return true;
  return validUnit(unit) && files_[unit] != nullptr;
}

// The table still owns the stream, so callers must not close it. Units that are not open give
// null, which the read and write methods take as failure or end.
std::FILE* Channels::file(int unit) const {
  if (unit == kConsole) return console_ ? console_ : stdout;
  return validUnit(unit) ? files_[unit] : nullptr;
}

// std::rewind also clears the stream's end and error flags, while an error kept by
// noteWriteError() remains.
void Channels::rewind(int unit) {
  if (std::FILE* f = file(unit); f != nullptr && unit != kConsole) std::rewind(f);
}

void Channels::flush(int unit) {
  if (std::FILE* f = file(unit)) std::fflush(f);
}

// Flushes first, because bytes still in the buffer may fail only now. An error recorded by an
// earlier write is preferred as the reason, as in syncReplace(). A unit that is not open has not
// failed.
bool Channels::failed(int unit, std::string* why) {
  std::FILE* f = file(unit);
  if (f == nullptr) return false;
  errno = 0;
  const bool bad = std::fflush(f) != 0 || std::ferror(f) != 0;
  const int err = writeError(unit) != 0 ? writeError(unit) : errno != 0 ? errno : EIO;
  if (bad && why != nullptr) *why = systemError(err);
  return bad;
}

// The result is a card of 80 columns padded with blanks, without a terminating zero. "AB\\r\\n"
// gives AB and 78 blanks. Longer lines are cut, but the rest is still read, so the next call
// starts at the next line.
bool Channels::readLine(int unit, char (&line)[80]) {
  std::memset(line, ' ', sizeof line);
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return false;
  int c = std::getc(f);
  // Only an end before the first byte is the end of the file; a last line without a newline still
  // counts as a line.
  if (c == EOF) return false;
  int n = 0;
  bool pendingCR = false;
  while (c != EOF && c != '\n') {
    // A carriage return is held back until the next character is known. Before a newline or the
    // end of the file it is dropped, anywhere else it is data: "A\\rB" keeps all three characters.
    if (pendingCR && n < 80) line[n++] = '\r';
    pendingCR = false;
    if (c == '\r') {
      pendingCR = true;
    } else if (n < 80) {
      line[n++] = static_cast<char>(c);
    }
    c = std::getc(f);
  }
  return true;
}

// Works for the console too, unlike the unformatted calls. A failed write may leave part of the
// record in the file.
bool Channels::writeRecord(int unit, std::string_view text) {
  std::FILE* f = file(unit);
  if (f == nullptr) return false;
  errno = 0;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fputc('\n', f) != EOF;
  if (!ok) noteWriteError(unit);
  return ok;
}

// The length stands before and after the data, as 4 bytes each, low byte first. A record of 3
// bytes takes 11 bytes in the file, an empty one 8.
bool Channels::writeUnformatted(int unit, const void* data, uint32_t length) {
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return false;
  unsigned char mark[4];
  putLE32(mark, length);
  errno = 0;
  bool ok = std::fwrite(mark, 1, 4, f) == 4;
  // With length 0 the data pointer is not used and may be null.
  if (length > 0) ok = ok && std::fwrite(data, 1, length, f) == length;
  ok = ok && std::fwrite(mark, 1, 4, f) == 4;
  if (!ok) noteWriteError(unit);
  return ok;
}

// End is meant for a file that stops between records; a record that stops or disagrees in the
// middle is Bad. After Bad the stream stands somewhere inside the record, the buffer may be partly
// overwritten, and *length is unchanged.
ReadStatus Channels::readUnformatted(int unit, void* buf, uint32_t capacity, uint32_t* length) {
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return ReadStatus::End;
  unsigned char mark[4];
  size_t got = std::fread(mark, 1, 4, f);
  if (got == 0) return ReadStatus::End;
  if (got != 4) return ReadStatus::Bad;
  uint32_t len = getLE32(mark);
  // Tested before the data is read, so that a long record cannot overrun the caller's buffer.
  if (len > capacity) return ReadStatus::Bad;
  if (len > 0 && std::fread(buf, 1, len, f) != len) return ReadStatus::Bad;
  if (std::fread(mark, 1, 4, f) != 4 || getLE32(mark) != len) return ReadStatus::Bad;
  if (length) *length = len;
  return ReadStatus::Ok;
}

bool Channels::readRest(int unit, std::vector<unsigned char>& out, size_t limit) {
  out.clear();
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return false;
  unsigned char chunk[65536];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    // out never exceeds limit, so the subtraction cannot wrap. With a limit of 100000 the first
    // chunk of 65536 fits and the second may bring at most 34464 bytes; exactly the limit is
    // allowed.
    if (got > limit - out.size()) return false;
    out.insert(out.end(), chunk, chunk + got);
    // A short chunk means the end or a read error, and ferror tells which. A size that is a
    // multiple of 65536 takes one more read, which returns 0 bytes.
    if (got < sizeof chunk) return std::ferror(f) == 0;
  }
}

// Reads the format of writeUnformatted() from memory. After Bad the position has not moved, so the
// next call meets the same record again.
ReadStatus RecordBytes::next(void* buf, uint32_t capacity, uint32_t* length) {
  const size_t left = bytes_.size() - at_;
  if (left == 0) return ReadStatus::End;
  if (left < 8) return ReadStatus::Bad;
  const unsigned char* p = bytes_.data() + at_;
  const uint32_t len = getLE32(p);
  // The length is compared with what is left before the closing mark is read, so that the mark
  // lies inside the bytes. With 11 bytes left and length 3, it occupies bytes 7 to 10. The test
  // for 8 bytes above keeps left - 8 from wrapping.
  if (len > capacity || len > left - 8 || getLE32(p + 4 + len) != len) return ReadStatus::Bad;
  if (len > 0) std::memcpy(buf, p + 4, len);
  at_ += 8 + static_cast<size_t>(len);
  if (length) *length = len;
  return ReadStatus::Ok;
}

// ---- list-directed records -------------------------------------------------

ListRecord& ListRecord::operator<<(std::string_view s) {
  // Two texts in a row are joined directly, while a blank separates a text from a number before
  // it. "N=", 5, "a", "b" give "N= 5 ab".
  if (!empty_ && !lastWasText_) text_ += ' ';
  text_.append(s.data(), s.size());
  lastWasText_ = true;
  empty_ = false;
  return *this;
}

void ListRecord::number(const char* digits) {
  // A number gets a blank before it unless it starts the record, so two numbers do not run
  // together.
  if (!empty_) text_ += ' ';
  text_ += digits;
  lastWasText_ = false;
  empty_ = false;
}

ListRecord& ListRecord::operator<<(int v) { return *this << static_cast<long long>(v); }
ListRecord& ListRecord::operator<<(long v) { return *this << static_cast<long long>(v); }
ListRecord& ListRecord::operator<<(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", v);
  number(buf);
  return *this;
}
ListRecord& ListRecord::operator<<(double v) {
  number(listDouble(v).c_str());
  return *this;
}
ListRecord& ListRecord::operator<<(float v) {
  number(listFloat(v).c_str());
  return *this;
}

// Fifteen significant digits, without trailing zeros: 3.0 gives "3" and 1e20 gives "1E+20". Some
// doubles need 17 digits, so reading the text back may give a slightly different value.
std::string listDouble(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  return buf;
}

// Eight digits suit the precision of a float: 0.1f prints as "0.1", where nine would show
// 0.100000001.
std::string listFloat(float v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8G", static_cast<double>(v));
  return buf;
}

// ---- formatted records -----------------------------------------------------

namespace {
// The result has exactly the given width, which keeps the columns in place. A value that does not
// fit becomes stars, so "1234" in width 3 gives "***" and not a wrong number.
std::string rightAlign(int width, const char* s) {
  size_t len = std::strlen(s);
  if (width <= 0) return {};
  if (len > static_cast<size_t>(width)) return std::string(static_cast<size_t>(width), '*');
  return std::string(static_cast<size_t>(width) - len, ' ') + s;
}
}  // namespace

std::string fmtI(int width, long long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", value);
  return rightAlign(width, buf);
}

std::string fmtX(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string(); }

// Text is left-aligned and cut, not starred: in width 4 "ABCDEF" gives "ABCD", and "AB" is
// followed by two blanks.
std::string fmtA(int width, std::string_view s) {
  if (width <= 0) return {};
  std::string out(s.substr(0, static_cast<size_t>(width)));
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

std::string fmtF(int width, int decimals, double value) {
  if (!std::isfinite(value)) return rightAlign(width, std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"));
  char buf[512];
  // The largest double has 309 digits before the point, which the buffer holds. 123.456 with two
  // decimals is "123.46"; in width 4 it becomes stars.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return rightAlign(width, buf);
}

std::string fmtE(int width, int decimals, double value) {
  if (!std::isfinite(value)) return rightAlign(width, std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"));
  // 0.ddddE+xx: the mantissa in [0.1, 1) with `decimals` digits.
  if (decimals < 1) decimals = 1;
  char buf[64];
  // Zero needs its own case: the exponent is raised by one below, which would turn it into E+01.
  if (value == 0.0) {
    std::snprintf(buf, sizeof buf, "0.%sE+00", std::string(static_cast<size_t>(decimals), '0').c_str());
    return rightAlign(width, buf);
  }
  // One digit fewer after the point, because the digit before it moves behind the point too.
  // 1234.56 with 4 decimals gives "1.235E+03" here and "0.1235E+04" at the end. A carry is settled
  // as well: 9.9996 is already "1.000E+01" here.
  std::snprintf(buf, sizeof buf, "%.*E", decimals - 1, value);  // d.dddE+x, correctly rounded
  const char* epos = std::strchr(buf, 'E');
  const int e = epos != nullptr ? std::atoi(epos + 1) : 0;
  const bool neg = buf[0] == '-';
  std::string digits;
  // Drops sign and point and keeps the digits of the mantissa; the sign is added again below.
  for (const char* p = buf; p != epos && *p; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  char out[96];
  // Moving the point one place left raises the exponent by one: 0.05 is 5E-02 and gets E-01, 0.5
  // gets E+00. Sign and amount are printed separately, with at least two digits and three from 100
  // on.
  std::snprintf(out, sizeof out, "%s0.%sE%c%02d", neg ? "-" : "", digits.c_str(), e + 1 < 0 ? '-' : '+',
                std::abs(e + 1));
  return rightAlign(width, out);
}

}  // namespace tervin::io
