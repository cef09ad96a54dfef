// The dump file's frame: header comments, the restore's session settings, and the footer.
#include "dump/file_frame.h"

#include <cctype>
#include <cstddef>
#include <cstring>

#include "client/server_version.h"
#include "sql/sql_text.h"

namespace {

// The restore's session: UTC, every value the server held accepted (a 0 in an AUTO_INCREMENT
// column, a date stored under ALLOW_INVALID_DATES, a row that breaks a CHECK constraint added
// later), no foreign-key checks while tables fill in any order. A MariaDB-only setting sits
// in an executable comment, which other servers read as a comment.
const char kHeaderTail[] =
    "SET NAMES utf8mb4;\n"
    "SET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
    "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES';\n"
    "SET FOREIGN_KEY_CHECKS=0;\n"
    "/*M!100201 SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, "
    "CHECK_CONSTRAINT_CHECKS=0 */;\n";
const char kHistoryHeader[] =
    "/*M!101100 SET @OLD_INSERT_HISTORY=@@SYSTEM_VERSIONING_INSERT_HISTORY, "
    "SYSTEM_VERSIONING_INSERT_HISTORY=1 */;\n";

const char kFooter[] =
    "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n"
    "SET FOREIGN_KEY_CHECKS=1;\n"
    "SET SQL_MODE=@OLD_SQL_MODE;\n"
    "SET TIME_ZONE=@OLD_TIME_ZONE;\n";
const char kHistoryFooter[] =
    "/*M!101100 SET SYSTEM_VERSIONING_INSERT_HISTORY=@OLD_INSERT_HISTORY */;\n";

// Copies a value for a header comment line. A control byte would end the comment and let the
// rest of the value run on restore as SQL or as a client command, so each one becomes "?".
void comment_safe(const char *src, char *out, size_t cap) {
  size_t i = 0;
  for (; src[i] && i + 1 < cap; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : src[i];
  }
  out[i] = 0;
}

// The line after the header comments turns on the mariadb client's sandbox: a restore with
// that client then refuses its shell and file commands (\!, system, source), which a hostile
// server could otherwise smuggle into a definition. Older clients and servers read a comment.
const char kSandbox[] = "/*M!999999\\- enable the sandbox mode */\n";

}  // namespace

namespace {

// The defaults of a database as comment lines, when the server told them.
void write_defaults(dump_writer *w, const dump_database &db) {
  char text[sizeof db.collation];
  if (db.charset[0]) {
    comment_safe(db.charset, text, sizeof text);
    dw_printf(w, "-- Character set: %s\n", text);
  }
  if (db.collation[0]) {
    comment_safe(db.collation, text, sizeof text);
    dw_printf(w, "-- Collation: %s\n", text);
  }
}

// Character set and collation names are words of letters, digits and '_'; anything else is
// left out of a statement, so that a server cannot write SQL into the file through them.
bool is_word(const char *t) {
  if (!*t) return false;
  for (; *t; t++) {
    char c = *t;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

bool only_of(const char *t, const char *allowed) {
  for (; *t; t++)
    if (!((*t >= '0' && *t <= '9') || strchr(allowed, *t))) return false;
  return true;
}

// CHANGE MASTER TO and SET GLOBAL gtid_slave_pos at the snapshot's position; each line behind
// "-- " when commented.
void write_replication(dump_writer *w, const snapshot_position *pos, bool commented) {
  const char *lead = commented ? "-- " : "";
  dw_printf(w, "%sCHANGE MASTER TO MASTER_LOG_FILE='%s', MASTER_LOG_POS=%lld;\n", lead, pos->file,
            static_cast<long long>(pos->pos));
  if (pos->gtid[0]) {
    dw_puts(w, lead);
    dw_puts(w, "SET GLOBAL gtid_slave_pos='");
    dw_puts(w, pos->gtid);  // may be longer than dw_printf takes
    dw_puts(w, "';\n");
  }
  dw_puts(w, "\n");
}

}  // namespace

bool dump_replication_writable(const snapshot_position *pos) {
  if (!pos->known || !pos->file[0]) return false;
  for (const char *p = pos->file; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          strchr("._-/", c)))
      return false;
  }
  return only_of(pos->gtid, "-,");
}

// The header: what was dumped from where, the snapshot's binary-log position when the server
// keeps one, and the restore's session settings.
void dump_write_header(dump_writer *w, const my_conn *conn, const dump_config *config,
                       const snapshot_position *pos, const dump_database_set *dbs, int32_t only) {
  char version[sizeof conn->server_version];
  comment_safe(server_version_text(conn->server_version), version, sizeof version);
  dw_printf(w, "-- halvorne-mysqldump 1.0.0\n-- Server: %s\n", version);
  char name[DUMP_NAME_SIZE];
  if (only >= 0) {
    comment_safe(dbs->items[only].name, name, sizeof name);
    dw_printf(w, "-- Database: %s\n", name);
    write_defaults(w, dbs->items[only]);
  } else {
    dw_puts(w, "-- Databases:");
    for (int32_t i = 0; i < dbs->count; i++) {
      comment_safe(dbs->items[i].name, name, sizeof name);
      dw_puts(w, i ? ", " : " ");
      dw_puts(w, name);
    }
    dw_puts(w, "\n");
  }
  if (pos->known) {
    char file[sizeof pos->file];
    char gtid[sizeof pos->gtid];
    comment_safe(pos->file, file, sizeof file);
    comment_safe(pos->gtid, gtid, sizeof gtid);
    dw_printf(w, "-- Binlog file: %s\n-- Binlog position: %lld\n", file,
              static_cast<long long>(pos->pos));
    if (gtid[0]) {
      dw_puts(w, "-- GTID position: ");
      dw_puts(w, gtid);  // may be longer than dw_printf takes
      dw_puts(w, "\n");
    }
  } else if (pos->unrecorded[0]) {
    char reason[sizeof pos->unrecorded];
    comment_safe(pos->unrecorded, reason, sizeof reason);
    dw_printf(w, "-- binlog position not recorded: %s\n", reason);
  }
  dw_puts(w, kSandbox);
  dw_puts(w, "\n");
  dw_puts(w, kHeaderTail);
  if (config->include_history) dw_puts(w, kHistoryHeader);
  dw_puts(w, "\n");
  if (config->replication_coordinates != DUMP_REPLICATION_NONE && dump_replication_writable(pos))
    write_replication(w, pos, config->replication_coordinates == DUMP_REPLICATION_COMMENTED);
}

int dump_write_database_head(dump_writer *w, const dump_database *db, bool comment) {
  sql_text t{};
  if (comment) {
    char name[DUMP_NAME_SIZE];
    comment_safe(db->name, name, sizeof name);
    st_puts(&t, "-- Database: ");
    st_puts(&t, name);
    st_puts(&t, "\n");
  }
  st_puts(&t, "CREATE DATABASE IF NOT EXISTS ");
  st_ident(&t, db->name);
  if (is_word(db->charset) && is_word(db->collation)) {
    st_puts(&t, " CHARACTER SET ");
    st_puts(&t, db->charset);
    st_puts(&t, " COLLATE ");
    st_puts(&t, db->collation);
  }
  st_puts(&t, ";\nUSE ");
  st_ident(&t, db->name);
  st_puts(&t, ";\n\n");
  int rc = t.failed ? -2 : dw_put(w, t.p, t.len);
  st_free(&t);
  return rc;
}

void dump_write_footer(dump_writer *w, const dump_config *config) {
  if (config->include_history) dw_puts(w, kHistoryFooter);
  dw_puts(w, kFooter);
}

void dump_write_accounts_header(dump_writer *w, const my_conn *conn) {
  char version[sizeof conn->server_version];
  comment_safe(conn->server_version, version, sizeof version);
  dw_printf(w,
            "-- halvorne-mysqldump 1.0.0 accounts and grants\n-- Server: %s\n"
            "-- Restore with the mariadb client as an account that may create users and "
            "grant.\n",
            version);
  dw_puts(w, kSandbox);
  dw_puts(w, "\nSET NAMES utf8mb4;\n\n");
}
