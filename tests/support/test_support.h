// Shared helpers of the test programs: fresh state objects, temporary plant
// directories, file contents, the listing file, the reload flag file and the
// default message table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state/state.h"

namespace tervin::test {

// A fresh state object on the heap (it is too large for a test's stack).
std::unique_ptr<State> freshState();

// A temporary directory that is removed with everything in it at the end of
// the scope. With enter = true the working directory is changed to it for the
// lifetime of the object and restored afterwards.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (creating sub-directories).
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
  std::string previous_;
  bool entered_ = false;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> readLines(const std::string& path);
bool fileExists(const std::string& path);

// Copies the fixture plant tests/fixtures/<name> into the directory dir.
void copyFixture(const std::string& name, const std::string& dir);

// The text padded with blanks to an 80-column card.
std::string card(const std::string& text);

// Fills slot n of the source list directly (as the source list reader would).
void setSlot(State& s, int slot, const std::string& path, int ordinal = 1);

// Opens the file on kUnitListing and makes it the listing unit of the state;
// false when the file cannot be opened.
bool openListing(State& s, const std::string& path);
// Flushes the listing channel and returns the lines of the listing file.
std::vector<std::string> listingLines(State& s, const std::string& path);

// Message n of the table is "ERROR  n" padded to 20 characters, for every
// message number 1..kMessages.
void setNumberedMessages(State& s);

// The reload flag file: one unformatted record holding a 32-bit integer.
// flagValue gives -999 when the file is not exactly one such record.
int32_t flagValue(const std::string& path);
void setFlag(const std::string& path, int32_t v);

}  // namespace tervin::test
