/* A plant host in miniature: loads the tervin library at run time, binds the
 * 19 exports by name through its own __stdcall function pointer types (as a
 * Windows host does, without the library's header), compiles a plant, runs its
 * tasks and prints everything it reads back. Every double is printed as the
 * 16 hex digits of its bits and as %.17g, so that the report of the Windows
 * DLL and the report of the Linux shared library can be compared bit for bit.
 *
 * Usage: host LIBRARY PLANTDIR [reload]
 *   LIBRARY   TERVIN.dll (Windows) or the path of libtervin.so
 *   PLANTDIR  directory holding EXFORM.DAT; the host works inside it
 *   reload    dCOMPILE with source unit 0 (set-up only): the tables come from
 *             the compiled image that an earlier compiling run left behind
 */
#ifdef _WIN32
#define __USE_MINGW_ANSI_STDIO 1 /* C99 printf, the same digits as glibc */
#include <direct.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define HOST_CALL __stdcall
#define host_chdir _chdir
#else
#include <dlfcn.h>
#include <unistd.h>
#define HOST_CALL
#define host_chdir chdir
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The exports as the host declares them. */
typedef int32_t(HOST_CALL* GetCmd_t)(const char**, int32_t*, int32_t*, int32_t*);
typedef void(HOST_CALL* dCALCLOSE_t)(void);
typedef void(HOST_CALL* dCALCULATE_t)(const int32_t*);
typedef void(HOST_CALL* dCGET_t)(const int32_t*, char**);
typedef void(HOST_CALL* dCGETT_t)(const char**, char**);
typedef void(HOST_CALL* dCOMPILE_t)(const int32_t*);
typedef int32_t(HOST_CALL* dDUMP_t)(const char*);
typedef int32_t(HOST_CALL* dLOAD_t)(const char*);
typedef int32_t(HOST_CALL* dLUPCLS_t)(const int32_t*);
typedef int32_t(HOST_CALL* dNGET_t)(const int32_t*);
typedef int16_t(HOST_CALL* dQGET_t)(const int32_t*);
typedef int16_t(HOST_CALL* dQGETT_t)(const char**);
typedef int32_t(HOST_CALL* dQSET_t)(const int32_t*, const int16_t*);
typedef int32_t(HOST_CALL* dQSETT_t)(const char**, const int16_t*);
typedef void(HOST_CALL* dTGET_t)(const int32_t*, char**);
typedef double(HOST_CALL* dVGET_t)(const int32_t*);
typedef double(HOST_CALL* dVGETT_t)(const char**);
typedef int32_t(HOST_CALL* dVSET_t)(const int32_t*, const double*);
typedef int32_t(HOST_CALL* dVSETT_t)(const char**, const double*);

static struct {
  GetCmd_t GetCmd;
  dCALCLOSE_t dCALCLOSE;
  dCALCULATE_t dCALCULATE;
  dCGET_t dCGET;
  dCGETT_t dCGETT;
  dCOMPILE_t dCOMPILE;
  dDUMP_t dDUMP;
  dLOAD_t dLOAD;
  dLUPCLS_t dLUPCLS;
  dNGET_t dNGET;
  dQGET_t dQGET;
  dQGETT_t dQGETT;
  dQSET_t dQSET;
  dQSETT_t dQSETT;
  dTGET_t dTGET;
  dVGET_t dVGET;
  dVGETT_t dVGETT;
  dVSET_t dVSET;
  dVSETT_t dVSETT;
} T;

enum { kPoints = 5000, kSnapshotPoints = 2048, kTasks = 7, kCycles = 3, kSourceUnit = 10 };
static const char kSnapshot[] = "host_snapshot.bin";

/* ---- loading ------------------------------------------------------------ */

#ifdef _WIN32
typedef HMODULE Library;
static Library open_library(const char* path) { return LoadLibraryA(path); }
static void* find_export(Library lib, const char* name) {
  return (void*)GetProcAddress(lib, name);
}
#else
typedef void* Library;
static Library open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* find_export(Library lib, const char* name) { return dlsym(lib, name); }
#endif

static int missing_exports = 0;

static void* bind_export(Library lib, const char* name) {
  void* f = find_export(lib, name);
  if (f == NULL) {
    fprintf(stderr, "host: export %s not found\n", name);
    ++missing_exports;
  }
  return f;
}

#define BIND(name) (T.name = (name##_t)bind_export(lib, #name))

static int bind_all(Library lib) {
  BIND(GetCmd);
  BIND(dCALCLOSE);
  BIND(dCALCULATE);
  BIND(dCGET);
  BIND(dCGETT);
  BIND(dCOMPILE);
  BIND(dDUMP);
  BIND(dLOAD);
  BIND(dLUPCLS);
  BIND(dNGET);
  BIND(dQGET);
  BIND(dQGETT);
  BIND(dQSET);
  BIND(dQSETT);
  BIND(dTGET);
  BIND(dVGET);
  BIND(dVGETT);
  BIND(dVSET);
  BIND(dVSETT);
  return missing_exports == 0;
}

/* ---- printing ----------------------------------------------------------- */

static uint64_t bits_of(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

static void put_double(const char* label, double v) {
  printf("%s %016llx %.17g\n", label, (unsigned long long)bits_of(v), v);
}

/* A fixed-length character field, with bytes outside printable ASCII as \xNN. */
static void put_field(const char* label, const char* s, size_t n) {
  printf("%s \"", label);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
      putchar(c);
    else
      printf("\\x%02x", c);
  }
  printf("\"\n");
}

/* FNV-1a, 64 bits: a digest of byte ranges that must match across platforms. */
typedef struct { uint64_t h; } Digest;
static void digest_init(Digest* d) { d->h = 0xcbf29ce484222325ull; }
static void digest_bytes(Digest* d, const void* p, size_t n) {
  const unsigned char* c = (const unsigned char*)p;
  for (size_t i = 0; i < n; ++i) d->h = (d->h ^ c[i]) * 0x100000001b3ull;
}

/* ---- reading the store back --------------------------------------------- */

/* The tag of a point as a NUL-terminated string, taken from dTGET's field. */
static void tag_of(int32_t point, char field[12], char tag[13]) {
  char* buf = field;
  T.dTGET(&point, &buf);
  memcpy(tag, field, 12);
  tag[12] = '\0';
}

static void text_of(int32_t point, char text[54]) {
  char* buf = text;
  memset(text, '#', 54);
  T.dCGET(&point, &buf);
}

/* Digest of every value, quality word, tag field and text of the store. */
static void print_store_digest(const char* label) {
  Digest d;
  digest_init(&d);
  for (int32_t i = 1; i <= kPoints; ++i) {
    double v = T.dVGET(&i);
    int16_t q = T.dQGET(&i);
    char field[12], tag[13], text[54];
    tag_of(i, field, tag);
    text_of(i, text);
    uint64_t b = bits_of(v);
    digest_bytes(&d, &b, sizeof b);
    digest_bytes(&d, &q, sizeof q);
    digest_bytes(&d, field, sizeof field);
    digest_bytes(&d, text, sizeof text);
  }
  printf("%s store digest %016llx\n", label, (unsigned long long)d.h);
}

/* Blank, or still all NUL bytes as before any start-up. */
static int is_empty(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] != ' ' && s[i] != '\0') return 0;
  return 1;
}

/* One block per point that carries anything: by number, then by its tag. */
static void print_points(void) {
  int listed = 0;
  for (int32_t i = 1; i <= kPoints; ++i) {
    double v = T.dVGET(&i);
    int16_t q = T.dQGET(&i);
    char field[12], tag[13], text[54], label[64];
    tag_of(i, field, tag);
    text_of(i, text);
    if (i > 10 && bits_of(v) == 0 && q == 0 && is_empty(text, sizeof text)) continue;
    ++listed;
    snprintf(label, sizeof label, "point %d value", (int)i);
    put_double(label, v);
    printf("point %d quality %d\n", (int)i, (int)q);
    snprintf(label, sizeof label, "point %d tag", (int)i);
    put_field(label, field, sizeof field);
    snprintf(label, sizeof label, "point %d text", (int)i);
    put_field(label, text, sizeof text);

    const char* t = tag;
    char bytag[54];
    char* buf = bytag;
    memset(bytag, '#', sizeof bytag);
    T.dCGETT(&t, &buf);
    snprintf(label, sizeof label, "point %d by tag value", (int)i);
    put_double(label, T.dVGETT(&t));
    printf("point %d by tag quality %d\n", (int)i, (int)T.dQGETT(&t));
    snprintf(label, sizeof label, "point %d by tag text", (int)i);
    put_field(label, bytag, sizeof bytag);
  }
  printf("points listed %d\n", listed);
}

static void print_tasks(const char* label) {
  for (int32_t kt = 0; kt <= kTasks + 1; ++kt) printf("%s dNGET(%d) %d\n", label, (int)kt, (int)T.dNGET(&kt));
}

/* Out-of-range numbers and unknown tags answer with sentinels. */
static void print_sentinels(const char* label) {
  static const int32_t points[] = {0, -7, 5001};
  char line[64];
  for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
    snprintf(line, sizeof line, "%s dVGET(%d)", label, (int)points[i]);
    put_double(line, T.dVGET(&points[i]));
    printf("%s dQGET(%d) %d\n", label, (int)points[i], (int)T.dQGET(&points[i]));
  }
  const char* unknown = "NO-SUCH-TAG";
  snprintf(line, sizeof line, "%s dVGETT(%s)", label, unknown);
  put_double(line, T.dVGETT(&unknown));
  printf("%s dQGETT(%s) %d\n", label, unknown, (int)T.dQGETT(&unknown));
}

/* ---- the run ------------------------------------------------------------ */

static void run_commands(void) {
  static const char* const commands[] = {"TAGREQ;125;A;B", "PIDSET 7;", "TAGSETX1;", "TAGREQ;;",
                                         "tagreq;1;",      "TAGREQ",    "PIDREQ;-42;x;y;z"};
  for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
    const char* c = commands[i];
    int32_t number = -77, count = -77, position = -77;
    int32_t code = T.GetCmd(&c, &number, &count, &position);
    printf("GetCmd \"%s\" -> %d number %d count %d position %d\n", commands[i], (int)code, (int)number,
           (int)count, (int)position);
  }
}

static void calculate_cycles(void) {
  char label[32];
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    for (int32_t kt = 1; kt <= kTasks; ++kt) T.dCALCULATE(&kt);
    snprintf(label, sizeof label, "cycle %d", cycle);
    print_store_digest(label);
  }
}

/* Host writes by number and by tag, then one more cycle on the changed inputs. */
static void host_writes(void) {
  int32_t one = 1, bad = 5001;
  double v = 1234.5678;
  int16_t q = 3;
  printf("dVSET(1) %d\n", (int)T.dVSET(&one, &v));
  printf("dQSET(1) %d\n", (int)T.dQSET(&one, &q));
  printf("dVSET(5001) %d\n", (int)T.dVSET(&bad, &v));
  printf("dQSET(5001) %d\n", (int)T.dQSET(&bad, &q));
  put_double("after dVSET dVGET(1)", T.dVGET(&one));

  char field[12], tag[13];
  int32_t two = 2;
  tag_of(two, field, tag);
  const char* t = tag;
  double w = -0.1;
  int16_t qw = -5;
  printf("dVSETT(point 2 tag) %d\n", (int)T.dVSETT(&t, &w));
  printf("dQSETT(point 2 tag) %d\n", (int)T.dQSETT(&t, &qw));
  put_double("after dVSETT dVGET(2)", T.dVGET(&two));
  printf("after dQSETT dQGET(2) %d\n", (int)T.dQGET(&two));
  const char* unknown = "NO-SUCH-TAG";
  printf("dVSETT(unknown) %d\n", (int)T.dVSETT(&unknown, &w));
  printf("dQSETT(unknown) %d\n", (int)T.dQSETT(&unknown, &qw));

  for (int32_t kt = 1; kt <= kTasks; ++kt) T.dCALCULATE(&kt);
  print_store_digest("after host writes");
}

static void file_digest(const char* label, const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    printf("%s: cannot open\n", label);
    return;
  }
  Digest d;
  digest_init(&d);
  unsigned char buf[4096];
  size_t n, total = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    digest_bytes(&d, buf, n);
    total += n;
  }
  fclose(f);
  printf("%s size %lu digest %016llx\n", label, (unsigned long)total, (unsigned long long)d.h);
}

/* dDUMP, overwrite the snapshot range, dLOAD: the values must come back exactly. */
static void snapshots(void) {
  static double saved[kSnapshotPoints + 1];
  for (int32_t i = 1; i <= kSnapshotPoints; ++i) saved[i] = T.dVGET(&i);
  printf("dDUMP %d\n", (int)T.dDUMP(kSnapshot));
  file_digest("snapshot", kSnapshot);

  double scratch = -1.0;
  for (int32_t i = 1; i <= kSnapshotPoints; ++i) T.dVSET(&i, &scratch);
  int32_t beyond = kSnapshotPoints + 1;
  double before = T.dVGET(&beyond);
  printf("dLOAD %d\n", (int)T.dLOAD(kSnapshot));
  int wrong = 0;
  for (int32_t i = 1; i <= kSnapshotPoints; ++i)
    if (bits_of(T.dVGET(&i)) != bits_of(saved[i])) ++wrong;
  printf("dLOAD restored values differing %d\n", wrong);
  printf("dLOAD left point %d %s\n", (int)beyond, bits_of(T.dVGET(&beyond)) == bits_of(before) ? "unchanged" : "CHANGED");
  printf("dLOAD(missing) %d\n", (int)T.dLOAD("host_no_such_snapshot.bin"));
  remove(kSnapshot);
}

int main(int argc, char** argv) {
  if (argc < 3 || (argc == 4 && strcmp(argv[3], "reload") != 0) || argc > 4) {
    fprintf(stderr, "usage: host LIBRARY PLANTDIR [reload]\n");
    return 2;
  }
  int reload = argc == 4;

  Library lib = open_library(argv[1]);
  if (lib == NULL) {
    fprintf(stderr, "host: cannot load %s\n", argv[1]);
    return 2;
  }
  if (!bind_all(lib)) return 2;
  if (host_chdir(argv[2]) != 0) {
    fprintf(stderr, "host: cannot enter %s\n", argv[2]);
    return 2;
  }

  printf("== freshly loaded\n");
  int32_t one = 1;
  T.dCALCULATE(&one);
  put_double("dVGET(1)", T.dVGET(&one));
  put_double("dVGET(5000)", T.dVGET(&(int32_t){5000}));
  print_tasks("fresh");
  print_sentinels("fresh");
  run_commands();

  /* A compiling run ends inside dCOMPILE when it writes the compiled image; the
   * calculating run then only sets the system up (source unit 0) and takes the
   * tables from the image at its first dCALCULATE. */
  int32_t unit = reload ? 0 : kSourceUnit;
  printf("== dCOMPILE(%d)\n", (int)unit);
  fflush(stdout);
  T.dCOMPILE(&unit);
  printf("dCOMPILE returned\n");
  print_store_digest("compiled");

  printf("== dCALCULATE tasks 1..%d, %d cycles\n", kTasks, kCycles);
  calculate_cycles();
  print_tasks("calculated");
  print_points();
  print_sentinels("calculated");

  printf("== host writes\n");
  host_writes();
  printf("== snapshots\n");
  snapshots();

  printf("== closing\n");
  printf("dLUPCLS %d\n", (int)T.dLUPCLS(&one));
  printf("dLUPCLS %d\n", (int)T.dLUPCLS(&one));
  T.dCALCLOSE();
  printf("dCALCLOSE returned\n");
  printf("== end\n");
  return 0;
}
