// Child processes of the command tests: a program (by default the tervin
// command of the build) started without a shell from a working directory of
// its own, its standard output and error in files, its standard input fed
// through a pipe or empty, its address space optionally limited; run to the
// end, or left running to be signalled and waited for.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tervin::test {

// The tervin command of this build.
std::string tervinCommand();

// What a child left: its exit status, or 128 + the signal that ended it
// (as a shell reports it); -1 when it could not be started, kDidNotEnd when
// it was still running at the end of the wait and was killed.
struct ChildResult {
  static constexpr int kDidNotEnd = -1000;
  int status = -1;
  std::string out, err;  // the files' text (out stays empty when not read)
};

// Writes the child's standard input: it gets the write end of the pipe and
// the child's process id, and returns when it has written all it will. A
// child that ended early makes the writes fail (EPIPE), never a signal.
using Feeder = std::function<void(int fd, pid_t child)>;

// Reads the child's standard output from the read end of a pipe (after the
// feeder, if any) and returns when it has read all it will; the pipe is then
// closed, so a child still writing meets a reader that went away.
using Reader = std::function<void(int fd)>;

struct ChildSpec {
  std::string program = tervinCommand();
  std::vector<std::string> args{};  // after the program name
  std::string cwd{};                // working directory; empty: the test's own
  std::string outPath{};            // standard output, created or truncated (unless read)
  std::string errPath{};            // standard error, created or truncated
  bool readOut = true;            // false: out is not read (/dev/null, /dev/full, a large file)
  Feeder feed{};                    // empty: standard input is /dev/null
  Reader read{};                    // given: standard output is a pipe to it (out stays empty)
  rlim_t addressSpace = 0;        // RLIMIT_AS of the child; 0: unlimited
  rlim_t openFiles = 0;           // RLIMIT_NOFILE of the child; 0: the test's own
  rlim_t fileSize = 0;            // RLIMIT_FSIZE of the child (a disk full at that size); 0: the test's own
};

class Child {
 public:
  explicit Child(ChildSpec spec);  // starts it; pid() <= 0 when it could not start
  ~Child();                        // a child still running is killed and reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end (at most limit, then kills it) and reads its files.
  ChildResult wait(std::chrono::milliseconds limit = std::chrono::hours(1));

 private:
  ChildSpec spec_;
  pid_t pid_ = -1;
};

// Starts the child, feeds it and waits for its end.
ChildResult runChild(ChildSpec spec);

}  // namespace tervin::test
