/* The handover on Windows while a calculating host keeps the compiled image
 * open: the DLL leaves the image open after a reload, so a compiling process
 * must still be able to replace it (by rename), and the next reload must load
 * the new image.
 *
 * Usage: handover LIBRARY PLANTDIR HOST
 *   LIBRARY   TERVIN.dll
 *   PLANTDIR  a plant whose source list names the reload flag RELOAD.FLG and
 *             a compiled image
 *   HOST      the host program of this folder, run as the compiling process
 * Exit status 0 when every step held; each step prints PASS or FAIL.
 */
#define WIN32_LEAN_AND_MEAN
#include <direct.h>
#include <process.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

typedef void(__stdcall* dCOMPILE_t)(const int32_t*);
typedef void(__stdcall* dCALCULATE_t)(const int32_t*);
typedef int32_t(__stdcall* dNGET_t)(const int32_t*);

static int failures = 0;

static void step(int ok, const char* what) {
  printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
  fflush(stdout);
  if (!ok) ++failures;
}

/* The value of the flag record (4-byte length, value, 4-byte length); -999
 * when the file is not one such record. */
static int32_t flag_value(const char* path) {
  unsigned char b[16];
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -999;
  size_t n = fread(b, 1, sizeof b, f);
  fclose(f);
  if (n != 12 || b[0] != 4 || b[8] != 4) return -999;
  return (int32_t)((uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 | (uint32_t)b[7] << 24);
}

/* Runs the host program as a compiling process; its exit status. */
static int compile_in_another_process(const char* host, const char* library, const char* dir) {
  fflush(stdout);
  return (int)_spawnl(_P_WAIT, host, host, library, dir, NULL);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: handover LIBRARY PLANTDIR HOST\n");
    return 2;
  }
  char dir[MAX_PATH], host[MAX_PATH];
  if (!GetFullPathNameA(argv[2], MAX_PATH, dir, NULL) || !GetFullPathNameA(argv[3], MAX_PATH, host, NULL)) return 2;
  HMODULE lib = LoadLibraryA(argv[1]);
  if (lib == NULL) return 2;
  dCOMPILE_t dCOMPILE = (dCOMPILE_t)(void*)GetProcAddress(lib, "dCOMPILE");
  dCALCULATE_t dCALCULATE = (dCALCULATE_t)(void*)GetProcAddress(lib, "dCALCULATE");
  dNGET_t dNGET = (dNGET_t)(void*)GetProcAddress(lib, "dNGET");
  if (dCOMPILE == NULL || dCALCULATE == NULL || dNGET == NULL) return 2;

  step(compile_in_another_process(host, argv[1], dir) == 0, "a first compile writes the image");
  if (_chdir(dir) != 0) return 2;
  step(flag_value("RELOAD.FLG") == 1, "its flag is raised");

  const int32_t setup = 0, task = 1;
  dCOMPILE(&setup);
  dCALCULATE(&task);
  step(flag_value("RELOAD.FLG") == 0 && dNGET(&task) > 0, "the calculating host reloads and keeps the image open");

  step(compile_in_another_process(host, argv[1], dir) == 0, "a second compile replaces the image held open");
  step(flag_value("RELOAD.FLG") == 1, "and raises the flag again");
  dCALCULATE(&task);
  step(flag_value("RELOAD.FLG") == 0 && dNGET(&task) > 0, "the calculating host reloads the new image");

  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA("*.tmp", &found);
  step(h == INVALID_HANDLE_VALUE, "no temporary file is left");
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  return failures == 0 ? 0 : 1;
}
