// Tag name to point number, shared by everyone who looks a point up by its
// tag: the host's by-tag functions, name lookup of the formula compiler, the
// *VALUE renames, the statement register and the IF operands.
//
// Every answer is exactly that of the linear search it replaces. The index
// (State::tagIndex) is rebuilt lazily by the first lookup after a writer of
// name records has called tagIndexInvalidate, or when NVALUE has changed. A
// hit is always checked against the name record it names, and a miss is
// always confirmed by the linear search, so name records written behind the
// index's back never make a present tag look absent; a direct write that
// gives a tag to a point below (first match) or above (last match) the one
// indexed is seen only after the writer calls tagIndexInvalidate.
#pragma once

#include <array>
#include <cstdint>

#include "state/state.h"

namespace tervin {

// Name records changed in bulk (start-up, value name file, reload): the next
// lookup rebuilds the index.
void tagIndexInvalidate(State& s);

// Point's tag changed in place; before is its name record as it was. Keeps
// the index current without a rebuild (a *VALUE rename).
void tagIndexRenamed(State& s, int point, const std::array<char, 24>& before);

// Lowest point 1..5000 whose tag field, as the host sees it (characters 13..24
// with blanks turned into NUL bytes, read as a NUL-terminated string), equals
// the host's NUL-terminated string; 0 when none does or tag is null.
int32_t tagFindHost(const State& s, const char* tag);

// Lowest and highest point 1..NVALUE whose first 8 tag characters (characters
// 13..20 of the name record) equal name; 0 when none does.
int32_t tagFindFirst(const State& s, const Name8& name);
int32_t tagFindLast(const State& s, const Name8& name);

}  // namespace tervin
