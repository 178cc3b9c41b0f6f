// The 19 C exports of the library: thin wrappers that pass their arguments,
// dereferenced, to the internal operations on one process-wide State.
//
// No C++ exception crosses this boundary. An orderly program stop raised
// inside the library (ProgramStop) becomes a normal process exit here: every
// channel is flushed and closed, then the process ends with status 0. A
// compile that could not write its image or flag ends the process too, as
// every compile that hands over an image does, but with status 1 and the file
// and the system error on stderr: its host (a compiling process) never takes
// the handover for done, and the previous image and flag are untouched. Any
// other exception is an internal fault: it is reported on stderr and the
// export returns its failure value (or nothing).
#ifndef TERVIN_BUILDING_DLL
#define TERVIN_BUILDING_DLL
#endif
#include "tervin.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "control/calculate.h"
#include "control/compile.h"
#include "host/access.h"
#include "platform/stop.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tervin {
namespace {

// The one State of the process, built on first use (it is about 1.5 MB, kept
// out of any stack) and destroyed at process end, which closes its channels.
State& state() {
  static State s;
  return s;
}

// Exit status of a stop whose work was not done.
constexpr int kWriteFailedStatus = 1;

[[noreturn]] void stopProcess(const ProgramStop& stop) {
  state().channels.closeAll();
  if (stop.reason == ProgramStop::Reason::WriteFailed) {
    std::fprintf(stderr, "tervin: compiled image not handed over: %s\n", stop.detail.c_str());
    std::fflush(stderr);
    std::exit(kWriteFailedStatus);
  }
  std::exit(0);
}

void internalFault(const char* where, const char* what) {
  std::fprintf(stderr, "tervin: internal error in %s: %s\n", where, what);
  std::fflush(stderr);
}

// Runs body; turns a ProgramStop into the orderly exit and any other
// exception into the export's failure value.
template <typename R, typename Body>
R guarded(const char* where, R failure, Body body) noexcept {
  try {
    return body();
  } catch (const ProgramStop& stop) {
    stopProcess(stop);
  } catch (const std::exception& e) {
    internalFault(where, e.what());
  } catch (...) {
    internalFault(where, "unknown exception");
  }
  return failure;
}

template <typename Body>
void guardedVoid(const char* where, Body body) noexcept {
  guarded(where, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace
}  // namespace tervin

using tervin::guarded;
using tervin::guardedVoid;
using tervin::state;

extern "C" {

int32_t TERVIN_API GetCmd(const char** command, int32_t* number, int32_t* count,
                          int32_t* position) {
  return guarded("GetCmd", int32_t{-1},
                 [&] { return tervin::GetCmdImpl(*command, *number, *count, *position); });
}

void TERVIN_API dCALCLOSE(void) {
  guardedVoid("dCALCLOSE", [] { tervin::CALCLOSE(state()); });
}

void TERVIN_API dCALCULATE(const int32_t* task) {
  guardedVoid("dCALCULATE", [&] { tervin::CALCULATE(state(), *task); });
}

void TERVIN_API dCGET(const int32_t* point, char** buffer) {
  guardedVoid("dCGET", [&] { tervin::CGET(state(), *point, *buffer); });
}

void TERVIN_API dCGETT(const char** tag, char** buffer) {
  guardedVoid("dCGETT", [&] { tervin::CGETT(state(), *tag, *buffer); });
}

void TERVIN_API dCOMPILE(const int32_t* unit) {
  guardedVoid("dCOMPILE", [&] { tervin::COMPILE(state(), *unit); });
}

int32_t TERVIN_API dDUMP(const char* path) {
  return guarded("dDUMP", int32_t{-1}, [&] { return tervin::DUMPImpl(state(), path); });
}

int32_t TERVIN_API dLOAD(const char* path) {
  return guarded("dLOAD", int32_t{-1}, [&] { return tervin::LOADImpl(state(), path); });
}

int32_t TERVIN_API dLUPCLS(const int32_t* /*unused*/) {
  return guarded("dLUPCLS", int32_t{0}, [] { return tervin::LUPCLS(state()); });
}

int32_t TERVIN_API dNGET(const int32_t* task) {
  return guarded("dNGET", int32_t{-1}, [&] { return tervin::NGET(state(), *task); });
}

int16_t TERVIN_API dQGET(const int32_t* point) {
  return guarded("dQGET", int16_t{-1}, [&] { return tervin::QGET(state(), *point); });
}

int16_t TERVIN_API dQGETT(const char** tag) {
  return guarded("dQGETT", int16_t{-1}, [&] { return tervin::QGETT(state(), *tag); });
}

int32_t TERVIN_API dQSET(const int32_t* point, const int16_t* quality) {
  return guarded("dQSET", int32_t{-1}, [&] { return tervin::QSET(state(), *point, *quality); });
}

int32_t TERVIN_API dQSETT(const char** tag, const int16_t* quality) {
  return guarded("dQSETT", int32_t{-1}, [&] { return tervin::QSETT(state(), *tag, *quality); });
}

void TERVIN_API dTGET(const int32_t* point, char** buffer) {
  guardedVoid("dTGET", [&] { tervin::TGET(state(), *point, *buffer); });
}

double TERVIN_API dVGET(const int32_t* point) {
  return guarded("dVGET", tervin::kBadPointValue, [&] { return tervin::VGET(state(), *point); });
}

double TERVIN_API dVGETT(const char** tag) {
  return guarded("dVGETT", tervin::kUnknownTagValue,
                 [&] { return tervin::VGETT(state(), *tag); });
}

int32_t TERVIN_API dVSET(const int32_t* point, const double* value) {
  return guarded("dVSET", int32_t{-1}, [&] { return tervin::VSET(state(), *point, *value); });
}

int32_t TERVIN_API dVSETT(const char** tag, const double* value) {
  return guarded("dVSETT", int32_t{-1}, [&] { return tervin::VSETT(state(), *tag, *value); });
}

}  // extern "C"

#if defined(_WIN32)
// Accepts every load, unload and thread notification and does nothing else.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
