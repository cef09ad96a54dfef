/*
 * halvorne-mysqldump: logical dumps of one MySQL database into one SQL file, in the background.
 *
 * Conventions
 * - Parameters come as one JSON configuration document (a NUL-terminated UTF-8 text; may be
 *   null, which is reported as invalid). Replies are NUL-terminated JSON texts owned by the
 *   library; the caller never frees them.
 * - mdump_version's text lives as long as the library. mdump_last_error returns the library's
 *   last-error text (never null). The three synchronous calls share one reply buffer, valid
 *   until the next of them.
 * - A session id is 0 to 3. A progress reply stays valid until the next mdump_progress on the
 *   same session, a result reply until the next mdump_result on it; mdump_free ends both.
 * - Threads: make the synchronous calls, mdump_start and mdump_free from one thread at a time.
 *   mdump_status, mdump_progress, mdump_result and mdump_cancel on different sessions are
 *   independent.
 *
 * Plain C: usable from C, C++ and FFIs (ctypes) as it is.
 */
#ifndef HALVORNE_MYSQLDUMP_H
#define HALVORNE_MYSQLDUMP_H

#include <stdint.h>

#ifndef MDUMP_EXPORT
#define MDUMP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* States of a dump session, as mdump_status returns them. */
typedef enum mdump_state {
  MDUMP_IDLE = 0,      /* slot free */
  MDUMP_STARTING = 1,  /* worker connecting, listing tables, opening the file */
  MDUMP_RUNNING = 2,   /* header and tables being written */
  MDUMP_DONE = 3,      /* complete file written and closed */
  MDUMP_CANCELLED = 4, /* stopped on a cancel request */
  MDUMP_FAILED = 5     /* stopped on an error; mdump_result carries its text */
} mdump_state;

/* "halvorne-mysqldump 1.0.0" */
MDUMP_EXPORT const char *mdump_version(void);

/* Text of the latest failure of a connecting call or of mdump_start; empty before any. */
MDUMP_EXPORT const char *mdump_last_error(void);

/* {"ok":true,"server_version":"...","encrypted":true,"tls_protocol":"TLSv1.2",
 * "tls_cipher":"..."} ("encrypted":false and no tls_ keys for a plain connection) or
 * {"ok":false,"error":"..."} */
MDUMP_EXPORT const char *mdump_test_connection(const char *config_json);

/* {"ok":true,"databases":["...",...]} or an error reply */
MDUMP_EXPORT const char *mdump_list_databases(const char *config_json);

/* {"ok":true,"tables":[{"name":"...","rows":N,"data_bytes":N},...]} or an error reply */
MDUMP_EXPORT const char *mdump_list_tables(const char *config_json);

/* Starts a dump on the lowest free session. Returns the session id 0 to 3, -1 for an invalid
 * configuration or a failed thread creation, -2 when no session is free; mdump_last_error
 * tells why. */
MDUMP_EXPORT int32_t mdump_start(const char *config_json);

/* The session's mdump_state, or -1 for a bad id. */
MDUMP_EXPORT int32_t mdump_status(int32_t id);

/* {"state":N,"table":"...","tables_done":N,"tables_total":N,"rows_written":N,
 *  "bytes_written":N,"elapsed_ms":N,"views_done":N,"views_total":N}; the views are counted
 *  among the tables too. */
MDUMP_EXPORT const char *mdump_progress(int32_t id);

/* {"ok":true,"out_path":"...","tables":N,"rows":N,"bytes":N,"file_bytes":N,"elapsed_ms":N,
 *  "views":N, ...} once
 * done, else {"ok":false,"error":"..."} ("not finished" while the dump runs). */
MDUMP_EXPORT const char *mdump_result(int32_t id);

/* Asks a starting or running dump to stop; returns at once. */
MDUMP_EXPORT void mdump_cancel(int32_t id);

/* Cancels a running dump, waits for its worker to end and frees the session. */
MDUMP_EXPORT void mdump_free(int32_t id);

#ifdef __cplusplus
}
#endif

#endif /* HALVORNE_MYSQLDUMP_H */
