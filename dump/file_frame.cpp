// The dump file's frame: header comments, the restore's session settings, and the footer.
#include "dump/file_frame.h"

#include <cctype>
#include <cstddef>
#include <cstring>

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

// The server's version as VERSION() gives it. MariaDB's greeting puts "5.5.5-" before its own
// version, so that old clients take it for a version they know; that is no part of the name.
const char *version_without_prefix(const char *greeting_version) {
  const char prefix[] = "5.5.5-";
  bool prefixed = strncmp(greeting_version, prefix, sizeof prefix - 1) == 0 &&
                  isdigit(static_cast<unsigned char>(greeting_version[sizeof prefix - 1]));
  return prefixed ? greeting_version + sizeof prefix - 1 : greeting_version;
}

}  // namespace

// The header: what was dumped from where, the snapshot's binary-log position when the server
// keeps one, and the restore's session settings.
void dump_write_header(dump_writer *w, const my_conn *conn, const dump_config *config,
                       const snapshot_position *pos) {
  char version[sizeof conn->server_version];
  char database[DUMP_NAME_SIZE];
  comment_safe(version_without_prefix(conn->server_version), version, sizeof version);
  comment_safe(config->database, database, sizeof database);
  dw_printf(w, "-- halvorne-mysqldump 1.0.0\n-- Server: %s\n-- Database: %s\n", version, database);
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
