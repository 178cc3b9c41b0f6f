// Shared pieces of the fuzz targets: a scratch working directory on tmpfs
// (removed at exit), file writing, the source list, States reused from run to
// run (reset in place, equal to new ones), a compile that may end in a
// program stop, and a bounded run of a task's instructions (formulas may loop
// with GO TO, which is plant semantics: the harness bounds it, the library
// does not).
//
// The harness defines LLVMFuzzerInitialize: it turns the relative paths of
// the command line (corpus directories, artifact prefix, dictionary, ...)
// into absolute ones before the targets change into their scratch directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "state/state.h"

namespace tervin::fuzz {

// Enters a private scratch directory (created on the first call) below
// /dev/shm when it exists, else below $TMPDIR or /tmp. It is removed with
// its contents when the process exits; directories that crashed runs of
// earlier processes left behind are removed when the next one starts.
void enterScratchDir();
void writeFile(const char* name, const uint8_t* data, size_t size);
void writeFile(const char* name, const std::string& text);

// Writes EXFORM.DAT naming plant.lst, and plant.lst with the given lines.
void writeSourceList(const std::string& list);
void writeSourceList(const uint8_t* data, size_t size);

// A fresh state object on the heap.
std::unique_ptr<State> freshState();

// State number `slot` (0..3) of this process, reset in place to a fresh
// State on every call: a run starts from exactly what freshState() gives,
// without allocating and touching 1.8 MB of new memory.
State& reusedState(int slot = 0);
// The same State, as the last run left it: for cloneState, which replaces
// all of it.
State& pooledState(int slot);

// A formula source built from fuzz bytes: *CONS (C1..C3) and *FUNC (F1)
// sections, then a *FORM section of statements over the tags P1..P8, the
// symbols S1..S6, the constants, numbers chosen to reach every failure and
// boundary, every built-in and the table function, with labels L1..L4 and
// IF and GO TO statements jumping forward and back. Consumes data as it goes.
std::string formulaSource(const uint8_t*& data, size_t& size);

// The value files naming P1..P8 (points 1..8) with their initial values, and
// a control file; atmosphere selects an INDX(25) setting (0: none).
void writePlantFiles(int atmosphere);

// Bit-for-bit comparisons; each names the first difference on stderr.
// Values, quality words and texts of the value store, and the name records
// and reserve words of points 1..nvalue.
bool sameStore(const State& a, const State& b, int nvalue);
// What executing leaves: every task's symbols (values and quality words),
// instruction status words, the temporaries, the executor registers, the
// quality accumulator, the atmospheric setting and the steam-library state.
bool sameExecution(const State& a, const State& b);

// Makes dst a copy of src, which must have no channel open (a compile without
// listing and trace leaves none): dst is reset, then every member but the
// channels and the generated code is copied (tables, store, registers,
// steam-library state, ...); dst's derived lookups then belong to src and are
// rebuilt on first use, as after any copy. Saves a second compile where two
// States must start alike.
void cloneState(State& dst, const State& src);

// Runs COMPILE on the unit: true when it returns, false when a program stop
// ends it (an orderly stop is a normal outcome).
bool compileOrStop(State& s, int unit);

// Executes task kt like the calculate driver, but at most maxSteps
// instructions. Returns the instructions executed, or -1 when the bound cut
// the run short.
int runTaskBounded(State& s, int kt, int maxSteps);

}  // namespace tervin::fuzz
