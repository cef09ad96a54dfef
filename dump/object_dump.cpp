// Routine, trigger and event blocks of the dump file.
#include "dump/object_dump.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/wire.h"
#include "dump/result_rows.h"
#include "sql/sql_check.h"
#include "sql/sql_text.h"

namespace {

// Covers the four blanks that definer_clause splits a statement head at, without going through the
// locale as isspace would.
bool is_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Compares a prefix without regard to case. The length test comes first because the text carries a
// length, so strncasecmp must not run past avail. What follows the word is not looked at.
bool starts_with_word(const uint8_t *p, uint64_t avail, const char *word) {
  uint64_t n = strlen(word);
  return avail >= n && strncasecmp(reinterpret_cast<const char *>(p), word, n) == 0;
}

// Skips one user or host part of a DEFINER value: quoted with `, ' or " (a doubled quote is
// part of it), or a bare word up to @, a blank or the end.
uint64_t skip_account_part(const uint8_t *text, uint64_t len, uint64_t i) {
  // Inside quotes @ and blanks are ordinary bytes, so only an undoubled quote ends the part. In
  // `a``b`@x the pair in the middle is stepped over and the result is the index of the @.
  if (i < len && (text[i] == '`' || text[i] == '\'' || text[i] == '"')) {
    uint8_t q = text[i++];
    while (i < len) {
      if (text[i] == q) {
        if (i + 1 < len && text[i + 1] == q) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      i++;
    }
    // The quote never closed: the part reaches to the end of the text, and i is len here.
    return i;
  }
  while (i < len && text[i] != '@' && !is_space(text[i])) i++;
  return i;
}

// Values of the settings columns are names the server made; anything but these characters
// would let a hostile answer put SQL into the file, so such an answer is refused.
bool setting_is_plain(const my_value &v, const char *extra) {
  // An empty value is refused too, so a caller for which empty is legitimate, as write_block is
  // for sql_mode, has to test for that before calling.
  if (!v.data || v.len == 0 || v.len > 512) return false;
  for (uint64_t i = 0; i < v.len; i++) {
    char c = static_cast<char>(v.data[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || strchr(extra, c) != nullptr;
    // The test for 0 is needed because strchr also finds the terminator of extra, which would let
    // a zero byte through as an allowed character.
    if (!ok || c == 0) return false;
  }
  return true;
}

// The delimiters a routine, trigger or event may be written with, in the order tried.
const char *const kDelimiters[] = {";;", "$$", "//", "@@;", ";;;;", "$$$$;;"};

// Translates the dump's kind into the one sql_check_definition is told to expect. Kinds without a
// case of their own are checked as tables.
sql_stmt_kind stmt_kind(dump_kind kind) {
  switch (kind) {
    case DUMP_KIND_PROCEDURE:
      return sql_stmt_kind::procedure;
    case DUMP_KIND_FUNCTION:
      return sql_stmt_kind::function;
    case DUMP_KIND_PACKAGE:
      return sql_stmt_kind::package;
    case DUMP_KIND_PACKAGE_BODY:
      return sql_stmt_kind::package_body;
    case DUMP_KIND_TRIGGER:
      return sql_stmt_kind::trigger;
    case DUMP_KIND_EVENT:
      return sql_stmt_kind::event;
    default:
      return sql_stmt_kind::table;
  }
}

// Column positions of a SHOW CREATE answer, by name.
struct create_columns {
  // A position of -1 means the answer has no such column. stored_object_block tests for that
  // before a row is indexed with these.
  int32_t sql_mode = -1, charset = -1, collation = -1, time_zone = -1, definition = -1;
};

// Goes by name because the answers for routines, triggers and events have different columns. The
// definition is the first column starting with "Create " including the blank, such as "Create
// Procedure", so a trigger's "Created" does not match. For triggers it is "SQL Original
// Statement".
create_columns find_columns(const my_meta &meta) {
  create_columns c;
  for (int32_t i = 0; i < meta.count; i++) {
    const char *n = meta.cols[i].name;
    if (strcasecmp(n, "sql_mode") == 0)
      c.sql_mode = i;
    else if (strcasecmp(n, "character_set_client") == 0)
      c.charset = i;
    else if (strcasecmp(n, "collation_connection") == 0)
      c.collation = i;
    else if (strcasecmp(n, "time_zone") == 0)
      c.time_zone = i;
    else if (c.definition < 0 &&
             (strncasecmp(n, "Create ", 7) == 0 || strcasecmp(n, "SQL Original Statement") == 0))
      c.definition = i;
  }
  return c;
}

// A definition's name for failure texts: " PROCEDURE `p`".
void object_title(dump_kind kind, const char *ident, char *out, size_t cap) {
  snprintf(out, cap, " %s %s", kind_word(kind), ident);
}

}  // namespace

// Room for any failure text built here before worker_fail cuts it to its field.
constexpr size_t kTextRoom = 2048;
// Room for " PACKAGE BODY " and a quoted name of 255 bytes, each a doubled backtick.
constexpr size_t kTitleRoom = 640;

// The kind must be one kind_key has a key for, since the key is printed with %s and is null for
// tables. A text longer than the buffer is cut by snprintf.
dump_rc worker_fail_refused(dump_context *s, const my_conn *conn, dump_kind kind) {
  char detail[kTextRoom];
  char reason[sizeof conn->err_msg];
  conn_failure_text(conn, reason, sizeof reason);
  snprintf(detail, sizeof detail, " %s: %s (%s false leaves them out)", kind_plural(kind), reason,
           kind_key(kind));
  worker_fail(s, dump_error::NOT_SHOWN, detail);
  return dump_rc::failed;
}

namespace {

// The block around one definition row.
dump_rc write_block(dump_context *s, dump_writer *w, const my_value *row, const create_columns &c,
                    const char *name, const char *ident, dump_kind kind) {
  const my_value &def = row[c.definition];
  bool event = kind == DUMP_KIND_EVENT;
  // These values go into SET statements, partly without quotes, so they are checked before
  // anything of the block is written. A missing or empty sql_mode is valid and becomes ''. It may
  // hold commas between its modes, and a time zone needs the extra characters for values like
  // "+02:00" or "Europe/Berlin".
  if (!setting_is_plain(row[c.charset], "") || !setting_is_plain(row[c.collation], "") ||
      (row[c.sql_mode].data && row[c.sql_mode].len && !setting_is_plain(row[c.sql_mode], ",")) ||
      (event && !setting_is_plain(row[c.time_zone], "+-:/"))) {
    char title[kTitleRoom];
    object_title(kind, ident, title, sizeof title);
    worker_fail(s, dump_error::OBJECT_SETTINGS, title);
    return dump_rc::failed;
  }
  file_definition d;
  // Runs before the first write, so a refused definition leaves no half block in the file. When it
  // fails it has left nothing to free, hence the plain return below.
  dump_rc prepared =
      prepare_definition(s, def.data, def.len, s->config.strip_definers, &row[c.sql_mode], kind,
                         name, kDelimiters, sizeof kDelimiters / sizeof *kDelimiters, &d);
  if (prepared != dump_rc::ok) return prepared;
  const char *delimiter = d.delimiter;
  // The cells are printed with %.*s, bounded by their length instead of a terminator. The cast to
  // int loses nothing, as setting_is_plain let through at most 512 bytes.
  auto cell = [](const my_value &v) { return static_cast<int>(v.data ? v.len : 0); };
  auto text = [](const my_value &v) { return reinterpret_cast<const char *>(v.data); };
  int wr = 0;
  // From here on each write runs only while wr is 0, so the first failure skips the rest and is
  // reported once at the end.
  if (s->config.include_drop) wr = dw_printf(w, "DROP %s IF EXISTS %s;\n", kind_word(kind), ident);
  if (wr == 0)
    wr = dw_printf(
        w,
        "SET @OLD_OBJECT_SQL_MODE=@@SQL_MODE, @OLD_OBJECT_CS_CLIENT=@@CHARACTER_SET_CLIENT,"
        " @OLD_OBJECT_COLLATION=@@COLLATION_CONNECTION%s;\n"
        "SET SQL_MODE='%.*s', CHARACTER_SET_CLIENT=%.*s, COLLATION_CONNECTION=%.*s",
        event ? ", @OLD_OBJECT_TIME_ZONE=@@TIME_ZONE" : "", cell(row[c.sql_mode]),
        text(row[c.sql_mode]), cell(row[c.charset]), text(row[c.charset]), cell(row[c.collation]),
        text(row[c.collation]));
  // The SET statement above is still open, without its semicolon, so that an event can add its
  // time zone to it. The next write closes it for every kind.
  if (wr == 0 && event)
    wr = dw_printf(w, ", TIME_ZONE='%.*s'", cell(row[c.time_zone]), text(row[c.time_zone]));
  if (wr == 0) wr = dw_printf(w, ";\nDELIMITER %s\n", delimiter);
  if (wr == 0) wr = dw_definition(w, d);
  // Freed only after dw_definition, since d.p may point into this buffer, and on the failure path
  // as well. It is null when no clause was cut.
  free(d.owned);
  // The leading newline ends the line holding the definition's delimiter, so that DELIMITER stands
  // at the start of its own line. The old settings come back from the user variables set above.
  if (wr == 0)
    wr = dw_printf(w,
                   "\nDELIMITER ;\nSET SQL_MODE=@OLD_OBJECT_SQL_MODE, "
                   "CHARACTER_SET_CLIENT=@OLD_OBJECT_CS_CLIENT, "
                   "COLLATION_CONNECTION=@OLD_OBJECT_COLLATION%s;\n\n",
                   event ? ", TIME_ZONE=@OLD_OBJECT_TIME_ZONE" : "");
  return wr == 0 ? dump_rc::ok : worker_fail_write(s, w, dump_error::SCHEMA_WRITE);
}

}  // namespace

// The keys must all start with "include_", because kind_plural steps over those 8 bytes to get its
// word.
const char *kind_key(dump_kind kind) {
  switch (kind) {
    case DUMP_KIND_PROCEDURE:
    case DUMP_KIND_FUNCTION:
    case DUMP_KIND_PACKAGE:
    case DUMP_KIND_PACKAGE_BODY:
      return "include_routines";
    case DUMP_KIND_TRIGGER:
      return "include_triggers";
    case DUMP_KIND_EVENT:
      return "include_events";
    default:
      return nullptr;
  }
}

// The result points into the key's literal, "include_events" giving "events", so it is not to be
// freed.
const char *kind_plural(dump_kind kind) {
  const char *key = kind_key(kind);
  return key ? key + 8 : "tables";  // after "include_"
}

const char *kind_word(dump_kind kind) {
  switch (kind) {
    case DUMP_KIND_PROCEDURE:
      return "PROCEDURE";
    case DUMP_KIND_FUNCTION:
      return "FUNCTION";
    case DUMP_KIND_PACKAGE:
      return "PACKAGE";
    case DUMP_KIND_PACKAGE_BODY:
      return "PACKAGE BODY";
    case DUMP_KIND_TRIGGER:
      return "TRIGGER";
    case DUMP_KIND_EVENT:
      return "EVENT";
    case DUMP_KIND_VIEW:
      return "VIEW";
    case DUMP_KIND_SEQUENCE:
      return "SEQUENCE";
    default:
      return "TABLE";
  }
}

// The blank before the clause is counted so that the cut leaves a single one. In "CREATE
// DEFINER=`a`@`b` EVENT" *start becomes 6 and the result is 16, which leaves "CREATE EVENT". When
// the result is 0, *start is not touched.
uint64_t definer_clause(const uint8_t *text, uint64_t len, uint64_t *start) {
  uint64_t i = 0;
  while (i < len && is_space(text[i])) i++;
  if (!starts_with_word(text + i, len - i, "CREATE")) return 0;
  // The words between CREATE and the clause: OR REPLACE, ALGORITHM=..., and the like.
  for (int words = 0; words < 8 && i < len; words++) {
    uint64_t blank = i;
    while (i < len && !is_space(text[i])) i++;  // the word before
    blank = i;
    while (i < len && is_space(text[i])) i++;
    if (starts_with_word(text + i, len - i, "DEFINER=")) {
      uint64_t end = skip_account_part(text, len, i + 8);
      // The host part is optional: a bare CURRENT_USER ends at a blank and has no @ after it.
      if (end < len && text[end] == '@') end = skip_account_part(text, len, end + 1);
      *start = blank;
      return end - blank;
    }
    // A quoted word is taken as the object's name, which ends the head. Going on could find
    // "DEFINER=" in the body and cut there.
    if (i < len && (text[i] == '`' || text[i] == '\'' || text[i] == '"')) return 0;
  }
  return 0;
}

dump_rc prepare_definition(dump_context *s, const uint8_t *text, uint64_t len, bool strip,
                           const my_value *sql_mode, dump_kind kind, const char *name,
                           const char *const *delims, size_t n, file_definition *out) {
  *out = file_definition{reinterpret_cast<const char *>(text), len, nullptr, false, nullptr};
  uint64_t start = 0;
  uint64_t cut = strip ? definer_clause(text, len, &start) : 0;
  if (cut) {
    out->owned = static_cast<char *>(malloc(len - cut + 1));
    if (!out->owned) return dump_rc::no_memory;
    // Joins what lies before and after the clause. No terminator is added, so the text must be
    // used with out->len.
    memcpy(out->owned, text, start);
    memcpy(out->owned + start, text + start + cut, len - start - cut);
    out->p = out->owned;
    out->len = len - cut;
  }
  // The file's own sql_mode quotes as the dump's session does: backslash escapes, no
  // ANSI_QUOTES.
  sql_check_mode mode{true, false};
  if (sql_mode && sql_mode->data)
    mode = sql_mode_quoting(reinterpret_cast<const char *>(sql_mode->data), sql_mode->len);
  // The first pass tries only delimiters that occur nowhere in the text: a body with ";;" in a
  // string gets "$$" if that passes the check. The second pass tries them all, for a text where
  // the first found none, and then relies on the check to tell quoted occurrences apart.
  for (int pass = 0; pass < 2 && !out->delimiter; pass++) {
    for (size_t i = 0; i < n && !out->delimiter; i++) {
      size_t dl = strlen(delims[i]);
      if (pass == 0 && memmem(out->p, out->len, delims[i], dl)) continue;
      sql_check_verdict v = sql_check_definition(out->p, out->len, delims[i], dl, mode,
                                                 stmt_kind(kind), name, s->config.database);
      if (v.safe) {
        out->delimiter = delims[i];
        out->newline_first = v.newline_first;
      }
    }
  }
  if (out->delimiter) return dump_rc::ok;
  // Ownership ends here on failure, and the pointer is cleared so that a caller freeing it anyway
  // does no harm.
  free(out->owned);
  out->owned = nullptr;
  sql_text ident{};
  st_ident(&ident, name);
  worker_fail(s, dump_error::UNSAFE_DEFINITION, st_str(&ident));
  st_free(&ident);
  return dump_rc::failed;
}

int dw_definition(dump_writer *w, const file_definition &d) {
  if (dw_put(w, d.p, d.len) != 0) return -1;
  // Without this newline a closing "-- note" would swallow the delimiter, and the client would
  // read on into the following lines.
  if (d.newline_first && dw_puts(w, "\n") != 0) return -1;
  return dw_puts(w, d.delimiter);
}

// Sends the SET only when the setting really changes, so it can be called before each object at
// little cost.
dump_rc stored_object_results(my_conn *conn, bool want_binary, bool *binary) {
  if (*binary == want_binary) return dump_rc::ok;
  dump_rc rc = rows_exec(
      conn, want_binary ? "SET character_set_results=binary" : "SET character_set_results=utf8mb4");
  // *binary stays as it was on failure, so it keeps the last setting known to have taken effect.
  if (rc != dump_rc::ok) return rc;
  *binary = want_binary;
  return dump_rc::ok;
}

namespace {

// dump_stored_object once its texts are built: the SHOW CREATE statement and the quoted name.
dump_rc stored_object_block(dump_context *s, my_conn *conn, dump_writer *w, const char *stmt,
                            const char *name, const char *ident, dump_kind kind) {
  char title[kTitleRoom];
  object_title(kind, ident, title, sizeof title);
  result_rows r;
  dump_rc opened = rows_open(conn, stmt, 1, &r);
  // A positive err_code is the server's own error, such as a denied privilege. Other connection
  // failures go back to the caller unrecorded.
  if (opened == dump_rc::conn_failed && conn->err_code > 0)
    return worker_fail_refused(s, conn, kind);  // the server refused: say which key helps
  if (opened != dump_rc::ok && opened != dump_rc::no_result) return opened;
  create_columns c = find_columns(r.meta);
  int32_t definitions = 0;
  // The time zone is demanded of events only, since just their block sets it.
  bool columns_ok = c.definition >= 0 && c.sql_mode >= 0 && c.charset >= 0 && c.collation >= 0 &&
                    (kind != DUMP_KIND_EVENT || c.time_zone >= 0);
  // The lambda runs for each row. Without the expected columns it touches no cell, since a
  // position may be -1, and definitions stays 0.
  dump_rc rc = rows_take(conn, opened, &r, [&](const my_value *row) {
    if (!columns_ok) return dump_rc::ok;  // read the answer away
    if (!row[c.definition].data) {
      // The server shows the object but not its definition: the account may not read it.
      char detail[kTextRoom];
      snprintf(detail, sizeof detail, "%s: the account may not read it (%s false leaves them out)",
               title, kind_key(kind));
      worker_fail(s, dump_error::NO_OBJECT_DEFINITION, detail);
      return dump_rc::failed;
    }
    definitions++;
    return write_block(s, w, row, c, name, ident, kind);
  });
  if (rc != dump_rc::ok) return rc;
  // Reached both when the answer had no row and when its columns were not the expected ones.
  // Either way the object would be absent from the file, so it counts as a failure.
  if (definitions == 0) {
    worker_fail(s, dump_error::NO_OBJECT_DEFINITION, title);
    return dump_rc::failed;
  }
  return dump_rc::ok;
}

}  // namespace

dump_rc dump_stored_object(dump_context *s, my_conn *conn, dump_writer *w, const char *name,
                           dump_kind kind) {
  sql_text ident{};
  st_ident(&ident, name);
  sql_text stmt{};
  st_puts(&stmt, "SHOW CREATE ");
  st_puts(&stmt, kind_word(kind));
  st_puts(&stmt, " ");
  st_puts(&stmt, st_str(&ident));
  // The calls above are not checked one by one: the failed flags are looked at once, before the
  // texts are used.
  if (ident.failed || stmt.failed) {
    st_free(&ident);
    st_free(&stmt);
    return dump_rc::no_memory;
  }
  // Both texts are only lent to the call and freed here whatever it returns. The same quoted name
  // serves the SHOW CREATE, the DROP and the failure texts.
  dump_rc rc = stored_object_block(s, conn, w, stmt.p, name, ident.p, kind);
  st_free(&ident);
  st_free(&stmt);
  return rc;
}
