// The quality accumulator's arithmetic, shared by the interpreter and the
// code generator so that both give the same words bit for bit.
//
// The accumulator is the sum of the quality words fetched and of the status
// codes of failed operations since the last reset. Two rules keep a bad
// result from ever looking good:
// - the sum saturates: at the end of every instruction it is brought back
//   within the word's range -32768..32767, so a stored word never wraps (a
//   sum of 60000 is stored as 32767, not -5536);
// - a sum that comes back to 0 although a negative word was added since the
//   reset (-5 and +5) is stored as kCancelledQuality, never as the good 0.
// With words and statuses that stay within the range and never cancel, the
// stored word is the plain sum, as it always was.
//
// State keeps the sum in qacc and "a negative word was added since the
// reset" in qneg. The generated code and the interpreter's straight runs keep
// both in one 64-bit register: qacc + 2^32 * N, N the number of negative
// words added (each word is added as its 32-bit two's complement pattern,
// zero-extended, which is exactly that). Then the register is at most 32767
// (unsigned) exactly when the word to store is the register's low 16 bits
// and nothing needs saturating or cancelling: one compare on the hot path.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace tervin::exec {

inline constexpr int32_t kQualityMax = 32767;
inline constexpr int32_t kQualityMin = -32768;
// Stored for a sum that cancelled to 0: as bad as a word can say.
inline constexpr int16_t kCancelledQuality = 32767;

inline int32_t wrappingAdd(int32_t acc, int32_t q) {
  return static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(q));
}

inline int32_t saturate(int32_t acc) {
  return acc > kQualityMax ? kQualityMax : (acc < kQualityMin ? kQualityMin : acc);
}

// Adds a fetched quality word (or a status code) to the State's accumulator.
inline void addWord(State& s, int32_t q) {
  s.qacc = wrappingAdd(s.qacc, q);
  if (q < 0) s.qneg = 1;
}

// The end of an instruction: the sum back within the word's range. A
// negative sum implies a negative word.
inline void settle(State& s) {
  s.qacc = saturate(s.qacc);
  if (s.qacc < 0) s.qneg = 1;
}

// The word stored with a result: settles the accumulator first.
inline int16_t storedWord(State& s) {
  settle(s);
  if (s.qacc == 0 && s.qneg != 0) return kCancelledQuality;
  return static_cast<int16_t>(s.qacc);
}

// ---- the packed form: qacc + 2^32 * N in one 64-bit register ----

inline uint64_t packQuality(const State& s) {
  return static_cast<uint64_t>(static_cast<int64_t>(s.qacc)) + (s.qneg != 0 ? (uint64_t{1} << 32) : 0);
}

// Only for a packed value whose sum is within the 32-bit range (always so at
// the end of an instruction).
inline void unpackQuality(State& s, uint64_t packed) {
  s.qacc = static_cast<int32_t>(static_cast<uint32_t>(packed));
  s.qneg = packed > 0x7FFFFFFFu ? 1 : 0;
}

inline uint64_t addPacked(uint64_t packed, int16_t q) {
  return packed + static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(q)));
}

// The store's one compare: true when the word is the packed value itself.
inline bool plainWord(uint64_t packed) { return packed <= static_cast<uint64_t>(kQualityMax); }

}  // namespace tervin::exec
