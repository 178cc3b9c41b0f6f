// The code generator: x86-64 machine code per task with asmjit's assembler,
// in pages of our own that are writable while the code is copied in and
// executable afterwards, never both. Each instruction becomes the status
// clear, the accumulator reset of a positive statement marker, the loads of A
// and B with the quality additions of the operands that have a quality word,
// the scalar SSE2 operation and the stores of the result and its quality
// word, in XQT's order. Registers across the code: rbx the State, r12d the
// quality accumulator, xmm0/xmm1/xmm2 the registers a, b and r; they are
// written back to the State at the end of every straight run and before every
// call into the interpreter, so that the interpreter's code sees the State it
// would see itself.
//
// The code holds no pointer into the tables, only offsets from the State it
// is called with, and reads every value, quality word and name from the
// tables when it runs; what it takes from the instructions (words 1 to 5,
// the count, the jump positions) is kept beside it and compared before every
// use.
#include "executor/jit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "executor/builtins.h"
#include "isa/opcodes.h"
#include "executor/xqt.h"

#if defined(TERVIN_HAVE_ASMJIT)
#include <sys/mman.h>
#include <unistd.h>

#include <asmjit/x86.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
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
  uint32_t jumpVersion = 0;
  std::array<Instruction, kMaxInst + 1> words{};  // status words are never compared

  Entry entry = nullptr;
  void* pages = nullptr;
  size_t size = 0;
};

class JitCode {
 public:
  bool enabled = true;
  bool avx2 = false;  // the word check may use 256-bit vectors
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
#if defined(TERVIN_HAVE_ASMJIT) && defined(__SSE2__)
    s.jit->avx2 = __builtin_cpu_supports("avx2");
#endif
  }
  return *s.jit;
}

#if defined(TERVIN_HAVE_ASMJIT)
// Words 1 to 5 of instructions 1..n equal to the copy (word 6, the status,
// is the executor's own and is not compared). Blocks of instructions are
// compared as vectors of 16-bit lanes with the status lanes masked out:
// every sixth lane, starting with lane 5.
alignas(32) constexpr int16_t kWordMask[48] = {
    -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0,
    -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0};

bool sameTail(const Instruction* cur, const Instruction* kept, int from, int n) {
  for (int i = from; i < n; ++i) {
    const Instruction &x = cur[i], &y = kept[i];
    if (x.a != y.a || x.op != y.op || x.b != y.b || x.r != y.r || x.mark != y.mark) return false;
  }
  return true;
}

#if defined(__SSE2__)
// Four instructions (48 bytes, three vectors) at a time.
bool sameWordsSse2(const Instruction* cur, const Instruction* kept, int n) {
  const __m128i* m = reinterpret_cast<const __m128i*>(kWordMask);
  const __m128i m0 = _mm_load_si128(m), m1 = _mm_load_si128(m + 1), m2 = _mm_load_si128(m + 2);
  const char* p = reinterpret_cast<const char*>(cur);
  const char* q = reinterpret_cast<const char*>(kept);
  __m128i diff = _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= n; i += 4, p += 48, q += 48) {
    auto word = [&](int k, __m128i mask) {
      return _mm_and_si128(mask, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k))));
    };
    diff = _mm_or_si128(diff, _mm_or_si128(word(0, m0), _mm_or_si128(word(1, m1), word(2, m2))));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xFFFF) return false;
  return sameTail(cur, kept, i, n);
}

// Eight instructions (96 bytes, three vectors) at a time.
[[gnu::target("avx2")]] bool sameWordsAvx2(const Instruction* cur, const Instruction* kept, int n) {
  const __m256i* m = reinterpret_cast<const __m256i*>(kWordMask);
  const __m256i m0 = _mm256_load_si256(m), m1 = _mm256_load_si256(m + 1), m2 = _mm256_load_si256(m + 2);
  const char* p = reinterpret_cast<const char*>(cur);
  const char* q = reinterpret_cast<const char*>(kept);
  __m256i diff = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= n; i += 8, p += 96, q += 96) {
    const __m256i d0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    const __m256i d1 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)));
    const __m256i d2 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 64)));
    diff = _mm256_or_si256(diff, _mm256_or_si256(_mm256_and_si256(d0, m0),
                                                 _mm256_or_si256(_mm256_and_si256(d1, m1), _mm256_and_si256(d2, m2))));
  }
  if (!_mm256_testz_si256(diff, diff)) return false;
  return sameTail(cur, kept, i, n);
}
#endif

bool sameWords(const JitCode& jc, const Instruction* cur, const Instruction* kept, int n) {
  static_assert(sizeof(Instruction) == 12);
#if defined(__SSE2__)
  return jc.avx2 ? sameWordsAvx2(cur, kept, n) : sameWordsSse2(cur, kept, n);
#else
  return sameTail(cur, kept, 0, n);
#endif
}
#endif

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
// raises.
double tableFromCode(State* s, int j, double a) noexcept {
  double r = 0.0;
  FANC(*s, j, a, r);
  return r;
}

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

class Generator {
 public:
  Generator(State& s, int k, const JumpMap& m, int n) : s_(s), k_(k), m_(m), n_(n) {}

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
    decoded_.resize(static_cast<size_t>(n_) + 1);
    starts_.resize(static_cast<size_t>(n_) + 1);
    inlines_.assign(static_cast<size_t>(n_) + 1, asmjit::Label());
    ends_.resize(static_cast<size_t>(n_) + 1);
    colds_.assign(static_cast<size_t>(n_) + 1, asmjit::Label());
    for (int i = 1; i <= n_; ++i) {
      starts_[static_cast<size_t>(i)] = a.newLabel();
      ends_[static_cast<size_t>(i)] = a.newLabel();
    }
    notEntry_ = a.newLabel();
    // Where the driver may enter: the first instruction, the one after each
    // run end, the targets of the task's jumps. Any other entry is refused
    // (the interpreter runs that straight run), so that the inline fetch of
    // an instruction can rely on the instruction before.
    entry_.assign(static_cast<size_t>(n_) + 2, false);
    entry_[1] = true;
    for (int i = 1; i <= n_; ++i)
      if (runEnd(i)) entry_[static_cast<size_t>(i) + 1] = true;
    const Task& task = s_.tasks[k_];
    for (int e = 1; e <= std::clamp(task.nif, 0, kMaxIf); ++e)
      if (task.ifs[e].jm >= 1 && task.ifs[e].jm <= n_) entry_[static_cast<size_t>(task.ifs[e].jm)] = true;
    for (int g = 1; g <= std::clamp(task.ngo, 0, kMaxGoto); ++g)
      if (task.gotos[g].jm >= 1 && task.gotos[g].jm <= n_) entry_[static_cast<size_t>(task.gotos[g].jm)] = true;

    // Entry: int code(State* s, int from).
    a.push(x86::rbx);
    a.push(x86::r12);
    a.sub(x86::rsp, 8);  // calls from the code need a 16-byte aligned stack
    a.mov(x86::rbx, x86::rdi);
    loadRegisters();
    a.movsxd(x86::rax, x86::esi);
    a.lea(x86::rcx, x86::ptr(table_));
    a.jmp(x86::qword_ptr(x86::rcx, x86::rax, 3));

    for (int i = 1; i <= n_; ++i) instruction(i);

    // Out-of-line paths: the interpreter's code for a division by zero, the
    // square root of a negative value or NaN, and the powers it decides. It
    // may have stored nothing: the next instruction is entered where it
    // reads its operands from the State.
    for (int i = 1; i <= n_; ++i) {
      if (!colds_[static_cast<size_t>(i)].isValid()) continue;
      a.bind(colds_[static_cast<size_t>(i)]);
      callInterpreter(i);
      a.jmp(runEnd(i) ? ends_[static_cast<size_t>(i)] : starts_[static_cast<size_t>(i) + 1]);
    }
    // Entries from the jump table into instructions whose inline fetch takes
    // the previous result from the registers.
    for (int i = 1; i <= n_; ++i) {
      if (!inlines_[static_cast<size_t>(i)].isValid() || !entry_[static_cast<size_t>(i)]) continue;
      a.bind(starts_[static_cast<size_t>(i)]);
      prologue(i, false);
      a.jmp(inlines_[static_cast<size_t>(i)]);
    }

    a.bind(exit_);
    saveRegisters();
    const asmjit::Label leave = a.newLabel();
    a.bind(leave);
    a.add(x86::rsp, 8);
    a.pop(x86::r12);
    a.pop(x86::rbx);
    a.ret();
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
    for (int i = 1; i <= n_; ++i) {
      const bool stub = !inlines_[static_cast<size_t>(i)].isValid() || entry_[static_cast<size_t>(i)];
      a.embedLabel(stub ? starts_[static_cast<size_t>(i)] : notEntry_);
    }
    return errors_.error == asmjit::kErrorOk && ok_;
  }

 private:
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

  void addQuality(const int16_t* q) {
    x86::Assembler& a = *a_;
    if (offsetOf(q) >= 0) {
      a.movsx(x86::eax, field16(q));
      a.add(x86::r12d, x86::eax);
    } else if (*q != 0) {
      a.add(x86::r12d, static_cast<int32_t>(*q));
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

  // The registers back into the State, the interpreter's code for
  // instruction i, the registers it may have changed back out.
  void callInterpreter(int i) {
    x86::Assembler& a = *a_;
    const DecodedInst& d = decoded_[static_cast<size_t>(i)];
    saveRegisters();
    copyName(s_.nameA, d.nameA);
    copyName(s_.nameB, d.nameB);
    a.mov(x86::rdi, x86::rbx);
    a.mov(x86::esi, i);
    a.mov(x86::rax, reinterpret_cast<uint64_t>(&operateFromCode));
    a.call(x86::rax);
    a.test(x86::eax, x86::eax);
    a.jnz(abort_);
    loadRegisters();
  }

  // The executor registers a, b, r and the quality accumulator, which the
  // code keeps in xmm0, xmm1, xmm2 and r12d, out to the State and back.
  void saveRegisters() {
    x86::Assembler& a = *a_;
    a.movsd(field(&s_.a), x86::xmm0);
    a.movsd(field(&s_.b), x86::xmm1);
    a.movsd(field(&s_.r), x86::xmm2);
    a.mov(field32(&s_.qacc), x86::r12d);
  }
  void loadRegisters() {
    x86::Assembler& a = *a_;
    a.movsd(x86::xmm0, field(&s_.a));
    a.movsd(x86::xmm1, field(&s_.b));
    a.movsd(x86::xmm2, field(&s_.r));
    a.mov(x86::r12d, field32(&s_.qacc));
  }

  // r = f(s, arg, a, b) for a routine that neither fails nor raises; a and
  // b stay in the State across the call.
  void callFunction(uint64_t f, int arg) {
    x86::Assembler& a = *a_;
    a.movsd(field(&s_.a), x86::xmm0);
    a.movsd(field(&s_.b), x86::xmm1);
    a.mov(x86::rdi, x86::rbx);
    a.mov(x86::esi, arg);
    a.mov(x86::rax, f);
    a.call(x86::rax);
    a.movapd(x86::xmm2, x86::xmm0);
    a.movsd(x86::xmm0, field(&s_.a));
    a.movsd(x86::xmm1, field(&s_.b));
  }

  asmjit::Label cold(int i) {
    entry_[static_cast<size_t>(i) + 1] = true;  // where the interpreter's code returns
    asmjit::Label& l = colds_[static_cast<size_t>(i)];
    if (!l.isValid()) l = a_->newLabel();
    return l;
  }

  void store(const DecodedInst& d) {
    x86::Assembler& a = *a_;
    if (offsetOf(d.r) < 0 || offsetOf(d.qr) < 0) {
      ok_ = false;  // the interpreter stores only into the State
      return;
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
  // quality words; with `cached`, an operand in the place the instruction
  // before stored into is taken from xmm2 and its quality word from r12w as
  // it was stored.
  void prologue(int i, bool cached) {
    x86::Assembler& a = *a_;
    const Instruction& in = s_.tasks[k_].inst[i];
    const DecodedInst& d = decoded_[static_cast<size_t>(i)];
    const bool fromA = cached && d.a == cache_.r && d.qa == cache_.qr;
    const bool fromB = cached && d.b == cache_.r && d.qb == cache_.qr;
    a.mov(field16(&s_.tasks[k_].inst[i].status), 0);
    if (fromA || fromB) a.movsx(x86::ecx, x86::r12w);
    if (in.mark > 0) a.xor_(x86::r12d, x86::r12d);
    if (fromA) {
      a.movapd(x86::xmm0, x86::xmm2);
      a.add(x86::r12d, x86::ecx);
    } else {
      loadValue(x86::xmm0, d.a);
      addQuality(d.qa);
    }
    if (fromB) {
      a.movapd(x86::xmm1, x86::xmm2);
      a.add(x86::r12d, x86::ecx);
    } else {
      loadValue(x86::xmm1, d.b);
      addQuality(d.qb);
    }
  }

  void instruction(int i) {
    x86::Assembler& a = *a_;
    Task& t = s_.tasks[k_];
    const Instruction& in = t.inst[i];
    decoded_[static_cast<size_t>(i)] = decodeOperands(s_, k_, in);
    const DecodedInst& d = decoded_[static_cast<size_t>(i)];

    // The result of the instruction before is still in xmm2 and the low
    // half of r12 when this one reads the same place: no round trip through
    // memory on the chain of a statement.
    const bool cached = cache_.valid && ((d.a == cache_.r && d.qa == cache_.qr) || (d.b == cache_.r && d.qb == cache_.qr));
    if (cached) {
      inlines_[static_cast<size_t>(i)] = a.newLabel();
      prologue(i, true);
      a.bind(inlines_[static_cast<size_t>(i)]);
    } else {
      a.bind(starts_[static_cast<size_t>(i)]);
      prologue(i, false);
    }
    cache_.valid = false;
    const int op = in.op;
    bool stores = true;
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
      case kHslp:
      case kHsvp:
      case kPslt:
      case kTslp:
      case kHpt:
        // The steam functions store with a status of their own when F010
        // cannot bring the inputs into range: the interpreter's code does it.
        callInterpreter(i);
        stores = false;
        break;
      default:
        if (op >= kTableBase) {
          callFunction(reinterpret_cast<uint64_t>(&tableFromCode), in.tableFunction());
          break;
        }
        if (op > 10 && opInfo(op).trace != Trace::None) {
          // The interpreter's code computes and stores.
          callInterpreter(i);
        }
        // Anything else is not an instruction: fetched, nothing more.
        stores = false;
        break;
    }
    if (stores) {
      store(d);
      cache_ = {true, d.r, d.qr};
    }
    a.bind(ends_[static_cast<size_t>(i)]);
    if (runEnd(i)) {
      cache_.valid = false;
      copyName(s_.nameA, d.nameA);
      copyName(s_.nameB, d.nameB);
      a.mov(x86::eax, i);
      a.jmp(exit_);
    }
  }

  State& s_;
  const int k_;
  const JumpMap& m_;
  const int n_;
  FirstError errors_;
  std::unique_ptr<x86::Assembler> a_;
  std::vector<bool> entry_;
  asmjit::Label exit_, abort_, notEntry_, table_, absMask_, signMask_, constants_;
  // starts_: where the jump table enters; inlines_: the inline fetch when
  // it differs from the entry's.
  std::vector<asmjit::Label> starts_, inlines_, ends_, colds_;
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
  Generator g(s, k, m, n);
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
  const Instruction* inst = &s.tasks[static_cast<size_t>(k)].inst[1];
  if (t.generated && t.n == n && t.jumpVersion == m.version && sameWords(jc, inst, &t.words[1], n))
    return t.entry != nullptr ? &t : nullptr;

  jc.release(t);
  t.generated = true;
  t.n = n;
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
  if (from < 1 || from > code.n) return kRefused;
  if (s.indx[25] > 0) applyAtmosphere(s);
  const int last = code.entry(&s, from);
  if (last == kRaised) {
    std::exception_ptr e = std::move(s.jit->pending);
    s.jit->pending = nullptr;
    std::rethrow_exception(e);
  }
  return last;
}

void setJitEnabled(State& s, bool on) { codeOf(s).enabled = on; }

void setJitCodeLimit(State& s, size_t bytes) { codeOf(s).limit = bytes; }

}  // namespace tervin::exec
