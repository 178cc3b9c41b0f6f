/* tervin plant instances: the embedding API of the library.
 *
 * One tervin_plant is one plant: its own value store, task tables, files and
 * console, about 2 MB allocated once by tervin_open. Every file of the plant
 * (EXFORM.DAT, the files of the source list, snapshots named by a relative
 * path) is resolved against the plant directory given to tervin_open, never
 * against the process's current directory.
 *
 * Every call returns a status: TERVIN_OK (0) for success, one of the named
 * constants below otherwise, and sets the instance's last-error text. No call
 * ends the process; after any status the instance can still be compiled,
 * calculated and closed. Distinct instances may be used from distinct threads
 * at once; one instance must not be used from two threads at once (except
 * tervin_interrupt, which may be called from any thread or a signal handler).
 *
 * A plant pointer is valid from the tervin_open that gave it to its
 * tervin_close. Passing a closed plant (or any pointer no tervin_open gave) to
 * any call but tervin_close is undefined behaviour: the plant's memory is
 * gone. tervin_close itself catches it: closing a plant twice, or closing a
 * pointer that is not an open plant, does nothing.
 *
 * The 19 exports of tervin.h are a separate face of the same library with one
 * process-wide plant; this API never touches it.
 */
#ifndef TERVIN_PLANT_H
#define TERVIN_PLANT_H

#include <stdint.h>

#if defined(_WIN32)
#  define TERVIN_PLANT_API
#elif defined(TERVIN_BUILDING_DLL)
#  define TERVIN_PLANT_API __attribute__((visibility("default")))
#else
#  define TERVIN_PLANT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TERVIN_VERSION_MAJOR 1
#define TERVIN_VERSION_MINOR 2
#define TERVIN_VERSION_PATCH 0
#define TERVIN_VERSION_STRING "1.2.0"

typedef struct tervin_plant tervin_plant;

/* Statuses. */
enum {
  TERVIN_OK = 0,
  TERVIN_ERRORS = 1,           /* the compile found errors: see the diagnostics */
  TERVIN_IMAGE_WRITTEN = 2,    /* the compile wrote the compiled image and raised the reload flag */
  TERVIN_NO_SOURCE_LIST = 3,   /* EXFORM.DAT or the source list it names could not be read */
  TERVIN_RELOAD_PENDING = 4,   /* the reload flag is still raised: the last image was not loaded yet */
  TERVIN_FATAL = 5,            /* no longer returned: a compile stopped by a fatal message gives TERVIN_ERRORS */
  TERVIN_NOT_FOUND = 6,        /* no point has that number or tag */
  TERVIN_BAD_ARGUMENT = 7,     /* a null pointer, a task outside 1..7, a size below 1 */
  TERVIN_NOT_COMPILED = 8,     /* nothing compiled or loaded yet, or the last compile failed */
  TERVIN_IO_ERROR = 9,         /* a file could not be read or written (the last error names it) */
  TERVIN_INTERRUPTED = 10,     /* tervin_interrupt ended the calculation */
  TERVIN_NO_MEMORY = 11,
  TERVIN_NO_RELOAD = 12,       /* tervin_reload: the reload flag is not raised, nothing loaded */
  TERVIN_TRUNCATED = 13,       /* a text did not fit the buffer (it is cut and NUL terminated) */
  TERVIN_INTERNAL = 14         /* an internal fault; the instance should be closed */
};

/* Severities of a diagnostic. */
enum { TERVIN_NOTE = 0, TERVIN_WARNING = 1, TERVIN_ERROR = 2 };

/* Compile modes of tervin_compile_mode. */
enum {
  /* As dCOMPILE: when the source list names the reload flag and the compiled
   * image (slots 169 and 170) the image is written and the flag raised. */
  TERVIN_COMPILE_HANDOVER = 0,
  /* Compile into this instance's memory only: no image, no reload flag. */
  TERVIN_COMPILE_IN_MEMORY = 1,
  /* As IN_MEMORY, but never stop at the first error, and add the checker's
   * warnings: what `tervin check` reports. */
  TERVIN_COMPILE_CHECK = 2,
  /* Set-up only (source list, control file, initial values and names), as
   * dCOMPILE with a source unit of 0. */
  TERVIN_COMPILE_SETUP = 3
};

/* One diagnostic of the last compile. The strings belong to the instance and
 * stay valid until its next compile or close. */
typedef struct tervin_diagnostic {
  const char* file;      /* path as the source list names it, "" for none */
  int32_t line;          /* 1-based; 0 when there is no line */
  int32_t column;        /* 1-based column of the offending token; 0 unknown */
  int32_t end_column;    /* column just past the token; 0 unknown */
  int32_t severity;      /* TERVIN_NOTE, TERVIN_WARNING or TERVIN_ERROR */
  const char* code;      /* stable code, e.g. "undefined-name" */
  int32_t message;       /* the system's message number; 0 for a checker warning */
  const char* text;      /* the message text */
  const char* hint;      /* a suggestion ("did you mean 'FWP'?"), "" for none */
  const char* statement; /* the statement text, "" for none */
  int32_t task;          /* task being compiled, 0 at start-up */
} tervin_diagnostic;

/* Opens the plant in directory plant_dir (nothing is read yet). A relative
 * plant_dir is taken from the current directory at the time of the call.
 * TERVIN_IO_ERROR when it is not a directory; *out is null on failure. */
TERVIN_PLANT_API int tervin_open(const char* plant_dir, tervin_plant** out);
/* Closes the plant and every file it holds open; a null p, a plant already
 * closed and a pointer no tervin_open gave are ignored. */
TERVIN_PLANT_API void tervin_close(tervin_plant* p);

/* tervin_compile_mode(p, TERVIN_COMPILE_HANDOVER). */
TERVIN_PLANT_API int tervin_compile(tervin_plant* p);
/* Compiles every task in the given mode. TERVIN_OK, TERVIN_ERRORS,
 * TERVIN_IMAGE_WRITTEN, TERVIN_NO_SOURCE_LIST, TERVIN_RELOAD_PENDING or
 * TERVIN_IO_ERROR. A plant with an error gives TERVIN_ERRORS in every mode,
 * whether a fatal message stopped the compile (a listing is open) or not, and
 * is never handed over: no image is written and the flag is not raised. A
 * file the source list names for input (a task source, the control file, a
 * value file) that cannot be read is an error. After any status but TERVIN_OK
 * and TERVIN_IMAGE_WRITTEN the plant is not calculated (TERVIN_NOT_COMPILED)
 * until a compile succeeds or tervin_reload loads a whole image. */
TERVIN_PLANT_API int tervin_compile_mode(tervin_plant* p, int mode);

/* Diagnostics of the last compile, in the order found, followed by those of
 * the instrument file loaded since (tervin_instruments_load). */
TERVIN_PLANT_API int tervin_diagnostic_count(const tervin_plant* p);
/* Counts of the last compile's errors and warnings. */
TERVIN_PLANT_API int tervin_error_count(const tervin_plant* p);
TERVIN_PLANT_API int tervin_warning_count(const tervin_plant* p);
/* Diagnostic i (0-based) of the last compile. */
TERVIN_PLANT_API int tervin_diagnostic_get(const tervin_plant* p, int i, tervin_diagnostic* out);
/* "file:line:col: severity: text [code]" into buf (NUL terminated). */
TERVIN_PLANT_API int tervin_diagnostic_text(const tervin_plant* p, int i, char* buf, int size);

/* Executes one task (1..7), as dCALCULATE but never reading the reload flag. */
TERVIN_PLANT_API int tervin_calculate(tervin_plant* p, int task);
/* Executes tasks[0..n-1] in order; stops at the first status that is not OK. */
TERVIN_PLANT_API int tervin_calculate_tasks(tervin_plant* p, const int* tasks, int n);
/* Loads every task from the compiled image when the reload flag is raised,
 * and lowers the flag: TERVIN_OK, TERVIN_NO_RELOAD, TERVIN_IO_ERROR, or
 * TERVIN_NOT_COMPILED before the source list was read by a compile. An image
 * is loaded whole or not at all: one with a block cut short or damaged gives
 * TERVIN_IO_ERROR and leaves every table as it was. */
TERVIN_PLANT_API int tervin_reload(tervin_plant* p);
/* Asks a running calculation of p to end at its next backward jump (on = 1),
 * or withdraws the request (on = 0). Async-signal-safe. */
TERVIN_PLANT_API void tervin_interrupt(tervin_plant* p, int on);

/* Point of a tag (the first point with that tag): TERVIN_OK or TERVIN_NOT_FOUND. */
TERVIN_PLANT_API int tervin_find(const tervin_plant* p, const char* tag, int* point);
/* Value and quality word of point 1..5000 (either pointer may be null). */
TERVIN_PLANT_API int tervin_get(const tervin_plant* p, int point, double* value, int16_t* quality);
/* Sets value and quality word of point 1..5000. */
TERVIN_PLANT_API int tervin_set(tervin_plant* p, int point, double value, int16_t quality);
/* Sets only the value, or only the quality word (as dVSET, dQSET). */
TERVIN_PLANT_API int tervin_set_value(tervin_plant* p, int point, double value);
TERVIN_PLANT_API int tervin_set_quality(tervin_plant* p, int point, int16_t quality);
/* By tag: the first point with the tag. */
TERVIN_PLANT_API int tervin_get_tag(const tervin_plant* p, const char* tag, double* value, int16_t* quality);
TERVIN_PLANT_API int tervin_set_tag(tervin_plant* p, const char* tag, double value, int16_t quality);
/* Tag (up to 12 characters) and text (up to 54, trailing blanks dropped) of a
 * point, NUL terminated into buf. */
TERVIN_PLANT_API int tervin_tag(const tervin_plant* p, int point, char* buf, int size);
TERVIN_PLANT_API int tervin_text(const tervin_plant* p, int point, char* buf, int size);
/* Points in use (NVALUE), 0 before the first compile. */
TERVIN_PLANT_API int tervin_point_count(const tervin_plant* p);
/* Points that a formula of the compiled tasks writes, ascending, into
 * points[0..capacity-1]; *count receives how many there are in all. */
TERVIN_PLANT_API int tervin_written_points(const tervin_plant* p, int* points, int capacity, int* count);
/* The inputs of tasks[0..n_tasks-1] (all of 1..7 when tasks is null): points
 * that a formula of those tasks reads and none of them writes, ascending,
 * into points[0..capacity-1]; *count receives how many there are in all. */
TERVIN_PLANT_API int tervin_input_points(const tervin_plant* p, const int* tasks, int n_tasks, int* points,
                                         int capacity, int* count);

/* Snapshots of points 1..2048 in the format of dDUMP and dLOAD. */
TERVIN_PLANT_API int tervin_snapshot_save(const tervin_plant* p, const char* path);
TERVIN_PLANT_API int tervin_snapshot_load(tervin_plant* p, const char* path);

/* Where the plant's console output goes (the steam library's range messages,
 * listing lines sent to the console): a file descriptor, 1 by default; -1
 * discards it. The descriptor stays the caller's. */
TERVIN_PLANT_API int tervin_set_console(tervin_plant* p, int fd);

/* Closes the listing the last compile opened, as dLUPCLS does, so that
 * calculating writes no more trace lines into it (the next compile opens it
 * anew): TERVIN_OK whether it was open or not. */
TERVIN_PLANT_API int tervin_close_listing(tervin_plant* p);

/* Quality word given to a point whose input is a gap under TERVIN_GAPS_BAD. */
#define TERVIN_GAP_QUALITY 100
/* Gap handling of tervin_batch. */
enum { TERVIN_GAPS_HOLD = 0, TERVIN_GAPS_BAD = 1 };

/* One call per block of scans (replay of history). For each of rows rows:
 * sets point in_points[j] to in_values[row * n_in + j] with quality
 * in_qualities[row * n_in + j] (0 when in_qualities is null), as tervin_set
 * does, except that a NaN value is a gap: the point keeps its value and,
 * under TERVIN_GAPS_BAD, its quality becomes TERVIN_GAP_QUALITY; then runs
 * tasks[0..n_tasks-1] (all of 1..7 when tasks is null); then stores the value
 * and quality word of out_points[k] into out_values[row * n_out + k] and
 * out_qualities[row * n_out + k] (either may be null). *rows_done (may be
 * null) receives the rows completed; a status other than TERVIN_OK ends the
 * call at that row. */
TERVIN_PLANT_API int tervin_batch(tervin_plant* p, int rows, const int* in_points, int n_in,
                                  const double* in_values, const int16_t* in_qualities, int gaps,
                                  const int* tasks, int n_tasks, const int* out_points, int n_out,
                                  double* out_values, int16_t* out_qualities, int* rows_done);

/* ---- Run-time diagnostics ----
 * Every operation that fails or gives a made-up number while a task runs (a
 * division by zero, a steam input clamped into the table's range, a curve
 * that does not exist, ...) is recorded, placed at the file, line and column
 * of its statement when the tables come from a compile of this instance.
 * Nothing is recorded, and nothing costs, while nothing fails. The numbers
 * are those of the 19 exports either way.
 *
 * Each occurrence is kept, up to TERVIN_RUNTIME_KEPT since the last
 * tervin_runtime_clear (past it they are counted in tervin_runtime_dropped
 * only); one summary row per instruction and code counts them all, with the
 * scans of the first and the last, until tervin_runtime_reset. The scan
 * counter counts calculations: each tervin_calculate and
 * tervin_calculate_tasks call and each row of tervin_batch is one scan. */
#define TERVIN_RUNTIME_KEPT 10000

typedef struct tervin_runtime_diagnostic {
  const char* file;      /* path as the source list names it, "" when unknown */
  int32_t line;          /* the statement's line, 0 when unknown */
  int32_t column;        /* column of the operand concerned, else of the statement */
  int32_t severity;      /* TERVIN_ERROR: failed or not a property of its inputs; TERVIN_WARNING: a range rule's number */
  const char* code;      /* stable code, e.g. "division-by-zero" */
  const char* text;      /* what happened and what became of the number */
  const char* hint;      /* "" for none */
  const char* statement; /* the statement text, "" when unknown */
  int32_t task;
  int32_t instruction;   /* 1-based instruction of the task */
  const char* symbol;    /* the point or symbol the statement computes */
  double a, b;           /* the operand values of the instruction */
  int64_t scan;          /* the scan it happened in */
} tervin_runtime_diagnostic;

typedef struct tervin_runtime_summary {
  const char* code;
  int32_t severity;
  int32_t task;
  int32_t instruction;
  const char* file;      /* "" when unknown */
  int32_t line;
  int32_t column;
  const char* symbol;
  int64_t count;         /* occurrences since tervin_runtime_reset */
  int64_t first_scan, last_scan;
} tervin_runtime_summary;

/* Occurrences kept since the last clear. */
TERVIN_PLANT_API int tervin_runtime_count(const tervin_plant* p);
/* Occurrences past TERVIN_RUNTIME_KEPT since the last clear, counted only. */
TERVIN_PLANT_API int64_t tervin_runtime_dropped(const tervin_plant* p);
/* Occurrence i (0-based). The strings stay valid until the next
 * tervin_runtime_get, clear, reset, compile or close. */
TERVIN_PLANT_API int tervin_runtime_get(const tervin_plant* p, int i, tervin_runtime_diagnostic* out);
/* "file:line:col: runtime-error: text [code]" of occurrence i into buf. */
TERVIN_PLANT_API int tervin_runtime_text(const tervin_plant* p, int i, char* buf, int size);
/* Forgets the occurrences; the summary and the scan counter stay. */
TERVIN_PLANT_API int tervin_runtime_clear(tervin_plant* p);
/* Forgets the occurrences, the summary and the scan counter. */
TERVIN_PLANT_API int tervin_runtime_reset(tervin_plant* p);
/* Summary rows, in the order their first occurrences came. */
TERVIN_PLANT_API int tervin_runtime_summary_count(const tervin_plant* p);
/* Row i; its strings stay valid until the next tervin_runtime_summary_get,
 * reset, compile or close. */
TERVIN_PLANT_API int tervin_runtime_summary_get(const tervin_plant* p, int i, tervin_runtime_summary* out);
/* The text of row i's first occurrence into buf. */
TERVIN_PLANT_API int tervin_runtime_summary_text(const tervin_plant* p, int i, char* buf, int size);
/* Scans calculated since the instance was opened or last reset. */
TERVIN_PLANT_API int64_t tervin_scan_count(const tervin_plant* p);
/* Whether the steam library's range messages are written to the console
 * (on = 1, as the 19 exports do; the default) or left to the run-time
 * diagnostics (on = 0). */
TERVIN_PLANT_API int tervin_set_range_messages(tervin_plant* p, int on);
/* ---- Uncertainty of the results ----
 *
 * Instruments: the standard uncertainties of measured points, systematic and
 * random, each absolute (in the point's unit) or in percent of the reading,
 * read from uncertainty.csv of the plant directory or set one by one.
 * Sensitivities: the partial derivative of output points by input points at
 * the current state, by central differences through the plant's compiled
 * tasks; a step that crosses a branch of the formulas is flagged. The
 * uncertainty of an output combines the instruments' uncertainties through
 * its sensitivities (ASME PTC 19.1). None of these calls changes the plant's
 * state: values, quality words, symbols, registers and counters are as
 * before, and nothing is written to the listing or the console. */

/* One instrument. note belongs to the instance and stays valid until its
 * instrument table changes. */
typedef struct tervin_instrument {
  int32_t point;
  double systematic;          /* systematic standard uncertainty b */
  int32_t systematic_percent; /* 1: b is in percent of the reading */
  double random;              /* random standard uncertainty s (of the mean) */
  int32_t random_percent;     /* 1: s is in percent of the reading */
  const char* note;           /* how the figures were found, "" none */
} tervin_instrument;

/* Replaces the instrument table with the file path (null: uncertainty.csv
 * of the plant directory; a relative path is taken from the plant
 * directory). The file's diagnostics are added to the instance's list
 * (tervin_diagnostic_get) after those of the last compile, in place of an
 * earlier load's. TERVIN_OK; TERVIN_ERRORS with the table unchanged when the
 * file has errors; TERVIN_IO_ERROR when it cannot be read; TERVIN_NOT_COMPILED
 * before a compile named the points. */
TERVIN_PLANT_API int tervin_instruments_load(tervin_plant* p, const char* path);
/* Instruments in the table, in the order given. */
TERVIN_PLANT_API int tervin_instrument_count(const tervin_plant* p);
TERVIN_PLANT_API int tervin_instrument_get(const tervin_plant* p, int i, tervin_instrument* out);
/* Adds an instrument, or replaces the one of the same point (note may be null). */
TERVIN_PLANT_API int tervin_instrument_set(tervin_plant* p, const tervin_instrument* in);
/* Empties the table. */
TERVIN_PLANT_API int tervin_instruments_clear(tervin_plant* p);

/* What a step crossed. */
enum {
  TERVIN_CROSS_NONE = 0,
  TERVIN_CROSS_SWI = 1,     /* the side of a SWI */
  TERVIN_CROSS_IF = 2,      /* the value of an IF function */
  TERVIN_CROSS_JUMP = 3,    /* the jump of an IF statement */
  TERVIN_CROSS_TABLE = 4,   /* a segment of a table function */
  TERVIN_CROSS_CURVE = 5,   /* a segment, grid interval or limit of a FUNC3 curve */
  TERVIN_CROSS_STEAM = 6,   /* an IF97 region or side, a range limit, or a state the steam tables cannot reach */
  TERVIN_CROSS_KINK = 7,    /* the arm of MAX, MIN, ABS or a straight-line INTER */
  TERVIN_CROSS_FAILED = 8,  /* an operation failed on one side of the step */
  TERVIN_CROSS_STEP = 9     /* no step could be taken: the input is not finite */
};

/* The sensitivity of one output to one input. */
typedef struct tervin_sensitivity_entry {
  double coefficient;   /* d output / d input at the current state */
  double step;          /* the input's step h */
  int32_t crossing;     /* TERVIN_CROSS_*: the first decision the step changed that moves the output;
                           the coefficient is then the slope of the side that did not cross */
  int32_t task;         /* where: task and instruction (for a jump, its position); 0 none */
  int32_t instruction;
} tervin_sensitivity_entry;

/* Sensitivities of out_points[0..n_out-1] to in_points[0..n_in-1] when
 * tasks[0..n_tasks-1] run in order (all of 1..7 when tasks is null):
 * entries[k * n_in + j] for output k and input j; out_values[k] (may be null)
 * receives output k after one calculation from the current state. */
TERVIN_PLANT_API int tervin_sensitivity(tervin_plant* p, const int* in_points, int n_in, const int* out_points,
                                        int n_out, const int* tasks, int n_tasks, double* out_values,
                                        tervin_sensitivity_entry* entries);

/* The uncertainty of one output. */
typedef struct tervin_uncertainty_result {
  double value;        /* after one calculation from the current state */
  int32_t quality;     /* its quality word */
  double systematic;   /* b_R, systematic standard uncertainty */
  double random;       /* s_R, random standard uncertainty */
  double combined;     /* u_R = sqrt(b_R^2 + s_R^2) */
  double expanded;     /* U_R = 2 u_R (k = 2, about 95 %) */
  int32_t crossings;   /* instruments whose step crossed a branch that moves this output */
} tervin_uncertainty_result;

/* The uncertainty of out_points[0..n_out-1] from the instrument table when
 * the tasks run (as tervin_sensitivity): results[k]; for instrument i (in
 * table order) contributions[k * n + i], percent of u_R^2, and
 * entries[k * n + i] its sensitivity, n = tervin_instrument_count (either may
 * be null). */
TERVIN_PLANT_API int tervin_uncertainty(tervin_plant* p, const int* out_points, int n_out, const int* tasks,
                                        int n_tasks, tervin_uncertainty_result* results, double* contributions,
                                        tervin_sensitivity_entry* entries);

/* As tervin_batch, and for every row the combined standard uncertainty u_R
 * of each out point from the instrument table, at the state the row's
 * calculation starts from, into out_uncertainties[row * n_out + k] (may be
 * null). */
TERVIN_PLANT_API int tervin_batch_uncertainty(tervin_plant* p, int rows, const int* in_points, int n_in,
                                              const double* in_values, const int16_t* in_qualities, int gaps,
                                              const int* tasks, int n_tasks, const int* out_points, int n_out,
                                              double* out_values, int16_t* out_qualities,
                                              double* out_uncertainties, int* rows_done);

/* Where a crossing is, as text: "SWI of FWFLOW (task 3, instruction 12)". */
TERVIN_PLANT_API int tervin_crossing_text(const tervin_plant* p, const tervin_sensitivity_entry* e, char* buf,
                                          int size);

/* ---- Tables of history and results as text, in bulk ------------------------
 * For hosts that read and write whole history and result files (the Python
 * package). No plant is involved: these calls may run on several threads at
 * once. Numbers are read exactly (the double the text denotes) and written in
 * the shortest form that reads back to the same double. */

/* Kinds of the cells of a row for tervin_read_rows. */
enum {
  TERVIN_CELL_SKIP = 0,
  TERVIN_CELL_TIME = 1,
  TERVIN_CELL_VALUE = 2,    /* a measurement: finite */
  TERVIN_CELL_QUALITY = 3,
  TERVIN_CELL_RESULT = 4    /* a calculated value: "nan", "inf" and "-inf" read too */
};

/* Reads the rows of a delimited table without its header from text[0..size):
 * lines end in LF (or CR LF), the last one too; blank lines are skipped; a
 * cell may be quoted ("" inside for a quote) and have blanks around it. Every
 * row has n_cells cells; kinds[c] says what cell c is: skipped, the time
 * (at most one; its text unquoted into times, time_width bytes a row, NUL
 * padded), a value (a finite decimal number with the decimal mark decimal,
 * NaN for an empty cell: the value and result cells of a row one after the
 * other into values), a result (a value that may also be NaN or infinite)
 * or a quality word (-32768..32767, 0 for an empty cell, into
 * qualities likewise). At most max_rows rows; *rows receives how many were
 * read. A row that is not so is TERVIN_BAD_ARGUMENT with its line (1-based in
 * text) in *fault_line, the column of the fault in *fault_column and what is
 * wrong in why (NUL terminated; any of the three may be null); a time longer
 * than time_width is TERVIN_TRUNCATED with its length in *fault_column. */
TERVIN_PLANT_API int tervin_read_rows(const char* text, int64_t size, char delimiter, char decimal, int n_cells,
                                      const int* kinds, int64_t max_rows, char* times, int time_width,
                                      double* values, int16_t* qualities, int64_t* rows, long long* fault_line,
                                      int* fault_column, char* why, int why_size);

/* Writes rows rows of results as text into out[0..capacity): the row's time
 * (times: time_width bytes a row, NUL padded; quoted as a CSV field when it
 * holds a comma, a quote, a line end or blanks around it; none when times is
 * null), then for each of the n points ",value" and, unless qualities is
 * null, ",quality" (values and qualities row after row), and a line end.
 * *written receives the bytes of the whole rows written; TERVIN_TRUNCATED
 * when out holds fewer rows (room of 2 + 2 * time_width + 32 * n + 1 bytes a
 * row is always enough). */
TERVIN_PLANT_API int tervin_format_rows(int64_t rows, const char* times, int time_width, int n,
                                        const double* values, const int16_t* qualities, char* out,
                                        int64_t capacity, int64_t* written);

/* The last error of the instance, "" when the last call succeeded. */
TERVIN_PLANT_API const char* tervin_last_error(const tervin_plant* p);
/* The status's own name and meaning ("TERVIN_NOT_FOUND: no such point"). */
TERVIN_PLANT_API const char* tervin_status_text(int status);
/* TERVIN_VERSION_STRING of the library loaded. */
TERVIN_PLANT_API const char* tervin_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TERVIN_PLANT_H */
