// The compiled image file (slot 170) and its reload flag file (slot 169),
// through which a compiling process hands new task tables to a calculating one.
#pragma once

#include "state/state.h"

namespace tervin {

// Outcome of the image writer for one task.
enum class ImageWrite { Written, ReturnFromCompile };

// Writes the current task's block; on the first task of a run it takes the
// writers' lock, checks the flag and opens the replacements of the image and
// the flag. A write that fails throws ProgramStop WriteFailed ("path: system
// error") after abandoning the run's replacements: the previous image and
// flag stay untouched.
ImageWrite writeImageTask(State& s);

// After a compile that returned: it would have handed an image over, but
// the flag was still raised (the last image not loaded yet), so it wrote
// nothing. (A handover that is done or fails ends the compile with a stop.)
bool handoverRefused(const State& s);

// The value held by the reload flag file (slot 169); 0 when it cannot be read.
int32_t reloadFlag(State& s);

// Puts the image written by this run in place and then raises the reload
// flag, so that a calculating process loads the image only when it is
// complete; releases the lock. Throws WriteFailed as writeImageTask does.
void finishImage(State& s);

// Abandons a handover in progress (a compile that ends before its image is
// finished): temporary files removed, previous files untouched, lock freed.
void abandonImage(State& s);

// What a reload did; the library itself reports nothing.
struct ReloadReport {
  bool flagSeen = false;    // the flag was set and has been cleared
  bool imageOpened = false;
  int blocksLoaded = 0;
  // A block was cut short or failed a check: the image was not applied at
  // all (blocksLoaded 0); damagedBlock is its number, from 1.
  bool damaged = false;
  int damagedBlock = 0;
};

// Reload check at the start of CALCULATE (unless it calculates without a
// handover); does nothing unless slots 169 and 170 are both named and the
// flag is set.
ReloadReport reloadCheck(State& s);

}  // namespace tervin
