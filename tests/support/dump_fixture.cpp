/*
 * Makes scratch databases, runs dumps and loads against a real server, and compares two databases,
 * reporting trouble through gtest. SQL goes out through real_server_sql, and its text answer is
 * cut into lines and then into tab-separated fields. The catalogue queries fetch names as HEX(),
 * so a tab or newline in a name cannot upset that cutting. Which server is spoken to is shared
 * state: on_server switches it for one call and then puts it back. A session has to be built, run,
 * asked for its error text and freed, in that order.
 */
#include "tests/support/dump_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "api/mysqldump.h"
#include "dump/dump.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"
#include "tests/support/session_wait.h"

namespace {

std::string hex_of(const std::string &s) {
  static const char hx[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a signed char, 0xE9 would be negative and index before the
  // table. Here it gives hx[14] and hx[9], the text "E9".
  for (unsigned char c : s) {
    out += hx[c >> 4];
    out += hx[c & 15];
  }
  return out;
}

std::string unhex(const std::string &h) {
  std::string out;
  // An odd last digit is dropped by the i + 1 bound. std::stoi throws on a pair that does not
  // begin as a number, so the input has to be HEX() output: "4142" becomes "AB".
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A hex literal needs no escaping whatever bytes the name holds, and its reading does not hang on
// the session's sql_mode: a'b becomes X'612762'.
std::string hex_literal(const std::string &s) {
  return "X'" + hex_of(s) + "'";
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void copy_text(char *dst, size_t cap, const std::string &src) {
  // A failed ASSERT_LT returns from this function only: the test is marked as failed, dst keeps
  // its old content and the caller carries on. cap includes the terminator, so a 64-byte field
  // takes at most 63 characters.
  ASSERT_LT(src.size(), cap) << "value too long for the configuration field";
  memcpy(dst, src.c_str(), src.size() + 1);
}

struct object {
  std::string name;
  std::string type;
};

// Runs fn with real_server_sql talking to server (null: the first server).
template <typename Fn>
auto on_server(const real_server *server, Fn fn) {
  // The earlier choice is kept and put back after fn, so calls may nest. fn has to return a value
  // because the result is held across the switch back; lambdas with nothing to report return 0.
  const real_server *before = real_server_select(server);
  auto result = fn();
  real_server_select(before);
  return result;
}

std::vector<object> objects_of(const std::string &db) {
  std::vector<object> out;
  // Both sides of a comparison are read in name order, which lets fixture_compare walk the two
  // lists index by index.
  for (const std::string &line :
       lines_of(real_server_sql("SELECT HEX(TABLE_NAME),TABLE_TYPE FROM information_schema.TABLES "
                                "WHERE TABLE_SCHEMA=" +
                                hex_literal(db) + " ORDER BY TABLE_NAME"))) {
    std::vector<std::string> f = fixture_fields(line);
    out.push_back({unhex(f[0]), f.size() > 1 ? f[1] : ""});
  }
  return out;
}

// Every column of the table, invisible ones included, FLOAT read as double so that a value
// changed in its seventh digit still shows.
std::string select_list(const std::string &db, const std::string &table) {
  std::string list;
  for (const std::string &line : lines_of(real_server_sql(
           "SELECT HEX(COLUMN_NAME),DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=" +
           hex_literal(db) + " AND TABLE_NAME=" + hex_literal(table) +
           " ORDER BY ORDINAL_POSITION"))) {
    std::vector<std::string> f = fixture_fields(line);
    std::string col = sql_ident(unhex(f[0]));
    if (!list.empty()) list += ",";
    // SELECT * leaves out invisible columns, so each column is named. For an INT id and a FLOAT f
    // the list is the quoted id, a comma and CAST(f AS DOUBLE), with f quoted too.
    list += f.size() > 1 && f[1] == "float" ? "CAST(" + col + " AS DOUBLE)" : col;
  }
  // With no columns found, the star keeps the SELECT built from this list well formed.
  return list.empty() ? "*" : list;
}

// TIMESTAMP values read in UTC, so that two servers in different time zones compare.
std::vector<std::string> sorted_rows(const std::string &sql) {
  // The SET travels in the same call as the query, since a session variable holds only for its own
  // connection.
  std::vector<std::string> rows = lines_of(real_server_sql("SET time_zone='+00:00';\n" + sql));
  // Without ORDER BY a server promises no row order. Sorting the lines makes a comparison ignore
  // the order while still counting duplicates.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// CHECKSUM TABLE answers with the qualified table name and then the checksum. Taking the last
// field leaves out the name, which differs between two databases: "db.t", a tab and "123" give
// "123". No output gives "".
std::string last_field(const std::string &text) {
  std::vector<std::string> l = lines_of(text);
  if (l.empty()) return "";
  std::vector<std::string> f = fixture_fields(l[0]);
  return f.back();
}

}  // namespace

std::string sql_ident(const std::string &name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    // A backtick inside a quoted identifier is written twice, so a three-character name with one
    // in the middle comes out six characters long.
    if (c == '`') out += '`';
  }
  return out + "`";
}

std::string sql_string(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    // Backslash escapes are read as such only while sql_mode lacks NO_BACKSLASH_ESCAPES. The text
    // it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string shell_arg(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    // A shell has no escape inside single quotes, so a quote ends the string, adds an escaped
    // quote and opens a new string: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

dump_context *fixture_session(const std::string &database, const std::string &out_path) {
  const real_server *srv = real_server_get();
  dump_context *s = static_cast<dump_context *>(calloc(1, sizeof(dump_context)));
  dump_config *c = &s->config;
  // Must come before the assignments below, which replace some of the defaults. Without a server
  // the connection fields keep their default values.
  dump_config_defaults(c);  // the configuration document's defaults
  if (srv) {
    copy_text(c->host, sizeof c->host, srv->host);
    c->port = srv->port;
    copy_text(c->user, sizeof c->user, srv->user);
    copy_text(c->password, sizeof c->password, srv->password);
  }
  copy_text(c->database, sizeof c->database, database);
  copy_text(c->out_path, sizeof c->out_path, out_path);
  s->state = DUMP_STARTING;
  return s;
}

void fixture_session_free(dump_context *s) {
  // The session's own resources are released while the record still exists; free then matches the
  // calloc in fixture_session.
  session_release(s);
  free(s);
}

void fixture_add_table(dump_context *s, const std::string &name) {
  // A full list returns here, before the index is used, so nothing is written past the array.
  ASSERT_LT(s->config.table_count, DUMP_MAX_TABLES);
  copy_text(s->config.tables[s->config.table_count++], DUMP_NAME_SIZE, name);
}

int32_t fixture_run(dump_context *s) {
  dump_run(s);
  return session_state(s);
}

int32_t fixture_dump(const std::string &database, const std::string &out_path, std::string *error) {
  dump_context *s = fixture_session(database, out_path);
  int32_t state = fixture_run(s);
  // The text lives inside the session, so it is copied out before the session is freed.
  if (error) *error = s->error;
  fixture_session_free(s);
  return state;
}

std::string fixture_db(const std::string &base) {
  return base + "_" + std::to_string(getpid());
}

void fixture_drop_db(const std::string &database) {
  real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(database));
}

void fixture_create_db(const std::string &database, const std::string &sql) {
  real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(database) + ";\nCREATE DATABASE " +
                  sql_ident(database) + " CHARACTER SET utf8mb4;\n");
  // Runs as a second call because the database has to exist before it can be selected as the
  // default one.
  if (!sql.empty()) real_server_sql(sql, database);
}

int32_t fixture_load(const std::string &file, const std::string &database, int threads,
                     std::string *result, const real_server *server,
                     const std::string &extra_keys) {
  const real_server *s = server ? server : real_server_get();
  if (!s) {
    ADD_FAILURE() << "no test server";
    return -1;
  }
  // Switches servers only for the creation. The load itself takes its address from s through the
  // document below, not from the selected server.
  on_server(server, [&] {
    fixture_create_db(database, "");
    return 0;
  });
  // The quotes around each string are written here, and json_body supplies what goes between them.
  // extra_keys follows the thread count directly, so it has to bring its own leading comma.
  std::string doc = "{\"host\":\"" + json_body(s->host) + "\",\"port\":" + std::to_string(s->port) +
                    ",\"user\":\"" + json_body(s->user) + "\",\"password\":\"" +
                    json_body(s->password) + "\",\"database\":\"" + json_body(database) +
                    "\",\"restore_from\":\"" + json_body(file) +
                    "\",\"threads\":" + std::to_string(threads) + extra_keys;
  // A server that takes TLS logins only: verified against its throwaway authority.
  if (!s->tls_dir.empty())
    doc += ",\"tls\":\"verify_ca\",\"tls_ca\":\"" + json_body(s->tls_dir + "/ca.pem") + "\"";
  doc += "}";
  int32_t id = mdump_start(doc.c_str());
  if (id < 0) {
    ADD_FAILURE() << "mdump_start: " << mdump_last_error();
    return -1;
  }
  int32_t state = wait_final(id, 600);
  // Fetched after the final state is reached and before mdump_free gives up the id.
  if (result) *result = mdump_result(id);
  mdump_free(id);
  return state;
}

int fixture_restore(const std::string &file, const std::string &database,
                    const std::string &extra_args, std::string *out, const real_server *server,
                    bool compare_loaded) {
  // The client's exit status is the yardstick for the loader further down: zero demands
  // MDUMP_DONE, anything else demands MDUMP_FAILED.
  int status = on_server(server, [&] {
    fixture_create_db(database, "");
    // With its comments, as the loader sends them: a routine's body keeps them.
    return real_server_client("--comments " + extra_args + " " + shell_arg(database), file, out);
  });
  std::string loaded = database + "_ld";
  std::string result;
  int32_t state = fixture_load(file, loaded, 3, &result, server);
  if (status == 0) {
    EXPECT_EQ(state, MDUMP_DONE) << "the loader failed where the client did not: " << result;
    // A system-versioned table dumped without its history gets new row times at each
    // restore: two restores of it cannot be equal.
    if (compare_loaded && fixture_read_file(file).find("INSERT_HISTORY") == std::string::npos) {
      std::string versioned = on_server(server, [&] {
        return real_server_sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                               hex_literal(database) + " AND TABLE_TYPE='SYSTEM VERSIONED'");
      });
      // The count arrives as printed, newline included. Any answer other than "0\n" turns the
      // comparison off, not just a positive count.
      if (versioned != "0\n") compare_loaded = false;
    }
    if (state == MDUMP_DONE && compare_loaded) {
      // fixture_compare reads its first database through whichever server is selected, and takes a
      // server only for the second. Both copies are on the same one here, hence the wrapping as
      // well as the argument.
      std::string diff = on_server(server, [&] { return fixture_compare(database, loaded, server); });
      EXPECT_EQ(diff, "") << "the loader's copy differs from the client's";
    }
  } else {
    EXPECT_EQ(state, MDUMP_FAILED) << "the loader did not fail where the client did: " << result;
  }
  // Reached after failed checks too, as EXPECT_EQ does not leave the function. The client's copy
  // stays for the caller to look at and drop.
  on_server(server, [&] {
    real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(loaded));
    return 0;
  });
  return status;
}

namespace {

// The definitions of a database's routines, triggers and events as SHOW CREATE gives them,
// one text per object in name order, without the columns that differ between two copies (a
// trigger's creation time, the database's collation).
std::vector<std::string> stored_objects_of(const std::string &db) {
  std::vector<std::string> out;
  // ORDER BY after the last SELECT sorts the whole union, by kind and then by hex name, so equal
  // databases give lists that line up.
  const std::string kinds =
      "SELECT 'PROCEDURE',HEX(ROUTINE_NAME) FROM information_schema.ROUTINES WHERE "
      "ROUTINE_SCHEMA=" +
      hex_literal(db) + " AND ROUTINE_TYPE='PROCEDURE' UNION ALL " +
      "SELECT 'FUNCTION',HEX(ROUTINE_NAME) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=" +
      hex_literal(db) + " AND ROUTINE_TYPE='FUNCTION' UNION ALL " +
      "SELECT 'TRIGGER',HEX(TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=" +
      hex_literal(db) + " UNION ALL " +
      "SELECT 'EVENT',HEX(EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA=" +
      hex_literal(db) + " ORDER BY 1,2";
  for (const std::string &line : lines_of(real_server_sql(kinds))) {
    std::vector<std::string> f = fixture_fields(line);
    std::string shown =
        real_server_sql("SET sql_mode='';\nSHOW CREATE " + f[0] + " " + sql_ident(unhex(f[1])), db);
    // Cuts the final newline, which would otherwise stick to the last cell.
    std::vector<std::string> cells = fixture_fields(shown.substr(0, shown.size() - 1));
    // SHOW CREATE TRIGGER ends with the database collation and the creation time, the other kinds
    // with the collation alone. A trigger's seven cells are cut to five, a procedure's six also to
    // five.
    size_t keep = f[0] == "TRIGGER" ? cells.size() - 2 : cells.size() - 1;
    std::string text = f[0] + ":";
    // The second bound keeps the index inside cells when a short answer makes the unsigned
    // subtraction above wrap round.
    for (size_t i = 0; i < keep && i < cells.size(); i++) text += cells[i] + "\t";
    out.push_back(text);
  }
  return out;
}

}  // namespace

// Goes from coarse to fine and returns at the first difference: object lists, then per table
// definition, checksum and rows, and last the stored objects. db_a is read through the server
// selected by the caller.
std::string fixture_compare(const std::string &db_a, const std::string &db_b,
                            const real_server *server_b) {
  // SHOW CREATE quotes by the session's sql_mode, which the other server may set otherwise.
  auto b_sql = [server_b](const std::string &sql) {
    return on_server(server_b, [&] { return real_server_sql("SET sql_mode='';\n" + sql); });
  };
  std::vector<object> a = objects_of(db_a);
  std::vector<object> b = on_server(server_b, [&] { return objects_of(db_b); });
  if (a.size() != b.size()) {
    return "object counts differ: " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  }
  // The equal sizes established above make b[i] valid for each i.
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].name != b[i].name || a[i].type != b[i].type)
      return "objects differ: " + a[i].name + " (" + a[i].type + ") and " + b[i].name + " (" +
             b[i].type + ")";
  }
  for (const object &o : a) {
    std::string qa = sql_ident(db_a) + "." + sql_ident(o.name);
    std::string qb = sql_ident(db_b) + "." + sql_ident(o.name);
    // Views are judged by their rows alone, as CHECKSUM TABLE works on tables.
    if (o.type == "VIEW") {
      if (sorted_rows("SELECT * FROM " + qa) !=
          on_server(server_b, [&] { return sorted_rows("SELECT * FROM " + qb); }))
        return "rows of view " + o.name + " differ";
      continue;
    }
    // The answer names the table without its own database, so the two texts can be compared as
    // they stand.
    std::string ca = real_server_sql("SET sql_mode='';\nSHOW CREATE TABLE " + qa);
    std::string cb = b_sql("SHOW CREATE TABLE " + qb);
    if (ca != cb) return "definitions of " + o.name + " differ:\n" + ca + "\n" + cb;
    std::string ka = last_field(real_server_sql("CHECKSUM TABLE " + qa));
    std::string kb = last_field(b_sql("CHECKSUM TABLE " + qb));
    // Two queries that print nothing would match each other, so an empty checksum counts as a
    // difference.
    if (ka != kb || ka.empty()) return "checksums of " + o.name + " differ: " + ka + " and " + kb;
    // Built from db_a and used for both sides, which works because the definitions were found
    // equal above.
    std::string cols = select_list(db_a, o.name);
    std::vector<std::string> ra = sorted_rows("SELECT " + cols + " FROM " + qa);
    std::vector<std::string> rb =
        on_server(server_b, [&] { return sorted_rows("SELECT " + cols + " FROM " + qb); });
    if (ra != rb) return "rows of " + o.name + " differ";
  }
  std::vector<std::string> sa = stored_objects_of(db_a);
  std::vector<std::string> sb = on_server(server_b, [&] { return stored_objects_of(db_b); });
  if (sa.size() != sb.size())
    return "routine, trigger and event counts differ: " + std::to_string(sa.size()) + " and " +
           std::to_string(sb.size());
  for (size_t i = 0; i < sa.size(); i++)
    if (sa[i] != sb[i]) return "definitions differ:\n" + sa[i] + "\n" + sb[i];
  return "";
}

// n tabs give n + 1 fields, empty ones included. An empty line gives one empty field, so callers
// may use f[0] and back() without a check.
std::vector<std::string> fixture_fields(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

std::string fixture_temp_path(const std::string &name) {
  std::string path = "/tmp/mdump-" + std::to_string(getpid()) + "-" + name + ".sql";
  std::remove(path.c_str());
  return path;
}

std::string fixture_read_file(const std::string &path) {
  // Binary mode keeps each byte as stored. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string fixture_incomplete_ending(const std::string &reason) {
  std::string quoted;
  for (char c : "incomplete dump: " + reason) {
    // Doubling a quote is read the same under each sql_mode, unlike a backslash: can't becomes
    // can''t.
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return "\n-- The dump stopped before its end; restoring it must fail.\n"
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='" +
         quoted + "';\n";
}

std::string fixture_dump_header(const std::string &version, const std::string &db) {
  return "-- halvorne-mysqldump 1.0.0\n-- Server: " + version + "\n-- Database: " + db +
         "\n/*M!999999\\- enable the sandbox mode */\n"
         "\nSET NAMES utf8mb4;\nSET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
         "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES';\n"
         "SET FOREIGN_KEY_CHECKS=0;\n"
         "/*M!100201 SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, "
         "CHECK_CONSTRAINT_CHECKS=0 */;\n\n";
}
