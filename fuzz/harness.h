// Shared pieces of the fuzz targets: a scratch working directory, file
// writing, and a bounded run of a task's instructions (formulas may loop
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

// A fresh state object on the heap.
std::unique_ptr<State> freshState();

// Executes task kt like the calculate driver, but at most maxSteps
// instructions.
void runTaskBounded(State& s, int kt, int maxSteps);

}  // namespace tervin::fuzz
