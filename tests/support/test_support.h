// Shared helpers of the test programs: fresh state objects, temporary plant
// directories and file contents.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tervin/state.h"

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

// Fills slot n of the source list directly (as the source list reader would).
void setSlot(State& s, int slot, const std::string& path, int ordinal = 1);

}  // namespace tervin::test
