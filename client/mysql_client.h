/*
 * halvorne-mysqldump wire client: a MySQL client/server protocol client over plain TCP or a
 * Unix socket.
 *
 * Conventions
 * - Every call takes a caller-owned my_conn. Results: 0 success, -1 failure; the streaming
 *   calls return 1 when a result set / row follows and 0 when nothing more follows.
 * - On failure err_code holds MY_ERR_* (negative) or the server's error number (positive),
 *   and err_msg its text. A later success does not clear them.
 * - After -1 with a server error number the command has ended and the connection can carry
 *   the next one; after any other -1 the connection is lost and its owner calls my_close.
 * - A connection is used by one thread at a time. The only cross-thread word is the int that
 *   `cancel` points at: another thread may set it to nonzero to make the next packet read fail
 *   with MY_ERR_CANCELLED (also a packet already received ahead).
 * - Row cells point into the connection's packet buffer and stay valid until the next packet
 *   is read on that connection.
 *
 * Plain C: usable from C, C++ and FFIs (ctypes) as it is.
 */
#ifndef HALVORNE_MYSQL_CLIENT_H
#define HALVORNE_MYSQL_CLIENT_H

#include <stdint.h>

#ifndef MDUMP_EXPORT
#define MDUMP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Client error codes, kept in my_conn.err_code; positive codes are server error numbers. */
#define MY_ERR_IO (-1)         /* network, protocol or argument failure */
#define MY_ERR_NOMEM (-2)      /* an allocation failed */
#define MY_ERR_CRYPTO (-3)     /* encrypting the password with the server's key failed */
#define MY_ERR_CANCELLED (-99) /* the cancel flag was set before a receive */

/* One client connection. The caller owns the storage (exactly these ten fields; the library
 * writes nothing beyond them); my_connect clears it first. A host may read every field and
 * may set `cancel`; the others belong to the library while the connection is open. The
 * memory behind `buf` belongs to the record: it is released by my_close, never by the host. */
typedef struct my_conn {
  int32_t sock;            /* connected TCP socket, -1 when none */
  uint8_t seq;             /* sequence id of the next packet written */
  char server_version[64]; /* server version text from the greeting */
  uint32_t server_caps;    /* capability flags the server announced */
  char err_msg[512];       /* text of the last failure */
  int32_t err_code;        /* code of the last failure (MY_ERR_* or server error number) */
  uint8_t *buf;            /* packet buffer, owned by the record; null until a connection */
  uint64_t buf_cap;        /* packet bytes at buf: 0 or 65536 times a power of two */
  uint64_t pkt_len;        /* payload length of the packet now held in buf */
  int32_t *cancel;         /* caller-owned cancel flag; null: reads cannot be cancelled */
} my_conn;

/* One column of a result set. */
typedef struct my_column {
  char name[128];   /* column name (alias), cut to 127 bytes */
  uint8_t type;     /* MySQL column type code */
  uint16_t charset; /* character set number; 63 is binary */
  uint16_t flags;   /* column definition flags as sent, not interpreted */
} my_column;

/* Metadata of one result set; cols is owned until my_meta_free. */
typedef struct my_meta {
  my_column *cols; /* one entry per column, in result order */
  int32_t count;   /* number of columns, 1 to 4096 */
} my_meta;

/* One row cell, pointing into the connection's packet buffer. data is null for SQL NULL;
 * the empty string has a non-null data and len 0. Cells are not NUL-terminated. */
typedef struct my_value {
  const uint8_t *data;
  uint64_t len;
} my_value;

/* Opens a TCP connection to host:port, or to the Unix socket at host when host is an
 * absolute path (port is then not used), and logs in as user. password and db may be null or
 * empty. Returns 0 when logged in, -1 on failure (err_code / err_msg tell why; nothing is
 * left open). A record that holds an open connection must be closed first. */
MDUMP_EXPORT int32_t my_connect(my_conn *conn, const char *host, int32_t port, const char *user,
                                const char *password, const char *db);

/* Sends COM_QUIT (when connected), closes the socket and frees the packet buffer. Harmless
 * on a failed or already closed record. Keeps err_code, err_msg and server_version. */
MDUMP_EXPORT void my_close(my_conn *conn);

/* Sends one text statement. Returns 1 when a result set follows (call my_read_meta next),
 * 0 when the statement is done, -1 on failure. */
MDUMP_EXPORT int32_t my_query(my_conn *conn, const char *sql);

/* Reads the column descriptions of the result that my_query announced. 0 or -1; on failure
 * there is nothing to free. */
MDUMP_EXPORT int32_t my_read_meta(my_conn *conn, my_meta *meta);

/* Reads one row into row[0 .. meta->count-1]. Returns 1 for a row, 0 at the end, -1 on
 * failure. row must hold at least meta->count cells. A row packet that does not hold exactly
 * meta->count cells (one missing, or bytes after the last) fails with "row overrun". */
MDUMP_EXPORT int32_t my_read_row(my_conn *conn, const my_meta *meta, my_value *row);

/* Frees the column array; harmless to call twice. */
MDUMP_EXPORT void my_meta_free(my_meta *meta);

/* 1 when values of this column type are written as bare numbers, else 0. */
MDUMP_EXPORT int32_t my_type_is_numeric(uint8_t type);

/* 1 when values of this column type and character set are binary strings, else 0. */
MDUMP_EXPORT int32_t my_type_is_binary(uint8_t type, uint16_t charset);

#ifdef __cplusplus
}
#endif

#endif /* HALVORNE_MYSQL_CLIENT_H */
