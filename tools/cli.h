// The command-line host: options, the point rows it prints and their output
// formats. The host itself (tervin.cpp) drives the internal API on a State of
// its own, as a plant host would drive the exports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tervin { struct State; }

namespace tervin::cli {

enum class Format { Table, Csv, Json };

struct Options {
  std::string command;  // "run" or "compile"
  std::string dir = ".";
  int cycles = 1;
  bool cyclesGiven = false;
  std::vector<int> tasks = {1, 2, 3, 4, 5, 6, 7};
  std::vector<std::string> show;
  Format format = Format::Table;
  bool follow = false;
  double interval = 1.0;
  std::string load, dump;
};

// Outcome of parsing: options, a request for the usage text, or an error.
struct Parsed {
  enum class Kind { Run, Help, Error } kind = Kind::Error;
  Options options;
  std::string error;
};

Parsed parseArguments(int argc, const char* const* argv);
void printUsage(std::FILE* out);

// Parses a task list such as 1,3-5 (tasks 1..7); nullopt when malformed.
std::optional<std::vector<int>> parseTaskList(const std::string& text);
// Whole-string numbers; nullopt when malformed or out of range.
std::optional<int> parseCount(const std::string& text);
std::optional<double> parseSeconds(const std::string& text);

// One printed point.
struct Row {
  int point = 0;
  std::string tag;
  double value = 0.0;
  int16_t quality = 0;
  std::string text;  // point text, trailing blanks removed
};

// "good" for quality word 0, else "bad(n)" with the word.
std::string qualityText(int16_t quality);

// Points worth showing: named points (tag differs from the default name) and
// every point a committed instruction of any task writes, in point order.
std::vector<int> interestingPoints(const State& s);
Row makeRow(const State& s, int point);

// Writes rows; cycle > 0 labels them with the cycle number (--follow).
void writeRows(std::FILE* out, Format format, const std::vector<Row>& rows, int cycle);

}  // namespace tervin::cli
