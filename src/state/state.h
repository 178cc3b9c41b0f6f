// The one object that holds everything the library keeps process-wide: the
// value store, the task tables with their counts and capacities, the control
// words, the source list, the message table, the channels, the executor
// registers and the steam-library state. Internal routines take it by
// reference; the exports work on a single process-wide instance.
//
// Every table is fixed-size storage. Indexes follow the numbering seen by the
// host and in listings: element 0 of each array is unused, so point i is
// value[i], instruction n of a task is inst[n], and so on.
//
// The members are grouped by what they mean, one struct per group: the value
// store, the task tables, the configuration of a compile (control words,
// source list, messages), the compile state shared by the readers and the
// formula compiler, the executor registers, the derived lookups (caches
// rebuilt from the tables and checked against them) and the hooks; beside
// them the channels, the steam-library state, the reload's scratch and the
// generated code.
// Hooks of the modern layer (diagnostics sink, interrupt request) are null
// by default, and then change nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "isa/opcodes.h"
#include "library/library.h"
#include "platform/records.h"

namespace tervin {

// Storage sizes (the maxima of the working capacities).
inline constexpr int kPoints = 5000;
inline constexpr int kTasks = 7;
inline constexpr int kMaxCons = 70;
inline constexpr int kMaxSym = 70;
inline constexpr int kMaxFuncN = 70;
inline constexpr int kMaxFuncD = 700;
inline constexpr int kMaxInst = 700;
inline constexpr int kMaxTcon = 100;
inline constexpr int kMaxTval = 100;
inline constexpr int kMaxQueue = 100;
inline constexpr int kMaxIf = 50;
inline constexpr int kMaxGoto = 50;
inline constexpr int kMaxLabel = 500;
inline constexpr int kMaxStm = 500;
inline constexpr int kSlots = 210;
inline constexpr int kMessages = 32;
inline constexpr int kIndx = 30;
inline constexpr int kStmtChars = 700;
inline constexpr int kLineWidth = 80;

// Slots of the source list with a fixed meaning.
inline constexpr int kSlotValueData = 150;
inline constexpr int kSlotControl = 151;
inline constexpr int kSlotValueNames = 152;
inline constexpr int kSlotListing = 153;  // task k's source is slot 153 + k
inline constexpr int kSlotTrace = 168;
inline constexpr int kSlotFlag = 169;
inline constexpr int kSlotImage = 170;
inline constexpr int kSlotClear = 206;

// Channel numbers. 0 always means "closed / none".
inline constexpr int kUnitListing = 7;
inline constexpr int kUnitTrace = 9;
inline constexpr int kUnitStdout = 6;   // the console; never opened or closed
inline constexpr int kUnitControl = 11;  // control file while it is read
inline constexpr int kUnitValues = 12;   // value name and data files while read
inline constexpr int kUnitSrcList = 13;  // EXFORM.DAT and the source list
inline constexpr int kUnitFlag = 14;     // reload flag file
inline constexpr int kUnitImage = 15;    // compiled image file

// A name of the formula language: 8 characters, blank padded, no terminator.
using Name8 = std::array<char, 8>;

inline constexpr Name8 blankName() { return {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}; }
// Builds a blank-padded name from text (cut at 8 characters).
inline Name8 makeName(std::string_view s) {
  Name8 n = blankName();
  for (size_t i = 0; i < s.size() && i < n.size(); ++i) n[i] = s[i];
  return n;
}
inline std::string_view view(const Name8& n) { return {n.data(), n.size()}; }

struct IfEntry {
  Name8 label = blankName();
  int32_t no = 0;  // instruction after which the entry is tested
  int32_t a1 = 0;  // operand codes compared
  int32_t ip = 0;  // relation: 1 GT, 2 GE, 3 EQ, 4 LE, 5 LT
  int32_t a2 = 0;
  int32_t jm = 0;  // target instruction; <= 0 unresolved
};

struct GotoEntry {
  Name8 label = blankName();
  int32_t no = 0;
  int32_t jm = 0;
};

struct LabelEntry {
  Name8 label = blankName();
  int32_t pos = 0;  // instruction position of the label
};

struct StatementEntry {
  Name8 target = blankName();
  int16_t ref = 0;  // point number, or 5000 + symbol index
  int16_t first = 0;
  int16_t last = 0;
};

// The tables of one task.
struct Task {
  // Counts.
  int32_t ncons = 0, nsym = 0, nif = 0, ngo = 0, nlab = 0, nc = 0, np = 0, npt = 0, nf1 = 0,
          nstm = 0;
  int32_t funcState = 2;  // function-definition state: 2 name expected, 1 ordinates expected

  std::array<Name8, kMaxCons + 1> consName{};
  std::array<double, kMaxCons + 1> consValue{};
  std::array<Name8, kMaxSym + 1> symName{};
  std::array<double, kMaxSym + 1> symValue{};
  std::array<int16_t, kMaxSym + 1> symQuality{};
  std::array<double, kMaxTcon + 1> tcon{};
  std::array<Instruction, kMaxInst + 1> inst{};
  std::array<Name8, kMaxFuncN + 1> funcName{};
  std::array<int32_t, kMaxFuncN + 1> funcFirst{};  // first and last point in FUNCD
  std::array<int32_t, kMaxFuncN + 1> funcLast{};
  std::array<double, kMaxFuncD + 1> funcX{};  // FUNCD abscissas
  std::array<double, kMaxFuncD + 1> funcY{};  // FUNCD ordinates
  std::array<IfEntry, kMaxIf + 1> ifs{};
  std::array<GotoEntry, kMaxGoto + 1> gotos{};
  std::array<LabelEntry, kMaxLabel + 1> labels{};
  std::array<StatementEntry, kMaxStm + 1> stms{};
};

// The shared value store of 5000 points.
struct ValueStore {
  std::array<double, kPoints + 1> value{};
  std::array<int16_t, kPoints + 1> quality{};
  std::array<std::array<char, 54>, kPoints + 1> text{};  // point text, blank padded
  std::array<std::array<char, 24>, kPoints + 1> name{};  // 1..12 point name, 13..24 tag name
  std::array<int32_t, kPoints + 1> reserve{};            // point reserve word
};

struct MessageTable {
  std::array<std::array<char, 80>, kMessages + 1> text{};
  std::array<int32_t, kMessages + 1> length{};
  int32_t count = 0;  // messages numbered above it are ignored
};

// Scratch storage of the image reload. A block of the compiled image file is read and checked here before any
// table is changed, so that a damaged or cut block is never applied in part.
struct ImageScratch {
  Task task;                                             // the block's task tables
  std::array<std::array<char, 24>, kPoints + 1> names{};  // records 3 and 4
  std::array<int32_t, kPoints + 1> reserve{};
  std::array<unsigned char, kPoints * 24> record{};      // bytes of one record
};

// ---- Derived lookups ----
// None of these is a table of the system. Each mirrors tables held above, is
// rebuilt from them and is checked against them before use, so a table edited
// behind its back (a test, a reload) never gives a different answer.

// One instruction with its operand codes decoded into references: the value
// and quality word each operand is fetched from, its display name, and the
// value and quality word the result is stored into. Constants and neutral
// codes fetch a quality word of 0 and store into the sink words below.
struct DecodedInst {
  uint64_t words = 0;  // words 1..4 (A, OP, B, R) this entry was decoded from
  const double* a = nullptr;
  const int16_t* qa = nullptr;
  const char* nameA = nullptr;  // 8 characters
  const double* b = nullptr;
  const int16_t* qb = nullptr;
  const char* nameB = nullptr;
  double* r = nullptr;
  int16_t* qr = nullptr;
};

struct DecodedTables {
  // The State the references point into; any other value (a fresh or a
  // copied State) means every entry must be decoded again.
  const void* owner = nullptr;
  std::array<std::array<DecodedInst, kMaxInst + 1>, kTasks + 1> inst{};
  double sinkValue = 0.0;  // stores into constants and neutral codes land here
  int16_t sinkQuality = 0;
};

// Instruction position to the first IF and the first GO TO entry with that
// NO (0: none), for the jump step. Valid while the counts and the NO words it
// was built from are unchanged.
struct JumpMap {
  bool built = false;
  uint32_t version = 0;  // counts the builds, so that what was derived from a map can tell it is current
  int32_t nif = 0, ngo = 0;
  std::array<int32_t, kMaxIf + 1> ifNo{};
  std::array<int32_t, kMaxGoto + 1> goNo{};
  std::array<uint8_t, kMaxInst + 1> firstIf{};
  std::array<uint8_t, kMaxInst + 1> firstGoto{};
  // The first position at or after i that has an IF or GO TO entry, or
  // kMaxInst + 1: instructions i .. nextJump[i] - 1 run straight through.
  std::array<int16_t, kMaxInst + 2> nextJump{};
};

// Tag name to point number (see state/tagindex.h). Two open-addressing tables
// over the name records: one keyed by the first 8 tag characters (points
// 1..NVALUE, lowest and highest point per key), one keyed by the tag as the
// host sees it (characters up to the first blank or NUL of the 12, points
// 1..5000, lowest point). Slots hold their key; an entry whose count falls to
// 0 stays in place.
inline constexpr int kTagSlotBits = 13;
inline constexpr int kTagSlots = 1 << kTagSlotBits;  // > 5000 / 0.75

struct TagSlot8 {
  uint64_t key = 0;  // the 8 characters as they lie in memory
  int16_t low = 0, high = 0, count = 0;
  uint8_t used = 0;
};

struct TagSlotHost {
  std::array<char, 12> key{};  // NUL padded after len characters
  uint8_t len = 0;
  uint8_t used = 0;
  int16_t low = 0, count = 0;
};

struct TagIndex {
  bool built = false;   // false: rebuilt by the next lookup
  int32_t nvalue = 0;   // NVALUE the 8-character table was built for
  int32_t used8 = 0, usedHost = 0;
  std::array<TagSlot8, kTagSlots> by8{};
  std::array<TagSlotHost, kTagSlots> byHost{};
};

struct DiagnosticSink;  // diag/diagnostics.h
struct RuntimeSink;     // diag/runtime.h
class SourceTracker;    // diag/tracker.h

// Machine code generated from the instructions of each task (executor/jit.h),
// checked against the instruction words before every use. Created by the
// first calculation; owned by the State, it is never shared between States.
namespace exec {
class JitCode;
struct BranchLog;  // executor/branches.h
struct JitCodeDelete {
  void operator()(JitCode* code) const noexcept;
};
}  // namespace exec

// ---- The groups the State is made of ----
// Each group holds members with values of their own and copies as a whole.
// The State derives from them, so the routines name every member directly
// (s.nvalue, s.tval, s.a) while a copy of a State's values (the fuzz
// harness's) copies group by group and cannot miss a member. What holds a
// file or a mapping (the channels, the reload flag's watch, the generated
// code) stays outside the groups and is never copied.

// The value store and the points in use.
struct StoreGroup {
  ValueStore store;
  int32_t nvalue = 0;      // NVALUE: points in use (0 before the first compile)
  int32_t valuePoint = 0;  // current point of the value files, carried across files and compiles
};

// The task tables, the current task and the working capacities.
struct TaskGroup {
  std::array<Task, kTasks + 1> tasks{};
  int32_t nkt = 0;  // NKT: 0 before the first compile, then 7
  int32_t kt = 0;   // KT: the current task
  // Version of the instruction words of every task: a value drawn from one
  // process-wide counter by every compile, reload and edit of the tables
  // (noteTablesChanged, state/tables.h), so that what is derived from them
  // (the generated code) knows it is current without comparing the words.
  uint64_t tablesVersion = 0;

  // Working capacities (lowered only by the control file).
  int32_t mcons = 0, msym = 0, mf1 = 0, mfuncd = 0, mp = 0, mc = 0, mt = 0, mq = 0;
  int32_t mif = 0, mgo = 0, mlab = 0, mstm = 0;
};

// The configuration of a compile: control words, source list, messages and
// the channel numbers in use (the channels themselves are the State's own).
struct ConfigGroup {
  std::array<int32_t, kIndx + 1> indx{};  // INDX(1..30)

  std::array<std::array<char, 80>, kSlots + 1> bfname{};
  std::array<int16_t, kSlots + 1> slotFlag{};

  MessageTable messages;

  int32_t listingUnit = 0;  // listing unit (0 = closed)
  int32_t traceUnit = 0;    // comment trace channel (0 = closed)
  std::array<int32_t, 2> calcUnits{};  // the two words closed by dCALCLOSE
  int32_t imageMarker = 0;  // the image file is open for writing in this run
};

// The compile state shared by the readers and the formula compiler.
struct CompileGroup {
  std::array<double, kMaxTval + 1> tval{};
  std::array<int16_t, kMaxTval + 1> tvalQuality{};
  int32_t nt = 0;
  std::array<int16_t, kMaxQueue + 3> iqt{};  // token queue, MQ + 1 slots used
  int32_t nq = 0;
  std::array<char, kStmtChars + 2> stmt{};  // statement text, positions 1..700
  int32_t ira = 0;        // scan position of the token scanner
  int32_t scanLength = 0; // L: statement length + 1
  char curChar = ' ';
  int32_t curClass = 47;
  int32_t operandFlag = 0;  // also the *FUNC continuation flag
  int32_t nf2 = 0;          // FUNCD points used by the task being compiled
  // *FUNC list bookkeeping.
  int32_t funcListKind = 0, funcListStart = 0, funcIndex = 0;
  int32_t nextConsToList = 1;
  // Sign of the next value of an open *FUNC list: a "-" at the end of a line
  // applies to the first value of the continuation line.
  int32_t funcSign = 1;
};

// The executor registers.
struct RegisterGroup {
  double a = 0.0, b = 0.0, r = 0.0;
  Name8 nameA = blankName(), nameB = blankName();
  double savedFirst = 0.0;
  float g1 = 0, g2 = 0, g3 = 0, g4 = 0;
  double im = 0, ix = 0, ix1 = 0, ix2 = 0, ix3 = 0, iy1 = 0, iy2 = 0, iy3 = 0;
  int32_t qacc = 0;                   // quality accumulator (see executor/quality.h)
  int32_t qneg = 0;                   // 1: a negative word was added since the last reset
  float atmOffset = 1.03323f;         // gauge to absolute pressure
  int32_t mpaFlag = 0;                // 1: formula pressures are in MPa
};

// The derived lookups (see DecodedTables, JumpMap, TagIndex): caches rebuilt
// from the tables and checked against them, so they copy as they are.
struct DerivedGroup {
  DecodedTables decoded;
  std::array<JumpMap, kTasks + 1> jumpMaps{};
  // Lookups on a const State may rebuild the index: it is a cache of the
  // name records, not part of the State's value.
  mutable TagIndex tagIndex;
};

// The reload flag as last looked at (see control/image.cpp): the slot path
// and base directory it was looked at under, the handover's generation
// counter with the value seen, the flag file's stamp when it said "no
// reload" and may be trusted, and when to look at the file again. It holds a
// mapping of its own and is never copied.
struct FlagWatch {
  bool valid = false;
  std::array<char, 80> slot{};
  uint32_t baseChanges = 0;
  io::GenerationCounter generation;
  uint64_t seen = 0;
  uint64_t nextLookMs = 0;
  bool stamped = false;
  io::FileStamp stamp;
};

// Hooks of the modern layer (null: the faithful behaviour).
struct HookGroup {
  // Receives a record of every message raised while compiling, with its
  // source position; the faithful face attaches none and allocates nothing.
  // COMPILE sets it from its options for its own length.
  DiagnosticSink* diagnostics = nullptr;
  // Source positions of the compile that records into diagnostics: set for
  // the length of that compile only (see diag/tracker.h).
  SourceTracker* source = nullptr;
  // Receives an event for every operation that fails or gives a made-up
  // number while a task runs; raised from the executor's cold paths only.
  RuntimeSink* runtime = nullptr;
  // Set by another thread or a signal handler to ask a running calculation to
  // end at its next backward jump.
  const std::atomic<bool>* interrupt = nullptr;
  // The running compile is the checker's (CompileOptions::check in
  // control/compile.h): it writes no listing or trace and no fatal message
  // ends it. COMPILE sets it from its options for its own length only.
  bool checking = false;
  // Receives the decisions of every instruction executed (see
  // executor/branches.h); set by the sensitivity analysis for its runs only.
  // While set, the interpreter runs every instruction.
  exec::BranchLog* branches = nullptr;
};

struct State : StoreGroup, TaskGroup, ConfigGroup, CompileGroup, RegisterGroup, DerivedGroup, HookGroup {
  // The numbered channels; they hold open files and are never copied.
  io::Channels channels;

  // ---- Steam-library state ----
  SteamState steam;

  // ---- Scratch of the image reload (see ImageScratch) ----
  ImageScratch imageScratch;

  FlagWatch flagWatch;

  // Generated code (see JitCode): owned by this State, made again on first
  // use, never copied.
  std::unique_ptr<exec::JitCode, exec::JitCodeDelete> jit;

  Task& task() { return tasks[kt]; }
  const Task& task() const { return tasks[kt]; }
};

}  // namespace tervin
