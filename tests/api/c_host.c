/* A small C host of two plants in one process, on the installed API only.
 *
 *   c_host BROKEN_DIR GOOD_DIR TAG...
 *
 * Compiles the plant in BROKEN_DIR, expecting errors, and prints its
 * diagnostics on stderr; then compiles the plant in GOOD_DIR, calculates
 * tasks 1 to 7 and prints "TAG VALUE QUALITY" for every TAG on stdout, the
 * value with 17 significant digits. Exit status 0 when the broken plant gave
 * its diagnostics back and the good one calculated; 1 otherwise.
 */
#include <stdio.h>
#include <string.h>

#include "tervin_plant.h"

static int fail(const char* what, tervin_plant* p, int status) {
  fprintf(stderr, "c_host: %s: %s (%s)\n", what, tervin_status_text(status), p ? tervin_last_error(p) : "");
  return 1;
}

int main(int argc, char** argv) {
  tervin_plant* broken = NULL;
  tervin_plant* good = NULL;
  char text[512];
  int status, i, k, errors = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: c_host BROKEN_DIR GOOD_DIR TAG...\n");
    return 2;
  }
  printf("# %s\n", tervin_version());
  if ((status = tervin_open(argv[1], &broken)) != TERVIN_OK) return fail("open", NULL, status);
  if ((status = tervin_open(argv[2], &good)) != TERVIN_OK) return fail("open", NULL, status);

  /* The broken plant: a status, its diagnostics, and the process goes on. */
  status = tervin_compile(broken);
  if (status != TERVIN_ERRORS && status != TERVIN_FATAL) return fail("broken plant compiled", broken, status);
  for (i = 0; i < tervin_diagnostic_count(broken); ++i) {
    tervin_diagnostic d;
    if (tervin_diagnostic_text(broken, i, text, (int)sizeof text) == TERVIN_OK) fprintf(stderr, "%s\n", text);
    if (tervin_diagnostic_get(broken, i, &d) == TERVIN_OK && d.severity == TERVIN_ERROR) ++errors;
  }
  if (errors == 0) return fail("no error diagnostics", broken, status);

  /* The good plant. */
  if ((status = tervin_compile(good)) != TERVIN_OK) return fail("compile", good, status);
  for (k = 1; k <= 7; ++k)
    if ((status = tervin_calculate(good, k)) != TERVIN_OK) return fail("calculate", good, status);
  for (i = 3; i < argc; ++i) {
    double value = 0.0;
    int16_t quality = 0;
    status = tervin_get_tag(good, argv[i], &value, &quality);
    if (status != TERVIN_OK) return fail(argv[i], good, status);
    printf("%s %.17g %d\n", argv[i], value, (int)quality);
  }
  /* An unknown tag is a status, not a sentinel value. */
  if (tervin_get_tag(good, "NOSUCHTAG", NULL, NULL) != TERVIN_NOT_FOUND) return fail("unknown tag", good, status);

  tervin_close(broken);
  tervin_close(good);
  return 0;
}
