// The orderly program stop. Inside the library a stop is raised as a
// ProgramStop and unwinds to the caller; only the export boundary turns it into
// a normal process exit (status 0, files flushed and closed). Tests and the
// command-line host catch it directly.
#pragma once

#include <exception>
#include <string>

namespace tervin {

struct ProgramStop : std::exception {
  enum class Reason {
    SourceList,     // the source list could not be set up
    FatalMessage,   // a message numbered below 20 with a listing open
    ImageWritten,   // a compile run wrote the compiled image file
    WriteFailed,    // a file the run must write could not be written (detail names it)
    Interrupted,    // State::interrupt asked a calculation to end
  };
  Reason reason;
  int message = 0;  // the message number for FatalMessage
  int task = 0;     // the current task when the stop was raised
  std::string detail;  // WriteFailed: "path: system error"
  // Interrupted: the instruction of the backward jump taken last, and the
  // instructions the interrupted call executed.
  int instruction = 0;
  long long executed = 0;
  ProgramStop(Reason r, int msg, int kt, std::string why = {})
      : reason(r), message(msg), task(kt), detail(std::move(why)) {}
  const char* what() const noexcept override { return "tervin program stop"; }
};

}  // namespace tervin
