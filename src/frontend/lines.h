// Line utilities shared by every reader of 80-column text files.
// Positions are 1-based: position p of a line is line[p - 1].
#pragma once

#include "state/state.h"

namespace tervin {

// Significant length of a line: the last position that holds content, with
// trailing blanks and comments ("!" as first non-blank within columns 1..30
// makes the whole line a comment; later "!" or ";" end the content) dropped.
// |n| is the line width; comment markers are recognised only when n > 0.
int LENSIG(const char* line, int n);

// Reads the lines of unit up to the next one with significant characters
// into line80, every line read counted for the source tracker: its
// significant length, or 0 at the end of the file.
int nextSignificantLine(State& s, int unit, char (&line80)[kLineWidth]);

// Copies n characters from src position i to dst position j, ascending.
void MOVCH(const char* src, int i, char* dst, int j, int n);

// Echoes the "!" comment of a line (after its significant length l) to the
// comment trace, when that is open.
void commentEcho(State& s, int l, const char* line80);

}  // namespace tervin
