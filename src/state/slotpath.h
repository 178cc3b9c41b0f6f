// File names of the source list's slots as paths to open: the 80-character
// blank-padded field with its trailing blanks removed.
#pragma once

#include <string>
#include <string_view>

#include "state/state.h"

namespace tervin {

// The path held in an 80-character name field. A field with a NUL byte in
// its name part yields an empty path (which no open accepts), so that a
// damaged name never opens a different, shorter one.
inline std::string trimmedPath(std::string_view field) {
  size_t end = field.size();
  while (end > 0 && field[end - 1] == ' ') --end;
  std::string path(field.substr(0, end));
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

inline std::string slotPath(const State& s, int slot) {
  if (slot < 1 || slot > kSlots) return {};
  return trimmedPath(std::string_view(s.bfname[static_cast<size_t>(slot)].data(), kLineWidth));
}

// A slot is named when its flag is set by the source list.
inline bool slotNamed(const State& s, int slot) {
  return slot >= 1 && slot <= kSlots && s.slotFlag[static_cast<size_t>(slot)] > 0;
}

}  // namespace tervin
