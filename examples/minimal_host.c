/*
 * A minimal host: reads a configuration document on standard input, dumps the database it
 * names, shows the progress replies while the dump runs, and prints the result.
 *
 *   minimal_host < config.json
 *
 * Build against an installed library:
 *   cc minimal_host.c $(pkg-config --cflags --libs halvorne-mysqldump) -o minimal_host
 */
#include <halvorne-mysqldump/mysqldump.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

int main(void) {
  static char config[65536];
  size_t n = fread(config, 1, sizeof config - 1, stdin);
  config[n] = '\0';

  printf("%s\n", mdump_version());

  int32_t id = mdump_start(config);
  if (id < 0) {
    fprintf(stderr, "start failed: %s\n", mdump_last_error());
    return 1;
  }

  int32_t state;
  while ((state = mdump_status(id)) == MDUMP_STARTING || state == MDUMP_RUNNING) {
    printf("%s\n", mdump_progress(id));
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }

  /* The result text belongs to the library and lives until mdump_free; print it first. */
  const char *result = mdump_result(id);
  printf("%s\n", result);
  int ok = strncmp(result, "{\"ok\":true", 10) == 0;

  /* Joins the worker: from here on the dump file is complete and closed. */
  mdump_free(id);
  return ok ? 0 : 1;
}
