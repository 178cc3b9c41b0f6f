// Child processes of the command tests (see child.h).
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "support/test_support.h"

namespace tervin::test {
namespace {

// An exit code passes through as it is, and death by SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec(const ChildSpec& spec, const int inPipe[2], const int outPipe[2], char* const argv[]) {
  // This runs before the files are opened, so a relative outPath, errPath or program resolves
  // inside cwd, while wait() reads the files from the parent's directory. Every setup failure here
  // exits with 127.
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) _exit(127);
  const int in = spec.feed ? inPipe[0] : ::open("/dev/null", O_RDONLY);
  const int out = spec.read ? outPipe[1] : ::open(spec.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(spec.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
  // The child holds its three standard streams and nothing more of ours.
  for (const int fd : {in, out, err, inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
    if (fd > 2) ::close(fd);
  // The limits come after the opens and dup2, so a low openFiles cannot make those fail. Soft and
  // hard limits are set together, so an unprivileged program cannot raise them again.
  if (spec.addressSpace > 0) {
    const rlimit lim{spec.addressSpace, spec.addressSpace};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
  }
  if (spec.openFiles > 0) {
    const rlimit lim{spec.openFiles, spec.openFiles};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
  }
  if (spec.fileSize > 0) {
    const rlimit lim{spec.fileSize, spec.fileSize};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(127);
  }
  ::execv(spec.program.c_str(), argv);
  _exit(127);
}

}  // namespace

std::string tervinCommand() { return TERVIN_BINARY_DIR "/tervin"; }

Child::Child(ChildSpec spec) : spec_(std::move(spec)) {
  // Built before fork, because allocating in the child is not async-signal-safe. The pointers
  // refer into spec_, which must stay unchanged until the fork.
  std::vector<char*> argv;
  argv.push_back(spec_.program.data());
  for (std::string& a : spec_.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (spec_.feed && ::pipe(inPipe) != 0) return;
  if (spec_.read && ::pipe(outPipe) != 0) {
    for (const int fd : inPipe)
      if (fd >= 0) ::close(fd);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) exec(spec_, inPipe, outPipe, argv.data());
  // The parent drops the child's ends: holding outPipe[1] would keep a reader from ever seeing end
  // of file, and holding inPipe[0] would keep writes from failing with EPIPE.
  for (const int fd : {inPipe[0], outPipe[1]})
    if (fd >= 0) ::close(fd);
  if (spec_.feed) {
    if (pid_ > 0) {
      // Ignored only after the fork, since an ignored signal stays ignored across exec and would
      // change the child.
      struct sigaction ignore {}, previous {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &previous);
      // The feeder finishes before the reader starts, so a child that fills its output pipe while
      // being fed blocks both sides.
      spec_.feed(inPipe[1], pid_);
      ::sigaction(SIGPIPE, &previous, nullptr);
    }
    ::close(inPipe[1]);
  }
  if (spec_.read) {
    if (pid_ > 0) spec_.read(outPipe[0]);
    ::close(outPipe[0]);
  }
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
}

ChildResult Child::wait(std::chrono::milliseconds limit) {
  ChildResult r;
  if (pid_ <= 0) return r;
  int raw = 0;
  // An hour or more, the default included, blocks without a time limit.
  if (limit >= std::chrono::hours(1)) {
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    r.status = statusOf(raw);
  } else {
    const auto until = std::chrono::steady_clock::now() + limit;
    r.status = ChildResult::kDidNotEnd;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        r.status = statusOf(raw);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The status stays kDidNotEnd; this waitpid only reaps the killed child.
    if (r.status == ChildResult::kDidNotEnd) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
    }
  }
  // Once reaped, the pid may be reused, so the destructor must not signal it. A second wait()
  // returns status -1 and empty texts.
  pid_ = -1;
  if (spec_.readOut && !spec_.read) r.out = readFile(spec_.outPath);
  r.err = readFile(spec_.errPath);
  return r;
}

ChildResult runChild(ChildSpec spec) { return Child(std::move(spec)).wait(); }

}  // namespace tervin::test
