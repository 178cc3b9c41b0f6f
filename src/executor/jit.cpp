// The code generator: x86-64 machine code per task with asmjit's assembler,
// in pages of our own that are writable while the code is copied in and
// executable afterwards, never both. Each instruction becomes the status
// clear, the accumulator reset of a positive statement marker, the loads of A
// and B with the quality additions of the operands that have a quality word,
// the scalar SSE2 operation and the stores of the result and its quality
// word, in XQT's order. Registers across the code: rbx the State, r12 the
// quality accumulator in its packed form (executor/quality.h), r13 the
// constant kQualityMax, xmm0/xmm1/xmm2 the registers a, b and r; they are
// written back to the State at the end of every straight run and before every
// call into the interpreter, so that the interpreter's code sees the State it
// would see itself.
//
// Each straight run is generated twice. The general variant carries the
// quality words as above. The clean variant, for when the accumulator and
// every quality word the run reads (other than those it stores itself
// before reading them) are 0, leaves the quality additions out: with every
// addend 0 the accumulator stays 0 and every stored word is 0, so the
// results are the same bits without the serial chain of additions through
// the run. Each entry checks those words with independent loads and picks
// the variant; the clean variant hands over to the general one at the first
// operation that adds to the accumulator (a failure, a steam result out of
// reach).
//
// The code holds no pointer into the tables, only offsets from the State it
// is called with, and reads every value, quality word and name from the
// tables when it runs; what it takes from the instructions (words 1 to 5,
// the count, the jump positions) is kept beside it and is current while the
// tables' version (State::tablesVersion) and the jump map's are unchanged.
//
// The processor state on leaving: the library has no 256-bit vector code,
// generated or compiled. One 256-bit instruction left without a vzeroupper
// makes every legacy-SSE instruction after it, in the library and in the
// host's own code, pay a merge penalty until the upper halves are cleared;
// so the code is SSE2 only, and the word check is a plain loop.
#include "executor/jit.h"

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "executor/builtins.h"
#include "isa/opcodes.h"
#include "executor/scalar.h"
#include "executor/quality.h"
#include "executor/xqt.h"

#if defined(TERVIN_HAVE_ASMJIT)
#include <sys/mman.h>
#include <unistd.h>

#include <asmjit/x86.h>
#endif

#if defined(TERVIN_HAVE_ASMJIT)
// The C library's stderr under the name the build gives the assembler
// library's one reference to it (see CMakeLists.txt).
extern "C" {
[[gnu::visibility("hidden")]] FILE* tervin_asmjit_stderr = stderr;
}
#endif

namespace tervin::exec {

// What the code returns besides the last instruction it executed.
inline constexpr int kRefused = 0;  // not an entry of the code
inline constexpr int kRaised = -1;  // a stop was raised (JitCode::pending)

// Default bound of the code one State may hold (seven full tasks take about
// a quarter of it).
inline constexpr size_t kDefaultCodeLimit = size_t{16} << 20;

class JitTask {
 public:
  using Entry = int (*)(State*, int);

  // What the code was generated from. generated: an attempt was made for
  // these words (entry null when it failed: the interpreter runs them).
  bool generated = false;
  int n = 0;
  uint64_t tablesVersion = 0;  // State::tablesVersion when the words were last found equal
  uint32_t jumpVersion = 0;
  // The code has the general variant. Without it a check that fails, or an
  // operation that adds to the accumulator, hands the run over to the
  // interpreter and sets wantsGeneral (written by the code), so that the
  // next use generates the task with both variants: a plant whose quality
  // words are all 0 never pays for the general variant's generation.
  bool general = false;
  uint8_t wantsGeneral = 0;
  std::array<Instruction, kMaxInst + 1> words{};  // status words are never compared

  Entry entry = nullptr;
  void* pages = nullptr;
  size_t size = 0;
};

class JitCode {
 public:
  bool enabled = true;
  size_t limit = kDefaultCodeLimit;
  size_t used = 0;
  std::array<JitTask, kTasks + 1> tasks{};
  // A stop raised inside code called from the generated code, carried past
  // the generated frames (which have no unwind information) to be rethrown.
  std::exception_ptr pending;

  ~JitCode();
  void release(JitTask& t);
};

void JitCodeDelete::operator()(JitCode* code) const noexcept { delete code; }

namespace {

JitCode& codeOf(State& s) {
  if (!s.jit) {
    s.jit.reset(new JitCode);
    const char* off = std::getenv("TERVIN_NO_JIT");
    if (off != nullptr && std::strcmp(off, "1") == 0) s.jit->enabled = false;
  }
  return *s.jit;
}

// Words 1 to 5 of instructions 1..n equal to the copy (word 6, the status,
// is the executor's own and is not compared). Only a change of the tables'
// version leads here, never a calculation that finds the version current, so
// one plain loop serves; the compiler vectorises it with the 128-bit
// registers of the base instruction set and nothing wider (see the note on
// the processor state above).
bool sameWords(const Instruction* cur, const Instruction* kept, int n) {
  static_assert(sizeof(Instruction) == 12 && offsetof(Instruction, status) == 10);
  for (int i = 0; i < n; ++i)
    if (std::memcmp(&cur[i], &kept[i], offsetof(Instruction, status)) != 0) return false;
  return true;
}

}  // namespace

#if defined(TERVIN_HAVE_ASMJIT)

namespace {

namespace x86 = asmjit::x86;

// Called from the generated code for everything it does not carry itself:
// instruction i after its fetch, by the interpreter's code. 0 when it
// returned, 1 when it raised (kept in JitCode::pending).
int operateFromCode(State* s, int i) noexcept {
  try {
    operateFetched(*s, i);
    return 0;
  } catch (...) {
    s->jit->pending = std::current_exception();
    return 1;
  }
}

// The user table functions, called from the code with a in xmm0 and the
// result in xmm0: the interpreter's own routine, which neither fails nor
// raises; i is the instruction, for its run-time events.
double tableFromCode(State* s, int j, double a, int i) noexcept {
  double r = 0.0;
  FANC(*s, j, a, r);
  if (s->runtime != nullptr) [[unlikely]] {
    try {
      tableEvents(*s, i, j, a, r);
    } catch (...) {
      // A record that cannot be kept (no memory) is lost; the result stands.
    }
  }
  return r;
}

// A word that must saturate or that cancelled, stored by the interpreter's
// rule (the registers are in the State).
void storeFromCode(State* s, int i) noexcept { storeSettled(*s, i); }

// Records the first error of the assembler (out of memory, above all).
class FirstError : public asmjit::ErrorHandler {
 public:
  asmjit::Error error = asmjit::kErrorOk;
  void handleError(asmjit::Error err, const char*, asmjit::BaseEmitter*) override {
    if (error == asmjit::kErrorOk) error = err;
  }
};

// Bit patterns of the constants the code reads.
constexpr uint64_t kAbsMask = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t kSignMask = 0x8000000000000000ull;

uint64_t bitsOf(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// The steam functions from the code: the interpreter's own routine on a and
// b, the result into the State's r; returns the status (0, or
// kStatusSteamUnresolved, which it also writes into the instruction's status
// word, for the code to add to the accumulator), or -1 when it raised (kept in
// JitCode::pending).
int steamFromCode(State* s, int op, int i, double a, double b) noexcept {
  try {
    const int status = steam(*s, op, a, b, s->r);
    if (status != 0) s->tasks[s->kt].inst[i].status = static_cast<int16_t>(status);
    if (s->runtime != nullptr && (status != 0 || s->steam.lastRange != 0)) [[unlikely]]
      steamEvents(*s, i, status);
    return status;
  } catch (...) {
    s->jit->pending = std::current_exception();
    return -1;
  }
}

// A set of places of the State (offsets of quality words) for the entry
// checks: open addressing over a power-of-two table, with the order of first
// insertion kept, so that the code generated is the same for the same words.
class PlaceSet {
 public:
  void reset(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected + 2) cap <<= 1;
    keys_.assign(cap, -1);
    on_.assign(cap, 0);
    order_.clear();
  }
  void set(int32_t key, bool on) {
    const size_t mask = keys_.size() - 1;
    size_t h = (static_cast<uint32_t>(key) * 2654435761u) & mask;
    while (keys_[h] != -1 && keys_[h] != key) h = (h + 1) & mask;
    if (keys_[h] == -1) {
      if (!on) return;
      keys_[h] = key;
      order_.push_back(h);
    }
    on_[h] = on;
  }
  template <typename F>
  void forEachOn(F f) const {
    for (size_t h : order_)
      if (on_[h]) f(keys_[h]);
  }

 private:
  std::vector<int32_t> keys_;
  std::vector<uint8_t> on_;
  std::vector<size_t> order_;
};

class Generator {
 public:
  Generator(State& s, int k, const JumpMap& m, int n, bool withGeneral, uint8_t* wantsGeneral)
      : s_(s), k_(k), m_(m), n_(n), withGeneral_(withGeneral), wantsGeneral_(wantsGeneral) {}

  // Assembles the task into code; false on any assembler error.
  bool assemble(asmjit::CodeHolder& code) {
    code.setErrorHandler(&errors_);
    a_ = std::make_unique<x86::Assembler>(&code);
    x86::Assembler& a = *a_;
    exit_ = a.newLabel();
    abort_ = a.newLabel();
    table_ = a.newLabel();
    absMask_ = a.newLabel();
    signMask_ = a.newLabel();
    constants_ = a.newLabel();
    const size_t slots = static_cast<size_t>(n_) + 2;
    decoded_.resize(slots);
    for (Variant& v : variants_) {
      v.starts.resize(slots);
      v.ends.resize(slots);
      v.inlines.assign(slots, asmjit::Label());
      if (&v == &variants_[kGeneralCode] && !withGeneral_) continue;
      for (int i = 1; i <= n_; ++i) {
        v.starts[static_cast<size_t>(i)] = a.newLabel();
        v.ends[static_cast<size_t>(i)] = a.newLabel();
      }
    }
    colds_.assign(slots, asmjit::Label());
    steamColds_.assign(slots, asmjit::Label());
    wordColds_.assign(slots, WordCold{});
    writes_.assign(slots, false);
    notEntry_ = a.newLabel();
    refuse_ = a.newLabel();
    handovers_.assign(slots, asmjit::Label());
    for (int i = 1; i <= n_; ++i)
      decoded_[static_cast<size_t>(i)] = decodeOperands(s_, k_, s_.tasks[k_].inst[i]);
    // Where the driver may enter: the first instruction, the one after each
    // run end, the targets of the task's jumps. Any other entry is refused
    // (the interpreter runs that straight run), so that the inline fetch of
    // an instruction can rely on the instruction before.
    entry_.assign(slots, false);
    entry_[1] = true;
    for (int i = 1; i <= n_; ++i)
      if (runEnd(i)) entry_[static_cast<size_t>(i) + 1] = true;
    const Task& task = s_.tasks[k_];
    for (int e = 1; e <= std::clamp(task.nif, 0, kMaxIf); ++e)
      if (task.ifs[e].jm >= 1 && task.ifs[e].jm <= n_) entry_[static_cast<size_t>(task.ifs[e].jm)] = true;
    for (int g = 1; g <= std::clamp(task.ngo, 0, kMaxGoto); ++g)
      if (task.gotos[g].jm >= 1 && task.gotos[g].jm <= n_) entry_[static_cast<size_t>(task.gotos[g].jm)] = true;
    // Only these choose a variant; the entries added below, where the
    // general variant goes on after a failure, are the general variant's.
    driverEntry_ = entry_;

    // Entry: int code(State* s, int from).
    a.push(x86::rbx);
    a.push(x86::r12);
    a.push(x86::r13);  // also aligns the stack to 16 bytes for calls from the code
    a.mov(x86::r13d, kQualityMax);
    a.mov(x86::rbx, x86::rdi);
    loadRegisters();
    a.movsxd(x86::rax, x86::esi);
    a.lea(x86::rcx, x86::ptr(table_));
    a.jmp(x86::qword_ptr(x86::rcx, x86::rax, 3));

    for (v_ = withGeneral_ ? kGeneralCode : kCleanCode; v_ <= kCleanCode; ++v_) {
      cache_.valid = false;
      for (int i = 1; i <= n_; ++i) instruction(i);
    }

    // Out-of-line paths, shared by both variants: the interpreter's code for
    // a division by zero, the square root of a negative value or NaN, and
    // the powers it decides. It may have stored nothing: the next
    // instruction is entered where it reads its operands from the State, in
    // the general variant (a failure adds to the accumulator).
    for (int i = 1; i <= n_; ++i) {
      if (!colds_[static_cast<size_t>(i)].isValid()) continue;
      a.bind(colds_[static_cast<size_t>(i)]);
      callInterpreter(i);
      a.jmp(after(i));
    }
    // A steam result out of reach in the clean variant: its status into the
    // accumulator, the store, and on in the general variant.
    for (int i = 1; i <= n_; ++i) {
      if (!steamColds_[static_cast<size_t>(i)].isValid()) continue;
      a.bind(steamColds_[static_cast<size_t>(i)]);
      a.test(x86::eax, x86::eax);
      a.js(abort_);
      a.mov(x86::eax, x86::eax);  // the status, zero-extended
      a.add(x86::r12, x86::rax);
      store(i, decoded_[static_cast<size_t>(i)]);
      a.jmp(after(i));
    }
    // A word that must saturate or that cancelled (general variant only):
    // stored by the interpreter's rule, and on where the next instruction
    // reads its operands from the State.
    for (int i = 1; i <= n_; ++i) {
      if (!wordColds_[static_cast<size_t>(i)].label.isValid()) continue;
      a.bind(wordColds_[static_cast<size_t>(i)].label);
      saveRegisters();
      a.mov(x86::rdi, x86::rbx);
      a.mov(x86::esi, i);
      a.mov(x86::rax, reinterpret_cast<uint64_t>(&storeFromCode));
      a.call(x86::rax);
      loadRegisters();
      a.jmp(wordColds_[static_cast<size_t>(i)].next);
    }
    // Without the general variant: the run goes on in the interpreter from
    // the next instruction (the driver finds no entry there), and the next
    // use of the task generates both variants.
    for (int i = 1; i <= n_; ++i) {
      if (!handovers_[static_cast<size_t>(i)].isValid()) continue;
      a.bind(handovers_[static_cast<size_t>(i)]);
      markWantsGeneral();
      a.mov(x86::eax, i);
      a.jmp(exit_);
    }
    // Entries into instructions whose inline fetch takes the previous result
    // from the registers.
    for (v_ = withGeneral_ ? kGeneralCode : kCleanCode; v_ <= kCleanCode; ++v_) {
      Variant& v = variants_[v_];
      const std::vector<bool>& entered = v_ == kGeneralCode ? entry_ : driverEntry_;
      for (int i = 1; i <= n_; ++i) {
        if (!v.inlines[static_cast<size_t>(i)].isValid() || !entered[static_cast<size_t>(i)]) continue;
        a.bind(v.starts[static_cast<size_t>(i)]);
        prologue(i, false);
        a.jmp(v.inlines[static_cast<size_t>(i)]);
      }
    }
    v_ = kGeneralCode;
    // The entries of the driver: the check that chooses the variant.
    dispatch_.assign(slots, asmjit::Label());
    entryChecks();

    a.bind(exit_);
    saveRegisters();
    const asmjit::Label leave = a.newLabel();
    a.bind(leave);
    a.pop(x86::r13);
    a.pop(x86::r12);
    a.pop(x86::rbx);
    a.ret();
    // A check that fails without the general variant: nothing was done.
    a.bind(refuse_);
    markWantsGeneral();
    // An entry the code does not have: nothing was done.
    a.bind(notEntry_);
    a.mov(x86::eax, kRefused);
    a.jmp(leave);
    // A stop inside the interpreter's code: the State is as it left it.
    a.bind(abort_);
    a.mov(x86::eax, kRaised);
    a.jmp(leave);

    a.align(asmjit::AlignMode::kData, 16);
    a.bind(absMask_);
    a.dq(kAbsMask);
    a.dq(kAbsMask);
    a.bind(signMask_);
    a.dq(kSignMask);
    a.dq(kSignMask);
    a.bind(constants_);
    for (double c : kConstants) a.dq(bitsOf(c));
    for (const auto& [label, bits] : embedded_) {
      a.bind(label);
      a.dq(bits);
    }
    a.align(asmjit::AlignMode::kData, 8);
    a.bind(table_);
    a.embedLabel(notEntry_);  // there is no instruction 0
    const Variant& general = variants_[kGeneralCode];
    for (int i = 1; i <= n_; ++i) {
      const size_t u = static_cast<size_t>(i);
      if (dispatch_[u].isValid()) a.embedLabel(dispatch_[u]);
      else if (!withGeneral_) a.embedLabel(notEntry_);
      else a.embedLabel(!general.inlines[u].isValid() || entry_[u] ? general.starts[u] : notEntry_);
    }
    return errors_.error == asmjit::kErrorOk && ok_;
  }

 private:
  enum { kGeneralCode = 0, kCleanCode = 1 };

  // Labels of one variant: where the jump table or another path enters
  // each instruction, the inline fetch when it differs from the entry's,
  // and the end of each instruction.
  struct Variant {
    std::vector<asmjit::Label> starts, inlines, ends;
  };

  // Constants read RIP-relative, by index.
  enum Const { kOne, kRound, kRoundLimit, kIntTol, kOverflow, kZeroCelsius, kConstCount };
  static constexpr double kConstants[kConstCount] = {
      1.0, kPowRound, kSmallPower + 1.0, kPowIntTol, kPowOverflow, kKelvin,
  };

  x86::Mem constant(Const c) { return x86::qword_ptr(constants_, static_cast<int32_t>(c) * 8); }

  // Offset of a place of the State, or -1 when it lies outside it.
  int64_t offsetOf(const void* p) const {
    const char* base = reinterpret_cast<const char*>(&s_);
    const char* q = static_cast<const char*>(p);
    if (q < base || q >= base + sizeof(State)) return -1;
    return q - base;
  }
  x86::Mem field(const void* p) { return x86::qword_ptr(x86::rbx, static_cast<int32_t>(offsetOf(p))); }
  x86::Mem field32(const void* p) { return x86::dword_ptr(x86::rbx, static_cast<int32_t>(offsetOf(p))); }
  x86::Mem field16(const void* p) { return x86::word_ptr(x86::rbx, static_cast<int32_t>(offsetOf(p))); }

  // Loads an operand's value. A place outside the State is one of the
  // executor's immutable constants (the neutral operand's 0.0).
  void loadValue(const x86::Xmm& reg, const double* p) {
    x86::Assembler& a = *a_;
    if (offsetOf(p) >= 0) {
      a.movsd(reg, field(p));
      return;
    }
    const uint64_t bits = bitsOf(*p);
    if (bits == 0) {
      a.xorpd(reg, reg);
      return;
    }
    const asmjit::Label l = a.newLabel();
    embedded_.emplace_back(l, bits);
    a.movsd(reg, x86::qword_ptr(l));
  }

  // The word's 32-bit pattern, zero-extended, onto the packed accumulator
  // (movsx into eax clears the upper half of rax).
  void addQuality(const int16_t* q) {
    x86::Assembler& a = *a_;
    if (offsetOf(q) >= 0) {
      a.movsx(x86::eax, field16(q));
      a.add(x86::r12, x86::rax);
    } else if (*q != 0) {
      a.mov(x86::eax, static_cast<int32_t>(*q));
      a.add(x86::r12, x86::rax);
    }
  }

  // Copies an 8-character name into a register of the State.
  void copyName(Name8& to, const char* from) {
    x86::Assembler& a = *a_;
    if (offsetOf(from) >= 0) {
      a.mov(x86::rax, field(from));
    } else {
      uint64_t bits;
      std::memcpy(&bits, from, sizeof bits);
      a.mov(x86::rax, bits);
    }
    a.mov(field(to.data()), x86::rax);
  }

  // Before a call that may raise or read the State: the registers and the
  // display names of instruction i into the State as the interpreter keeps
  // them, and the State as the first argument.
  void beforeCall(int i) {
    const DecodedInst& d = decoded_[static_cast<size_t>(i)];
    saveRegisters();
    copyName(s_.nameA, d.nameA);
    copyName(s_.nameB, d.nameB);
    a_->mov(x86::rdi, x86::rbx);
  }

  // The registers back into the State, the interpreter's code for
  // instruction i, the registers it may have changed back out.
  void callInterpreter(int i) {
    x86::Assembler& a = *a_;
    beforeCall(i);
    a.mov(x86::esi, i);
    a.mov(x86::rax, reinterpret_cast<uint64_t>(&operateFromCode));
    a.call(x86::rax);
    a.test(x86::eax, x86::eax);
    a.jnz(abort_);
    loadRegisters();
  }

  // The executor registers a, b, r and the quality accumulator, which the
  // code keeps in xmm0, xmm1, xmm2 and r12, out to the State and back; the
  // accumulator as unpackQuality and packQuality do it. Both leave rax alone
  // (it holds the value returned at the exit) and use rcx.
  void saveRegisters() {
    x86::Assembler& a = *a_;
    a.movsd(field(&s_.a), x86::xmm0);
    a.movsd(field(&s_.b), x86::xmm1);
    a.movsd(field(&s_.r), x86::xmm2);
    a.mov(field32(&s_.qacc), x86::r12d);
    a.mov(x86::ecx, 0x7FFFFFFF);
    a.cmp(x86::r12, x86::rcx);
    a.seta(x86::cl);
    a.movzx(x86::ecx, x86::cl);
    a.mov(field32(&s_.qneg), x86::ecx);
  }
  void loadRegisters() {
    x86::Assembler& a = *a_;
    a.movsd(x86::xmm0, field(&s_.a));
    a.movsd(x86::xmm1, field(&s_.b));
    a.movsd(x86::xmm2, field(&s_.r));
    a.movsxd(x86::r12, field32(&s_.qacc));
    a.mov(x86::ecx, field32(&s_.qneg));
    a.test(x86::ecx, x86::ecx);
    a.setnz(x86::cl);
    a.movzx(x86::ecx, x86::cl);
    a.shl(x86::rcx, 32);
    a.add(x86::r12, x86::rcx);
  }

  // r = f(s, arg, a, i) for a routine that neither fails nor raises; a and
  // b stay in the State across the call.
  void callFunction(uint64_t f, int arg, int i) {
    x86::Assembler& a = *a_;
    a.movsd(field(&s_.a), x86::xmm0);
    a.movsd(field(&s_.b), x86::xmm1);
    a.mov(x86::rdi, x86::rbx);
    a.mov(x86::esi, arg);
    a.mov(x86::edx, i);
    a.mov(x86::rax, f);
    a.call(x86::rax);
    a.movapd(x86::xmm2, x86::xmm0);
    a.movsd(x86::xmm0, field(&s_.a));
    a.movsd(x86::xmm1, field(&s_.b));
  }

  // A steam function straight into the library's routine, with the State as
  // the interpreter would leave it should the routine raise. The status it
  // returns (0, or 6 for a result out of reach) goes into the accumulator;
  // in the clean variant a status of 6 leaves for the general one.
  void callSteam(int i, int op) {
    x86::Assembler& a = *a_;
    beforeCall(i);
    a.mov(x86::esi, op);
    a.mov(x86::edx, i);
    a.mov(x86::rax, reinterpret_cast<uint64_t>(&steamFromCode));
    a.call(x86::rax);
    a.movsd(x86::xmm0, field(&s_.a));
    a.movsd(x86::xmm1, field(&s_.b));
    a.movsd(x86::xmm2, field(&s_.r));
    a.test(x86::eax, x86::eax);
    if (v_ == kCleanCode) {
      asmjit::Label& l = steamColds_[static_cast<size_t>(i)];
      if (!l.isValid()) l = a.newLabel();
      a.jnz(l);
      return;
    }
    a.js(abort_);
    a.mov(x86::eax, x86::eax);  // the status, zero-extended
    a.add(x86::r12, x86::rax);
  }

  asmjit::Label cold(int i) {
    after(i);  // where the interpreter's code returns
    asmjit::Label& l = colds_[static_cast<size_t>(i)];
    if (!l.isValid()) l = a_->newLabel();
    return l;
  }

  // Where the run goes on after instruction i once the accumulator may
  // differ from 0: in the general variant, or without it in the interpreter.
  asmjit::Label after(int i) {
    if (withGeneral_) return generalAfter(i);
    if (runEnd(i)) return variants_[kCleanCode].ends[static_cast<size_t>(i)];
    asmjit::Label& l = handovers_[static_cast<size_t>(i)];
    if (!l.isValid()) l = a_->newLabel();
    return l;
  }

  void markWantsGeneral() {
    x86::Assembler& a = *a_;
    a.mov(x86::rax, reinterpret_cast<uint64_t>(wantsGeneral_));
    a.mov(x86::byte_ptr(x86::rax), 1);
  }

  // Where the general variant goes on after instruction i: its end when it
  // ends a run, else the entry of the next instruction.
  asmjit::Label generalAfter(int i) {
    if (runEnd(i)) return variants_[kGeneralCode].ends[static_cast<size_t>(i)];
    entry_[static_cast<size_t>(i) + 1] = true;
    return variants_[kGeneralCode].starts[static_cast<size_t>(i) + 1];
  }

  // The result and its word. In the general variant a word that must
  // saturate or that cancelled (the packed accumulator above kQualityMax,
  // held in r13) is stored out of line by the interpreter's rule; in the
  // clean variant the accumulator is 0.
  void store(int i, const DecodedInst& d) {
    x86::Assembler& a = *a_;
    if (offsetOf(d.r) < 0 || offsetOf(d.qr) < 0) {
      ok_ = false;  // the interpreter stores only into the State
      return;
    }
    if (v_ == kGeneralCode) {
      WordCold& w = wordColds_[static_cast<size_t>(i)];
      if (!w.label.isValid()) {
        w.label = a.newLabel();
        w.next = after(i);
      }
      a.cmp(x86::r12, x86::r13);
      a.ja(w.label);
    }
    a.movsd(field(d.r), x86::xmm2);
    a.mov(field16(d.qr), x86::r12w);
  }

  // Jumps to `to` unless xmm3 holds a magnitude within the power limit.
  void overflowCheck(const asmjit::Label& to) {
    x86::Assembler& a = *a_;
    a.movapd(x86::xmm5, x86::xmm3);
    a.andpd(x86::xmm5, x86::ptr(absMask_));
    a.ucomisd(x86::xmm5, constant(kOverflow));
    a.ja(to);
  }

  // a ** b for a small integer exponent, as smallIntegerPower: into xmm2,
  // or to the interpreter's power.
  void power(int i) {
    x86::Assembler& a = *a_;
    const asmjit::Label general = cold(i);
    a.movapd(x86::xmm3, x86::xmm1);
    a.andpd(x86::xmm3, x86::ptr(absMask_));  // |b|
    a.movapd(x86::xmm4, x86::xmm3);
    a.addsd(x86::xmm4, constant(kRound));  // |b| + 0.001f
    a.movsd(x86::xmm5, constant(kRoundLimit));
    a.ucomisd(x86::xmm5, x86::xmm4);
    a.jbe(general);  // not below the limit (or NaN)
    a.cvttsd2si(x86::ecx, x86::xmm4);  // n
    a.cvtsi2sd(x86::xmm5, x86::ecx);
    a.movapd(x86::xmm6, x86::xmm3);
    a.subsd(x86::xmm6, x86::xmm5);  // |b| - n
    a.movsd(x86::xmm5, constant(kIntTol));
    a.ucomisd(x86::xmm5, x86::xmm6);
    a.jbe(general);  // not an integer
    a.movsd(x86::xmm3, constant(kOne));
    const asmjit::Label done = a.newLabel(), upLoop = a.newLabel(), downLoop = a.newLabel();
    a.test(x86::ecx, x86::ecx);
    a.jz(done);
    a.xorpd(x86::xmm4, x86::xmm4);
    a.ucomisd(x86::xmm1, x86::xmm4);
    a.jbe(downLoop);  // b > 0 multiplies, anything else divides
    a.bind(upLoop);
    a.mulsd(x86::xmm3, x86::xmm0);
    overflowCheck(general);
    a.dec(x86::ecx);
    a.jnz(upLoop);
    a.jmp(done);
    a.bind(downLoop);
    a.divsd(x86::xmm3, x86::xmm0);
    overflowCheck(general);
    a.dec(x86::ecx);
    a.jnz(downLoop);
    a.bind(done);
    a.movapd(x86::xmm2, x86::xmm3);
  }

  bool runEnd(int i) const { return i == n_ || m_.firstIf[i] != 0 || m_.firstGoto[i] != 0; }

  // Status clear, accumulator reset, the fetch of A and B with their
  // quality words (none in the clean variant); with `cached`, an operand in
  // the place the instruction before stored into is taken from xmm2 and its
  // quality word from r12w as it was stored.
  void prologue(int i, bool cached) {
    x86::Assembler& a = *a_;
    const Instruction& in = s_.tasks[k_].inst[i];
    const DecodedInst& d = decoded_[static_cast<size_t>(i)];
    const bool clean = v_ == kCleanCode;
    const bool fromA = cached && d.a == cache_.r && d.qa == cache_.qr;
    const bool fromB = cached && d.b == cache_.r && d.qb == cache_.qr;
    a.mov(field16(&s_.tasks[k_].inst[i].status), 0);
    if ((fromA || fromB) && !clean) a.movsx(x86::ecx, x86::r12w);  // clears the upper half of rcx
    if (in.mark > 0) a.xor_(x86::r12d, x86::r12d);
    if (fromA) {
      a.movapd(x86::xmm0, x86::xmm2);
      if (!clean) a.add(x86::r12, x86::rcx);
    } else {
      loadValue(x86::xmm0, d.a);
      if (!clean) addQuality(d.qa);
    }
    if (fromB) {
      a.movapd(x86::xmm1, x86::xmm2);
      if (!clean) a.add(x86::r12, x86::rcx);
    } else {
      loadValue(x86::xmm1, d.b);
      if (!clean) addQuality(d.qb);
    }
  }

  // The machine code of an opcode the table marks kInline, into xmm2 (or
  // the saved arguments); false for one it has none for.
  bool inlineOperation(int i, int op) {
    x86::Assembler& a = *a_;
    switch (op) {
      case kAdd: a.movapd(x86::xmm2, x86::xmm0); a.addsd(x86::xmm2, x86::xmm1); break;
      case kSub: a.movapd(x86::xmm2, x86::xmm0); a.subsd(x86::xmm2, x86::xmm1); break;
      case kMul: a.movapd(x86::xmm2, x86::xmm0); a.mulsd(x86::xmm2, x86::xmm1); break;
      case kDiv: {
        // |b| <= 0 is b equal to zero of either sign; NaN divides.
        const asmjit::Label divide = a.newLabel();
        a.xorpd(x86::xmm3, x86::xmm3);
        a.ucomisd(x86::xmm1, x86::xmm3);
        a.jp(divide);
        a.je(cold(i));
        a.bind(divide);
        a.movapd(x86::xmm2, x86::xmm0);
        a.divsd(x86::xmm2, x86::xmm1);
        break;
      }
      case kPow: power(i); break;
      case kMove: a.movapd(x86::xmm2, x86::xmm0); break;
      case kNeg: a.movapd(x86::xmm2, x86::xmm0); a.xorpd(x86::xmm2, x86::ptr(signMask_)); break;
      case kAbs: a.movapd(x86::xmm2, x86::xmm0); a.andpd(x86::xmm2, x86::ptr(absMask_)); break;
      case kSqrt:
        // a < 0 fails; NaN goes to the interpreter as well.
        a.xorpd(x86::xmm3, x86::xmm3);
        a.ucomisd(x86::xmm0, x86::xmm3);
        a.jb(cold(i));
        a.sqrtsd(x86::xmm2, x86::xmm0);
        break;
      // r = a < b ? b : a and r = b < a ? b : a: maxsd and minsd with b as
      // the destination return a when the comparison is false (NaN, zeros).
      case kMax: a.movapd(x86::xmm2, x86::xmm1); a.maxsd(x86::xmm2, x86::xmm0); break;
      case kMin: a.movapd(x86::xmm2, x86::xmm1); a.minsd(x86::xmm2, x86::xmm0); break;
      case kSwiSave:
      case kIfSave:
      case kCurveSave: a.movsd(field(&s_.savedFirst), x86::xmm0); break;
      case kSwi: {
        const asmjit::Label keep = a.newLabel();
        a.movsd(x86::xmm2, field(&s_.savedFirst));
        a.xorpd(x86::xmm3, x86::xmm3);
        a.ucomisd(x86::xmm1, x86::xmm3);
        a.jbe(keep);  // s > 0 takes y (= a); NaN keeps x
        a.movapd(x86::xmm2, x86::xmm0);
        a.bind(keep);
        break;
      }
      case kGasSave1:
        a.movapd(x86::xmm3, x86::xmm0);
        a.addsd(x86::xmm3, constant(kZeroCelsius));
        a.cvtsd2ss(x86::xmm3, x86::xmm3);
        a.movss(field32(&s_.g1), x86::xmm3);
        a.cvtsd2ss(x86::xmm3, x86::xmm1);
        a.movss(field32(&s_.g2), x86::xmm3);
        break;
      case kGasSave2:
        a.cvtsd2ss(x86::xmm3, x86::xmm0);
        a.movss(field32(&s_.g3), x86::xmm3);
        a.cvtsd2ss(x86::xmm3, x86::xmm1);
        a.movss(field32(&s_.g4), x86::xmm3);
        break;
      case kInterSave1:
        a.movsd(field(&s_.im), x86::xmm0);
        a.movsd(field(&s_.ix), x86::xmm1);
        break;
      case kInterSave2:
        a.movsd(field(&s_.ix1), x86::xmm0);
        a.movsd(field(&s_.ix2), x86::xmm1);
        break;
      case kInterSave3:
        a.movsd(field(&s_.ix3), x86::xmm0);
        a.movsd(field(&s_.iy1), x86::xmm1);
        break;
      default: return false;
    }
    return true;
  }

  // The code of instruction i in the current variant.
  void instruction(int i) {
    x86::Assembler& a = *a_;
    Variant& v = variants_[v_];
    const Instruction& in = s_.tasks[k_].inst[i];
    const DecodedInst& d = decoded_[static_cast<size_t>(i)];

    // The result of the instruction before is still in xmm2 and the low
    // half of r12 when this one reads the same place: no round trip through
    // memory on the chain of a statement.
    const bool cached = cache_.valid && ((d.a == cache_.r && d.qa == cache_.qr) || (d.b == cache_.r && d.qb == cache_.qr));
    if (cached) {
      v.inlines[static_cast<size_t>(i)] = a.newLabel();
      prologue(i, true);
      a.bind(v.inlines[static_cast<size_t>(i)]);
    } else {
      a.bind(v.starts[static_cast<size_t>(i)]);
      prologue(i, false);
    }
    cache_.valid = false;
    const int op = in.op;
    // The route follows from the instruction table's paths column.
    bool stores = true;
    if (takesPath(op, kInline)) {
      if (!inlineOperation(i, op)) ok_ = false;  // marked inline, but no machine code for it here
    } else if (takesPath(op, kCall)) {
      if (in.isTableCall()) callFunction(reinterpret_cast<uint64_t>(&tableFromCode), in.tableFunction(), i);
      else callSteam(i, op);
    } else {
      // The interpreter's code computes and stores (for what is not an
      // instruction it settles the accumulator, as after every instruction);
      // in the clean variant a failure it added to the accumulator leaves
      // for the general one.
      callInterpreter(i);
      if (v_ == kCleanCode) {
        a.test(x86::r12, x86::r12);
        a.jnz(after(i));
      }
      stores = false;
    }
    if (stores) {
      store(i, d);
      cache_ = {true, d.r, d.qr};
      writes_[static_cast<size_t>(i)] = true;
    }
    a.bind(v.ends[static_cast<size_t>(i)]);
    if (runEnd(i)) {
      cache_.valid = false;
      copyName(s_.nameA, d.nameA);
      copyName(s_.nameB, d.nameB);
      a.mov(x86::eax, i);
      a.jmp(exit_);
    }
  }

  // For every entry of the driver, the check of the clean variant: the
  // accumulator (unless the entry's marker resets it first) and the quality
  // word of every place the rest of its run reads before storing into it,
  // ORed in four independent chains; all 0 enters the clean variant, any
  // other the general one. The places are gathered backwards over each run,
  // so that each entry's set is that of the run from it on.
  void entryChecks() {
    x86::Assembler& a = *a_;
    const x86::Gp acc32[4] = {x86::eax, x86::ecx, x86::edx, x86::r8d};
    const x86::Gp acc16[4] = {x86::ax, x86::cx, x86::dx, x86::r8w};
    PlaceSet places;
    std::vector<int32_t> check;
    int last = n_;
    for (int i = n_; i >= 1; --i) {
      if (runEnd(i)) {
        last = i;
        int first = i;
        while (first > 1 && !runEnd(first - 1)) --first;
        places.reset(static_cast<size_t>(3 * (last - first + 1)));
      }
      const DecodedInst& d = decoded_[static_cast<size_t>(i)];
      if (writes_[static_cast<size_t>(i)]) places.set(static_cast<int32_t>(offsetOf(d.qr)), false);
      for (const int16_t* q : {d.qa, d.qb})
        if (offsetOf(q) >= 0) places.set(static_cast<int32_t>(offsetOf(q)), true);
      const size_t u = static_cast<size_t>(i);
      if (!driverEntry_[u]) continue;
      check.clear();
      places.forEachOn([&](int32_t off) { check.push_back(off); });
      dispatch_[u] = a.newLabel();
      a.bind(dispatch_[u]);
      const Variant& clean = variants_[kCleanCode];
      const Variant& general = variants_[kGeneralCode];
      const asmjit::Label toClean = clean.starts[u];
      const asmjit::Label toGeneral = general.starts[u];
      const bool reset = s_.tasks[k_].inst[i].mark > 0;
      if (reset) {
        a.xor_(x86::eax, x86::eax);
      } else {
        // The whole packed accumulator: a cancelled sum is 0 in its low half.
        a.mov(x86::rax, x86::r12);
        a.shr(x86::rax, 32);
        a.or_(x86::eax, x86::r12d);
      }
      for (size_t j = 0; j < check.size(); ++j) {
        const x86::Mem q = x86::word_ptr(x86::rbx, check[j]);
        if (j >= 1 && j < 4) a.movzx(acc32[j], q);
        else a.or_(acc16[j % 4], q);
      }
      for (size_t j = 1; j < 4 && j < check.size(); ++j) a.or_(x86::eax, acc32[j]);
      a.test(x86::eax, x86::eax);
      a.jz(toClean);
      a.jmp(withGeneral_ ? toGeneral : refuse_);
    }
  }

  State& s_;
  const int k_;
  const JumpMap& m_;
  const int n_;
  const bool withGeneral_;
  uint8_t* const wantsGeneral_;
  FirstError errors_;
  std::unique_ptr<x86::Assembler> a_;
  std::vector<bool> entry_, driverEntry_;
  asmjit::Label exit_, abort_, notEntry_, refuse_, table_, absMask_, signMask_, constants_;
  Variant variants_[2];
  int v_ = kGeneralCode;
  // colds_: the interpreter's code after a failure; steamColds_: a steam
  // status in the clean variant; dispatch_: the entry checks.
  std::vector<asmjit::Label> colds_, steamColds_, dispatch_, handovers_;
  // A word the interpreter's rule stores (general variant), and where the
  // code goes on after it.
  struct WordCold {
    asmjit::Label label, next;
  };
  std::vector<WordCold> wordColds_;
  std::vector<bool> writes_;  // the code itself stores the result of the instruction
  struct {
    bool valid = false;
    const double* r = nullptr;
    const int16_t* qr = nullptr;
  } cache_;
  std::vector<DecodedInst> decoded_;
  std::vector<std::pair<asmjit::Label, uint64_t>> embedded_;
  bool ok_ = true;
};

// Assembles, places and protects the code of task k; false leaves t without
// code.
bool generate(State& s, JitCode& jc, JitTask& t, int k, const JumpMap& m, int n) {
  asmjit::CodeHolder code;
  if (code.init(asmjit::Environment::host()) != asmjit::kErrorOk) return false;
  // About 40 bytes per instruction and variant: one buffer, no regrowth.
  code.reserveBuffer(&code.textSection()->buffer(), static_cast<size_t>(n) * (t.general ? 96 : 48) + 4096);
  Generator g(s, k, m, n, t.general, &t.wantsGeneral);
  if (!g.assemble(code)) return false;
  if (code.flatten() != asmjit::kErrorOk || code.resolveUnresolvedLinks() != asmjit::kErrorOk) return false;
  const size_t size = code.codeSize();
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
  const size_t bytes = (size + page - 1) / page * page;
  if (bytes == 0 || jc.used + bytes > jc.limit) return false;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return false;
  const bool placed =
      code.relocateToBase(reinterpret_cast<uint64_t>(pages)) == asmjit::kErrorOk &&
      code.copyFlattenedData(pages, bytes, asmjit::CopySectionFlags::kPadTargetBuffer) == asmjit::kErrorOk &&
      ::mprotect(pages, bytes, PROT_READ | PROT_EXEC) == 0;
  if (!placed) {
    ::munmap(pages, bytes);
    return false;
  }
  t.pages = pages;
  t.size = bytes;
  t.entry = reinterpret_cast<JitTask::Entry>(pages);
  jc.used += bytes;
  return true;
}

}  // namespace

void JitCode::release(JitTask& t) {
  if (t.pages != nullptr) {
    ::munmap(t.pages, t.size);
    used -= t.size;
  }
  t.pages = nullptr;
  t.size = 0;
  t.entry = nullptr;
}

bool jitAvailable() { return true; }

#else  // no generator in this build: the interpreter runs everything

void JitCode::release(JitTask& t) { t.entry = nullptr; }

bool jitAvailable() { return false; }

#endif

JitCode::~JitCode() {
  for (JitTask& t : tasks) release(t);
}

const JitTask* jitTask(State& s, int k, const JumpMap& m, int n) {
#if defined(TERVIN_HAVE_ASMJIT)
  if (k < 1 || k > kTasks || n < 1 || n > kMaxInst) return nullptr;
  JitCode& jc = codeOf(s);
  if (!jc.enabled) return nullptr;
  JitTask& t = jc.tasks[static_cast<size_t>(k)];
  // The tables' version current: the code is that of these words, with no
  // look at them. A new version whose words are those of the code (a compile
  // of the same sources, a reload of the image just written) keeps it.
  if (t.generated && t.n == n && t.jumpVersion == m.version) {
    bool current = t.tablesVersion == s.tablesVersion;
    if (!current && sameWords(&s.tasks[static_cast<size_t>(k)].inst[1], &t.words[1], n)) {
      t.tablesVersion = s.tablesVersion;
      current = true;
    }
    if (current && (t.wantsGeneral == 0 || t.general || t.entry == nullptr)) return t.entry != nullptr ? &t : nullptr;
  }
  const Instruction* inst = &s.tasks[static_cast<size_t>(k)].inst[1];
  jc.release(t);
  t.general = t.wantsGeneral != 0;
  t.generated = true;
  t.n = n;
  t.tablesVersion = s.tablesVersion;
  t.jumpVersion = m.version;
  std::copy(inst, inst + n, &t.words[1]);
  try {
    if (!generate(s, jc, t, k, m, n)) jc.release(t);
  } catch (const std::bad_alloc&) {
    jc.release(t);
  }
  return t.entry != nullptr ? &t : nullptr;
#else
  (void)s, (void)k, (void)m, (void)n;
  return nullptr;  // no generator in this build: the interpreter runs every task
#endif
}

int jitRun(State& s, const JitTask& code, int from) {
  if (code.entry == nullptr || from < 1 || from > code.n) return kRefused;
  if (s.indx[25] > 0) applyAtmosphere(s);
  const int last = code.entry(&s, from);
  if (last == kRaised) {
    std::exception_ptr e = std::move(s.jit->pending);
    s.jit->pending = nullptr;
    std::rethrow_exception(e);
  }
  // The clean variant could not serve: both variants now, for the rest of
  // this calculation and the next ones (the same JitTask, new code; null
  // code when the generation fails, and the interpreter runs the task).
  if (code.wantsGeneral != 0 && !code.general && s.kt >= 1 && s.kt <= kTasks)
    jitTask(s, s.kt, s.jumpMaps[static_cast<size_t>(s.kt)], code.n);
  return last;
}

void setJitEnabled(State& s, bool on) { codeOf(s).enabled = on; }

void setJitCodeLimit(State& s, size_t bytes) { codeOf(s).limit = bytes; }

}  // namespace tervin::exec
