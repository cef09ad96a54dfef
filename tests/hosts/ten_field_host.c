/* A host written to the declared interface alone: its own copy of the declarations (never the
 * project's header), the record followed by guard bytes that the library must leave alone
 * through a login, a query, its rows and my_close. Exit 0 passed, 1 failed, 77 no server. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct my_conn {
  int32_t sock;
  uint8_t seq;
  char server_version[64];
  uint32_t server_caps;
  char err_msg[512];
  int32_t err_code;
  uint8_t *buf;
  uint64_t buf_cap;
  uint64_t pkt_len;
  int32_t *cancel;
} my_conn;

typedef struct my_column {
  char name[128];
  uint8_t type;
  uint16_t charset;
  uint16_t flags;
} my_column;

typedef struct my_meta {
  my_column *cols;
  int32_t count;
} my_meta;

typedef struct my_value {
  const uint8_t *data;
  uint64_t len;
} my_value;

int32_t my_connect(my_conn *conn, const char *host, int32_t port, const char *user,
                   const char *password, const char *db);
void my_close(my_conn *conn);
int32_t my_query(my_conn *conn, const char *sql);
int32_t my_read_meta(my_conn *conn, my_meta *meta);
int32_t my_read_row(my_conn *conn, const my_meta *meta, my_value *row);
void my_meta_free(my_meta *meta);

enum { kGuard = 32768, kGuardByte = 0xA5 };

/* Static storage starts conn as all zeroes, and guard needs no alignment, so its first byte
   directly follows the record. */
static struct {
  my_conn conn;
  unsigned char guard[kGuard];
} rec;

static int failures;

/* Counts a failure and carries on, so main itself must return wherever later calls depend on
   earlier ones. */
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s (err_msg \"%s\")\n", what, rec.conn.err_msg);
    failures++;
  }
}

/* Stops at the first changed byte, so one overrun counts as one failure and not as up to 32,768. */
static void check_guard(const char *after) {
  for (size_t i = 0; i < kGuard; i++) {
    if (rec.guard[i] != kGuardByte) {
      fprintf(stderr, "FAIL: byte %zu after the record changed after %s\n", i, after);
      failures++;
      return;
    }
  }
}

/* buf_cap is 0 or 65,536 times a power of two; a zero byte follows the payload. */
static void check_buffer(const char *after) {
  uint64_t cap = rec.conn.buf_cap;
  /* The and with one less is zero only for powers of two: 262,144 gives 4 & 3 = 0 and passes,
     196,608 gives 3 & 2 = 2 and fails. */
  int power = cap >= 65536 && cap % 65536 == 0 && ((cap / 65536) & (cap / 65536 - 1)) == 0;
  check(cap == 0 || power, after);
  check(rec.conn.buf != NULL && rec.conn.pkt_len < cap && rec.conn.buf[rec.conn.pkt_len] == 0,
        after);
}

int main(void) {
  const char *port = getenv("MDUMP_TEST_PORT");
  if (port == NULL) {
    const char *required = getenv("MDUMP_TEST_REQUIRE_SERVER");
    fprintf(stderr, "no test server (MDUMP_TEST_PORT)\n");
    /* With the variable set to "1" a missing server is a failure; with another value, or none, it
       is a skip. */
    return required != NULL && strcmp(required, "1") == 0 ? 1 : 77;
  }
  const char *host = getenv("MDUMP_TEST_HOST");
  memset(rec.guard, kGuardByte, sizeof rec.guard);
  int32_t cancel = 0;

  /* With 8-byte pointers, sock, seq and server_version end at 69, padded to 72; server_caps,
     err_msg and err_code reach 592, and four 8-byte fields make 624. */
  if (sizeof(my_conn) != 624) check(0, "the ten fields take 624 bytes");
  check(my_connect(&rec.conn, host ? host : "127.0.0.1", atoi(port), getenv("MDUMP_TEST_USER"),
                   getenv("MDUMP_TEST_PASSWORD"), NULL) == 0,
        "login");
  check_guard("the login");
  check(rec.conn.sock >= 0 && rec.conn.server_version[0] != '\0', "logged-in record");
  rec.conn.cancel = &cancel; /* a field a host sets */

  /* Rows of 200,000 bytes make the packet buffer grow past its first 64 KiB. */
  if (failures != 0) return 1;
  int32_t q = my_query(
      &rec.conn, "SELECT seq, REPEAT('x', IF(seq = 3, 200000, seq)), NULL FROM mysql.seq_1_to_50");
  check(q == 1, "query");
  check_guard("the query");
  my_meta meta = {NULL, 0};
  /* The q test comes first so that metadata is read only after a query that returned a result set. */
  check(q == 1 && my_read_meta(&rec.conn, &meta) == 0 && meta.count == 3, "metadata");
  check_guard("the metadata");
  if (failures != 0) return 1;
  /* Three cells match the meta.count of 3 checked above; a wrong count has already returned. */
  my_value row[3];
  int rows = 0;
  int32_t rc;
  /* 1 means a row was read and 0 the end of the rows; another value ends the loop too and fails
     the check after it. */
  while ((rc = my_read_row(&rec.conn, &meta, row)) == 1) {
    rows++;
    uint64_t want = rows == 3 ? 200000 : (uint64_t)rows;
    check(row[1].len == want && row[1].data[0] == 'x' && row[1].data[want - 1] == 'x', "cell");
    check(row[2].data == NULL, "NULL cell");
    check_buffer("a row");
  }
  check(rc == 0 && rows == 50, "all rows");
  /* The third row needs a little over 200,000 bytes: 131,072 is too small, so doubling stops at
     262,144, and the shorter rows after it must not shrink the buffer. */
  check(rec.conn.buf_cap == 262144, "buffer grown to 256 KiB for the large row");
  check_guard("the rows");
  my_meta_free(&meta);

  my_close(&rec.conn);
  check_guard("my_close");
  check(rec.conn.sock == -1 && rec.conn.buf == NULL && rec.conn.buf_cap == 0, "closed record");
  /* Closing a record that is already closed must be harmless. */
  my_close(&rec.conn);
  check_guard("a second my_close");
  if (failures == 0) printf("ten-field host passed\n");
  return failures == 0 ? 0 : 1;
}
