// Shared pieces of the fuzz targets: a scratch working directory, file
// writing, the source list, a compile that may end in a program stop, and a
// bounded run of a task's instructions (formulas may loop
// with GO TO, which is plant semantics: the harness bounds it, the library
// does not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tervin/state.h"

namespace tervin::fuzz {

// Enters a private scratch directory (created on the first call).
void enterScratchDir();
void writeFile(const char* name, const uint8_t* data, size_t size);
void writeFile(const char* name, const std::string& text);

// Writes EXFORM.DAT naming plant.lst, and plant.lst with the given lines.
void writeSourceList(const std::string& list);
void writeSourceList(const uint8_t* data, size_t size);

// A fresh state object on the heap.
std::unique_ptr<State> freshState();

// Runs COMPILE on the unit: true when it returns, false when a program stop
// ends it (an orderly stop is a normal outcome).
bool compileOrStop(State& s, int unit);

// Executes task kt like the calculate driver, but at most maxSteps
// instructions.
void runTaskBounded(State& s, int kt, int maxSteps);

}  // namespace tervin::fuzz
