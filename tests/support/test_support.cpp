// Shared helpers of the test programs.
#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tervin::test {

// Builds the inputs the tests need and reads the results back, partly through files and partly by
// filling a State directly. The file helpers work on whole files in binary mode, so bytes pass
// through unchanged, and the listing and flag helpers are built on them. TempDir supplies the
// directory for such files and ties its removal to a scope.
std::unique_ptr<State> freshState() { return std::make_unique<State>(); }

TempDir::TempDir(bool enter) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tervin-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy of
  // the template.
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  if (enter) {
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
    entered_ = true;
  }
}

TempDir::~TempDir() {
  // The error code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // The working directory is left before it is deleted; the later removal uses the absolute path_.
  if (entered_) std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  writeFile(p.string(), content);
}

// A file that cannot be opened reads as an empty string, which is how flagValue reaches -999 for a
// missing file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void copyFixture(const std::string& name, const std::string& dir) {
  std::filesystem::copy(std::string(TERVIN_SOURCE_DIR) + "/tests/fixtures/" + name, dir,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

std::string card(const std::string& text) {
  std::string line = text;
  // Text longer than 80 characters is cut, not only padded.
  line.resize(80, ' ');
  return line;
}

void setSlot(State& s, int slot, const std::string& path, int ordinal) {
  s.bfname[slot].fill(' ');
  // Characters past the 80th are dropped; the fill before blanks out what remains of a longer
  // earlier path.
  for (size_t i = 0; i < path.size() && i < 80; ++i) s.bfname[slot][i] = path[i];
  s.slotFlag[slot] = static_cast<int16_t>(ordinal);
}

bool openListing(State& s, const std::string& path) {
  if (!s.channels.openWrite(kUnitListing, path)) return false;
  s.listingUnit = kUnitListing;
  return true;
}

std::vector<std::string> listingLines(State& s, const std::string& path) {
  s.channels.flush(kUnitListing);
  return readLines(path);
}

void setNumberedMessages(State& s) {
  for (int n = 1; n <= kMessages; ++n) {
    char text[16];
    std::snprintf(text, sizeof text, "ERROR%3d", n);
    auto& t = s.messages.text[static_cast<size_t>(n)];
    t.fill(' ');
    for (int k = 0; text[k] != '\0'; ++k) t[static_cast<size_t>(k)] = text[k];
    // The length counts trailing blanks: message 7 is "ERROR  7", 8 characters, plus 12 blanks.
    s.messages.length[static_cast<size_t>(n)] = 20;
  }
  s.messages.count = kMessages;
}

int32_t flagValue(const std::string& path) {
  const std::string b = readFile(path);
  // 4 bytes of length, 4 of value and 4 of length again make 12.
  if (b.size() != 12) return -999;
  int32_t v;
  std::memcpy(&v, &b[4], 4);
  return v;
}

void setFlag(const std::string& path, int32_t v) {
  std::string b(12, '\0');
  // Both length words hold 4 in little-endian order, their other bytes staying zero.
  b[0] = b[8] = 4;
  std::memcpy(&b[4], &v, 4);
  writeFile(path, b);
}

}  // namespace tervin::test
