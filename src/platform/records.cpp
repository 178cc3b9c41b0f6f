// Channel table and record formats of the record I/O layer.
#include "platform/records.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tervin::io {
namespace {

bool validUnit(int unit) { return unit > 0 && unit <= kMaxUnit && unit != kConsole; }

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

// A path names something we may read as a file: not a directory or device.
bool isReadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t getLE32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

Channels::~Channels() { closeAll(); }

std::string Channels::resolve(std::string_view path) const {
  if (base_.empty() || path.empty() || isAbsolute(path)) return std::string(path);
  std::string p = base_;
  if (p.back() != '/') p += '/';
  p.append(path.data(), path.size());
  return p;
}

bool Channels::openRead(int unit, std::string_view path) {
  if (!validUnit(unit) || !usablePath(path)) return false;
  close(unit);
  std::string p = resolve(path);
  if (!isReadableFile(p)) return false;
  files_[unit] = std::fopen(p.c_str(), "rb");
  return files_[unit] != nullptr;
}

bool Channels::openWrite(int unit, std::string_view path) {
  if (!validUnit(unit) || !usablePath(path)) return false;
  close(unit);
  std::string p = resolve(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  files_[unit] = std::fopen(p.c_str(), "wb");
  return files_[unit] != nullptr;
}

bool Channels::openUpdate(int unit, std::string_view path) {
  if (!validUnit(unit) || !usablePath(path)) return false;
  close(unit);
  std::string p = resolve(path);
  if (!isReadableFile(p)) return false;
  files_[unit] = std::fopen(p.c_str(), "r+b");
  return files_[unit] != nullptr;
}

void Channels::close(int unit) {
  if (!validUnit(unit) || files_[unit] == nullptr) return;
  std::fclose(files_[unit]);
  files_[unit] = nullptr;
}

void Channels::closeAll() {
  for (int u = 1; u <= kMaxUnit; ++u) close(u);
  if (console_ == nullptr) std::fflush(stdout);
}

bool Channels::isOpen(int unit) const {
  if (unit == kConsole) return true;
  return validUnit(unit) && files_[unit] != nullptr;
}

std::FILE* Channels::file(int unit) const {
  if (unit == kConsole) return console_ ? console_ : stdout;
  return validUnit(unit) ? files_[unit] : nullptr;
}

void Channels::rewind(int unit) {
  if (std::FILE* f = file(unit); f != nullptr && unit != kConsole) std::rewind(f);
}

void Channels::flush(int unit) {
  if (std::FILE* f = file(unit)) std::fflush(f);
}

bool Channels::readLine(int unit, char (&line)[80]) {
  std::memset(line, ' ', sizeof line);
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return false;
  int c = std::getc(f);
  if (c == EOF) return false;
  int n = 0;
  bool pendingCR = false;
  while (c != EOF && c != '\n') {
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

void Channels::writeRecord(int unit, std::string_view text) {
  std::FILE* f = file(unit);
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}

bool Channels::writeUnformatted(int unit, const void* data, uint32_t length) {
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return false;
  unsigned char mark[4];
  putLE32(mark, length);
  bool ok = std::fwrite(mark, 1, 4, f) == 4;
  if (length > 0) ok = ok && std::fwrite(data, 1, length, f) == length;
  ok = ok && std::fwrite(mark, 1, 4, f) == 4;
  return ok;
}

ReadStatus Channels::readUnformatted(int unit, void* buf, uint32_t capacity, uint32_t* length) {
  std::FILE* f = unit == kConsole ? nullptr : file(unit);
  if (f == nullptr) return ReadStatus::End;
  unsigned char mark[4];
  size_t got = std::fread(mark, 1, 4, f);
  if (got == 0) return ReadStatus::End;
  if (got != 4) return ReadStatus::Bad;
  uint32_t len = getLE32(mark);
  if (len > capacity) return ReadStatus::Bad;
  if (len > 0 && std::fread(buf, 1, len, f) != len) return ReadStatus::Bad;
  if (std::fread(mark, 1, 4, f) != 4 || getLE32(mark) != len) return ReadStatus::Bad;
  if (length) *length = len;
  return ReadStatus::Ok;
}

// ---- list-directed records -------------------------------------------------

ListRecord& ListRecord::operator<<(std::string_view s) {
  if (!empty_ && !lastWasText_) text_ += ' ';
  text_.append(s.data(), s.size());
  lastWasText_ = true;
  empty_ = false;
  return *this;
}

void ListRecord::number(const char* digits) {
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

std::string listDouble(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  return buf;
}

std::string listFloat(float v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8G", static_cast<double>(v));
  return buf;
}

// ---- formatted records -----------------------------------------------------

namespace {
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

std::string fmtA(int width, std::string_view s) {
  if (width <= 0) return {};
  std::string out(s.substr(0, static_cast<size_t>(width)));
  out.resize(static_cast<size_t>(width), ' ');
  return out;
}

std::string fmtF(int width, int decimals, double value) {
  if (!std::isfinite(value)) return rightAlign(width, std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"));
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return rightAlign(width, buf);
}

std::string fmtE(int width, int decimals, double value) {
  if (!std::isfinite(value)) return rightAlign(width, std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"));
  // 0.ddddE+xx: the mantissa in [0.1, 1) with `decimals` digits.
  if (decimals < 1) decimals = 1;
  char buf[64];
  if (value == 0.0) {
    std::snprintf(buf, sizeof buf, "0.%sE+00", std::string(static_cast<size_t>(decimals), '0').c_str());
    return rightAlign(width, buf);
  }
  std::snprintf(buf, sizeof buf, "%.*E", decimals - 1, value);  // d.dddE+x, correctly rounded
  const char* epos = std::strchr(buf, 'E');
  const int e = epos != nullptr ? std::atoi(epos + 1) : 0;
  const bool neg = buf[0] == '-';
  std::string digits;
  for (const char* p = buf; p != epos && *p; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  char out[96];
  std::snprintf(out, sizeof out, "%s0.%sE%c%02d", neg ? "-" : "", digits.c_str(), e + 1 < 0 ? '-' : '+',
                std::abs(e + 1));
  return rightAlign(width, out);
}

}  // namespace tervin::io
