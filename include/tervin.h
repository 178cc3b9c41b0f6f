/* tervin: calculation library for the monitoring host of a thermal plant.
 *
 * The host drives the library through these 19 functions. Every argument is
 * passed by address: a number as a pointer to it, a string as a pointer to a
 * pointer to its characters (except the path of dLOAD and dDUMP, a plain
 * pointer). On 32-bit Windows every function is __stdcall and exported from
 * TERVIN.dll under its plain name; elsewhere the C calling convention is used
 * and the functions are exported from libtervin.so.
 *
 * The library checks no pointer, keeps process-wide state and must not be
 * called from several threads at once. dCOMPILE may end the host process in
 * an orderly way (exit status 0) instead of returning.
 */
#ifndef TERVIN_H
#define TERVIN_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TERVIN_BUILDING_DLL)
#    define TERVIN_API __declspec(dllexport) __stdcall
#  else
#    define TERVIN_API __declspec(dllimport) __stdcall
#  endif
#else
#  if defined(TERVIN_BUILDING_DLL)
#    define TERVIN_API __attribute__((visibility("default")))
#  else
#    define TERVIN_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host command strings: 1..4 for TAGREQ, TAGSET, PIDREQ, PIDSET, -1 for none. */
int32_t TERVIN_API GetCmd(const char** command, int32_t* number, int32_t* count, int32_t* position);
/* Releases the files that calculating keeps open. */
void TERVIN_API dCALCLOSE(void);
/* Executes task *task (1..7); other numbers are ignored. */
void TERVIN_API dCALCULATE(const int32_t* task);
/* Copies the 54-character text of point *point into **buffer (no terminator). */
void TERVIN_API dCGET(const int32_t* point, char** buffer);
/* dCGET of the point found by tag; the buffer is untouched when none is found. */
void TERVIN_API dCGETT(const char** tag, char** buffer);
/* Compiles every task; *unit <= 0 only sets the system up. */
void TERVIN_API dCOMPILE(const int32_t* unit);
/* Writes the values of points 1..2048 to a snapshot file: 0, or -1. */
int32_t TERVIN_API dDUMP(const char* path);
/* Reads points 1..2048 from a snapshot file: 0, or -1. */
int32_t TERVIN_API dLOAD(const char* path);
/* Closes the listing: 1 when it was open, else 0. The argument is not used. */
int32_t TERVIN_API dLUPCLS(const int32_t* unused);
/* Number of instructions task *task runs, or -1 outside 1..7. */
int32_t TERVIN_API dNGET(const int32_t* task);
/* Quality word of a point, -1 out of range. */
int16_t TERVIN_API dQGET(const int32_t* point);
int16_t TERVIN_API dQGETT(const char** tag);
/* Sets a quality word: 0, or -1 out of range / unknown tag. */
int32_t TERVIN_API dQSET(const int32_t* point, const int16_t* quality);
int32_t TERVIN_API dQSETT(const char** tag, const int16_t* quality);
/* Writes the 12-byte tag field (blanks as NUL bytes) into **buffer. */
void TERVIN_API dTGET(const int32_t* point, char** buffer);
/* Value of a point: -100000.0 out of range; by tag: -9999.9 when unknown. */
double TERVIN_API dVGET(const int32_t* point);
double TERVIN_API dVGETT(const char** tag);
/* Sets a value: 0, or -1 out of range / unknown tag. */
int32_t TERVIN_API dVSET(const int32_t* point, const double* value);
int32_t TERVIN_API dVSETT(const char** tag, const double* value);

#ifdef __cplusplus
}
#endif

#endif /* TERVIN_H */
