// The message routine: message n of a compile or of a run goes to the
// diagnostics (when recording) and to the listing, with its text from the
// control file; numbers below 20 end the run.
#include "diag/mess.h"

#include <algorithm>
#include <string>

#include "diag/tracker.h"
#include "platform/stop.h"

namespace tervin {
namespace {

constexpr int kMessageLineChars = 72;  // characters per message line

// Writes message n: the caller's text, then the message text in lines of at
// most 72 characters.
void report(State& s, int n, std::string_view text) {
  const int lu = s.listingUnit;
  io::ListRecord r;
  r << text;
  s.channels.writeRecord(lu, r.str());
  const auto& msg = s.messages.text[static_cast<size_t>(n)];
  const int length = std::clamp(s.messages.length[static_cast<size_t>(n)], 0, kLineWidth);
  if (length == 0) {
    s.channels.writeRecord(lu, " ");
    return;
  }
  for (int from = 0; from < length; from += kMessageLineChars) {
    const int count = std::min(kMessageLineChars, length - from);
    std::string rec = " ";
    rec.append(msg.data() + from, static_cast<size_t>(count));
    s.channels.writeRecord(lu, rec);
  }
}

}  // namespace

void MESS(State& s, int nmess, std::string_view text) {
  if (nmess <= 0) return;  // the start-up: compileStartup
  // Recorded whatever the control file says: a message it leaves undefined
  // is still an error of the plant.
  recordMessage(s, nmess, text);
  if (nmess > s.messages.count || nmess > kMessages) return;
  if (s.listingUnit == 0) return;
  report(s, nmess, text);
  if (nmess < 20 && !s.checking) {
    s.channels.flush(s.listingUnit);
    throw ProgramStop(ProgramStop::Reason::FatalMessage, nmess, s.kt);
  }
}

}  // namespace tervin
