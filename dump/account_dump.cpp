// The accounts and grants of the server, read with SHOW CREATE USER and SHOW GRANTS FOR.
#include "dump/account_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/result_rows.h"
#include "sql/sql_check.h"
#include "sql/sql_lexer.h"
#include "sql/sql_text.h"

namespace {

constexpr int32_t ER_BAD_FIELD_ERROR = 1054;  // a server without mysql.user.is_role

// One account or role: its name and host as byte ranges of the list's text.
struct account {
  uint64_t user, user_len, host, host_len;
  int32_t role;  // 1: a role, which has no host
};

struct account_list {
  sql_text names;  // the names' bytes, one after the other
  account *items;
  int32_t count;
  int32_t cap;
};

void list_free(account_list *l) {
  st_free(&l->names);
  free(l->items);
  *l = account_list{};
}

bool list_add(account_list *l, const uint8_t *user, uint64_t user_len, const uint8_t *host,
              uint64_t host_len, int32_t role) {
  if (l->count == l->cap) {
    int32_t cap = l->cap ? l->cap * 2 : 64;
    void *items = realloc(l->items, static_cast<size_t>(cap) * sizeof(account));
    if (!items) return false;
    l->items = static_cast<account *>(items);
    l->cap = cap;
  }
  account a{l->names.len, user_len, l->names.len + user_len, host_len, role};
  st_put(&l->names, user, user_len);
  st_put(&l->names, host, host_len);
  if (l->names.failed) return false;
  l->items[l->count++] = a;
  return true;
}

const uint8_t *user_of(const account_list *l, const account &a) {
  return reinterpret_cast<const uint8_t *>(l->names.p) + a.user;
}
const uint8_t *host_of(const account_list *l, const account &a) {
  return reinterpret_cast<const uint8_t *>(l->names.p) + a.host;
}

bool bytes_are(const uint8_t *p, uint64_t n, const char *text) {
  return n == strlen(text) && memcmp(p, text, n) == 0;
}

// Accounts the server creates for itself and needs as they are on every server.
bool internal_account(const account_list *l, const account &a) {
  static const char *const names[] = {"mariadb.sys", "mysql.sys", "mysql.session",
                                      "mysql.infoschema"};
  if (a.role || !bytes_are(host_of(l, a), a.host_len, "localhost")) return false;
  for (const char *n : names)
    if (bytes_are(user_of(l, a), a.user_len, n)) return true;
  return false;
}

// The account's name as SHOW CREATE USER and SHOW GRANTS print it: `user`@`host`, or `role`.
void quoted_name(const account_list *l, const account &a, sql_text *out) {
  st_ident(out, user_of(l, a), a.user_len);
  if (a.role) return;
  st_put(out, "@", 1);
  st_ident(out, host_of(l, a), a.host_len);
}

dump_rc fail_account(dump_context *s, dump_error e, const sql_text *name, const char *cause) {
  sql_text detail{};
  st_puts(&detail, st_str(name));
  if (cause) {
    st_puts(&detail, ": ");
    st_puts(&detail, cause);
  }
  if (detail.failed) {
    st_free(&detail);
    return dump_rc::no_memory;
  }
  char text[DUMP_ERROR_SIZE];
  worker_fail(s, format_name_failure(e, reinterpret_cast<const uint8_t *>(detail.p), detail.len,
                                     text, sizeof text));
  st_free(&detail);
  return dump_rc::failed;
}

// The accounts of the server's grant tables as the server holds them: the privilege view
// gives each one as 'user'@'host' with its names whole (mysql.user returns them with trailing
// blanks cut, which names another account or none). An account the server does not hold,
// such as a host-name account on a server that skips name resolution, is not in the view.
dump_rc list_accounts(dump_context *s, my_conn *conn, account_list *l) {
  dump_rc bad = dump_rc::ok;
  dump_rc rc = rows_each(conn, "SELECT DISTINCT GRANTEE FROM information_schema.USER_PRIVILEGES", 1,
                         [&](const my_value *row) {
                           const my_value &g = row[0];
                           // 'user'@'host', quotes not doubled: one "'@'" inside tells the two
                           // apart.
                           const uint8_t *p = g.data;
                           uint64_t n = g.data ? g.len : 0;
                           const uint8_t *at = nullptr;
                           int32_t ats = 0;
                           for (uint64_t i = 1; n >= 5 && i + 3 < n; i++)
                             if (p[i] == '\'' && p[i + 1] == '@' && p[i + 2] == '\'')
                               at = p + i, ats++;
                           if (n < 5 || p[0] != '\'' || p[n - 1] != '\'' || ats != 1) {
                             sql_text name{};
                             st_put(&name, p ? p : reinterpret_cast<const uint8_t *>(""), n);
                             bad = fail_account(s, dump_error::ACCOUNT_UNREADABLE, &name,
                                                "its name is ambiguous");
                             st_free(&name);
                             return bad;
                           }
                           const uint8_t *host = at + 3;
                           if (!list_add(l, p + 1, static_cast<uint64_t>(at - p - 1), host,
                                         static_cast<uint64_t>(p + n - 1 - host), 0))
                             return dump_rc::no_memory;
                           return dump_rc::ok;
                         });
  return bad != dump_rc::ok ? bad : rc;
}

// MariaDB's roles, which the privilege view does not list; a server without the is_role
// column has none (its roles are accounts). Reading mysql.user also proves that the account
// may see every account, not only its own.
dump_rc list_roles(my_conn *conn, account_list *l) {
  auto take = [l](const my_value *row) {
    if (!cell_is(row[2], "Y") || !row[0].data) return dump_rc::ok;
    return list_add(l, row[0].data, row[0].len, nullptr, 0, 1) ? dump_rc::ok : dump_rc::no_memory;
  };
  dump_rc rc = rows_each(conn, "SELECT User, Host, is_role FROM mysql.user", 3, take);
  if (rc == dump_rc::conn_failed && conn->err_code == ER_BAD_FIELD_ERROR)
    rc = rows_each(conn, "SELECT User, Host, 'N' FROM mysql.user", 3, take);
  return rc;
}

// In the order of their names and hosts, as bytes.
void sort_accounts(account_list *l) {
  std::sort(l->items, l->items + l->count, [l](const account &a, const account &b) {
    int c = memcmp(user_of(l, a), user_of(l, b), std::min(a.user_len, b.user_len));
    if (c != 0 || a.user_len != b.user_len) return c != 0 ? c < 0 : a.user_len < b.user_len;
    c = memcmp(host_of(l, a), host_of(l, b), std::min(a.host_len, b.host_len));
    return c != 0 ? c < 0 : a.host_len < b.host_len;
  });
}

// The statement end that follows a text in the file, when the text is one statement of the
// kind asked for so that nothing of it can run on restore as a statement of its own or a
// client command (sql_check_definition); null when it is not.
const char *statement_end(const char *text, size_t len, sql_stmt_kind kind) {
  sql_check_verdict v =
      sql_check_definition(text, len, ";", 1, sql_check_mode{true, false}, kind, nullptr, nullptr);
  return !v.safe ? nullptr : v.newline_first ? "\n;\n" : ";\n";
}

// Every row of SHOW GRANTS FOR name without its IDENTIFIED clause, each checked to be one
// GRANT (or the SET DEFAULT ROLE that follows a role's GRANT) and ended, appended to grants.
dump_rc read_grants(dump_context *s, my_conn *conn, const sql_text *name, sql_text *grants) {
  sql_text q{};
  st_puts(&q, "SHOW GRANTS FOR ");
  st_puts(&q, st_str(name));
  bool unsafe = false;
  dump_rc rc = rows_each_built(conn, &q, 1, [&](const my_value *row) {
    const my_value &g = row[0];
    if (!g.data) {
      unsafe = true;
      return dump_rc::refused;
    }
    uint64_t start = grants->len;
    st_put(grants, g.data, g.len);
    if (grants->failed) return dump_rc::no_memory;
    char *text = grants->p + start;
    uint64_t len = grant_without_identified(text, g.len);
    grants->len = start + len;
    text[len] = 0;
    const char *end = statement_end(text, len, sql_stmt_kind::grant);
    if (!end) end = statement_end(text, len, sql_stmt_kind::set_default_role);
    if (!end) {
      unsafe = true;
      return dump_rc::refused;
    }
    st_puts(grants, end);
    return dump_rc::ok;
  });
  if (unsafe) return fail_account(s, dump_error::UNSAFE_DEFINITION, name, nullptr);
  return rc;
}

// The account's CREATE USER IF NOT EXISTS (SHOW CREATE USER: one statement of one row, for
// the account asked for) or the role's CREATE ROLE IF NOT EXISTS, ended, appended to creates.
dump_rc read_create(dump_context *s, my_conn *conn, const sql_text *name, bool role,
                    sql_text *creates) {
  static const char kPrefix[] = "CREATE USER ";
  if (role) {
    st_puts(creates, "CREATE ROLE IF NOT EXISTS ");
    st_puts(creates, st_str(name));
    st_puts(creates, ";\n");
    return dump_rc::ok;
  }
  sql_text q{};
  st_puts(&q, "SHOW CREATE USER ");
  st_puts(&q, st_str(name));
  sql_text create{};
  int32_t rows = 0;
  dump_rc rc = rows_each_built(conn, &q, 1, [&](const my_value *row) {
    if (rows++ == 0 && row[0].data) st_put(&create, row[0].data, row[0].len);
  });
  // It must name the account asked for, quoted as this side quotes it.
  size_t prefix = sizeof kPrefix - 1, n = name->len;
  bool named = rows == 1 && create.len >= prefix + n && memcmp(create.p, kPrefix, prefix) == 0 &&
               memcmp(create.p + prefix, name->p, n) == 0 &&
               (create.p[prefix + n] == ' ' || create.p[prefix + n] == 0);
  const char *end =
      named ? statement_end(create.p, create.len, sql_stmt_kind::create_user) : nullptr;
  if (rc == dump_rc::ok && create.failed) rc = dump_rc::no_memory;
  if (rc == dump_rc::ok && !end) rc = fail_account(s, dump_error::UNSAFE_DEFINITION, name, nullptr);
  if (rc == dump_rc::ok) {
    st_puts(creates, "CREATE USER IF NOT EXISTS ");
    st_put(creates, create.p + prefix, create.len - prefix);
    st_puts(creates, end);
  }
  st_free(&create);
  return rc;
}

// Whether the account is still one the server holds, read afresh.
dump_rc still_held(dump_context *s, my_conn *conn, const account_list *l, const account &a,
                   bool *held) {
  account_list now{};
  dump_rc rc = a.role ? list_roles(conn, &now) : list_accounts(s, conn, &now);
  *held = false;
  for (int32_t i = 0; rc == dump_rc::ok && i < now.count && !*held; i++) {
    const account &b = now.items[i];
    *held = b.role == a.role && b.user_len == a.user_len && b.host_len == a.host_len &&
            memcmp(user_of(&now, b), user_of(l, a), a.user_len) == 0 &&
            memcmp(host_of(&now, b), host_of(l, a), a.host_len) == 0;
  }
  list_free(&now);
  return rc;
}

constexpr int32_t ER_NONEXISTING_GRANT = 1141;
constexpr int32_t ER_NO_SUCH_ACCOUNT = 1133;

// A statement the server refused names the account, unless the account was dropped since
// the list was read (*gone: it is left out, as the server no longer holds it). A connection
// that failed or a cancel goes to session_settle with the connection's text.
dump_rc account_failed(dump_context *s, my_conn *conn, const account_list *l, const account &a,
                       const sql_text *name, dump_rc rc, bool *gone) {
  *gone = false;
  if (rc != dump_rc::conn_failed || conn->err_code <= 0) return rc;
  char cause[sizeof conn->err_msg];
  snprintf(cause, sizeof cause, "%s", conn->err_msg[0] ? conn->err_msg : "refused by the server");
  if (conn->err_code == ER_NONEXISTING_GRANT || conn->err_code == ER_NO_SUCH_ACCOUNT) {
    bool held = true;
    dump_rc again = still_held(s, conn, l, a, &held);
    if (again != dump_rc::ok) return again;
    if (!held) {
      *gone = true;
      return dump_rc::ok;
    }
  }
  return fail_account(s, dump_error::ACCOUNT_UNREADABLE, name, cause);
}

// Every account's creation, then every GRANT: each account exists before the first GRANT,
// which may name another one (a role). All is read before anything is written.
dump_rc dump_listed(dump_context *s, my_conn *conn, dump_writer *w, const account_list *l) {
  int32_t total = 0;
  for (int32_t i = 0; i < l->count; i++) total += !internal_account(l, l->items[i]);
  counter_store(&s->tables_total, total);
  sql_text creates{}, grants{};
  int32_t done = 0;
  dump_rc rc = dump_rc::ok;
  for (int32_t i = 0; i < l->count && rc == dump_rc::ok; i++) {
    const account &a = l->items[i];
    if (internal_account(l, a)) continue;
    if (session_cancelled(s)) {
      rc = dump_rc::cancelled;
      break;
    }
    sql_text name{};
    quoted_name(l, a, &name);
    session_set_table(s, st_str(&name));
    uint64_t creates_len = creates.len, grants_len = grants.len;
    rc = name.failed ? dump_rc::no_memory : read_create(s, conn, &name, a.role, &creates);
    if (rc == dump_rc::ok) rc = read_grants(s, conn, &name, &grants);
    bool gone = false;
    rc = account_failed(s, conn, l, a, &name, rc, &gone);
    st_free(&name);
    if (gone) {  // dropped meanwhile: nothing of it stays
      creates.len = creates_len;
      grants.len = grants_len;
      if (creates.p) creates.p[creates.len] = 0;
      if (grants.p) grants.p[grants.len] = 0;
      counter_store(&s->tables_total, --total);
      continue;
    }
    if (rc == dump_rc::ok && (creates.failed || grants.failed)) rc = dump_rc::no_memory;
    if (rc == dump_rc::ok) counter_store(&s->tables_done, ++done);
  }
  if (rc == dump_rc::ok && ((creates.len && dw_put(w, creates.p, creates.len) != 0) ||
                            (grants.len && dw_put(w, grants.p, grants.len) != 0)))
    rc = worker_fail_write(s, w, dump_error::SCHEMA_WRITE);
  st_free(&creates);
  st_free(&grants);
  return rc;
}

}  // namespace

uint64_t grant_without_identified(char *text, uint64_t len) {
  size_t pos = 0;
  sql_word w;
  do {
    w = sql_next_word(text, len, &pos, true, false);
  } while (w.kind != SQL_WORD_NONE && !sql_word_is(text, w, "IDENTIFIED"));
  if (w.kind == SQL_WORD_NONE) return len;
  size_t from = w.start, to = len;
  // The clause runs to REQUIRE, WITH, or the end; its strings are words of their own.
  while ((w = sql_next_word(text, len, &pos, true, false)).kind != SQL_WORD_NONE) {
    if (sql_word_is(text, w, "REQUIRE") || sql_word_is(text, w, "WITH")) {
      to = w.start;
      break;
    }
  }
  if (to == len)
    while (from > 0 && text[from - 1] == ' ') from--;  // no blank left at the end
  memmove(text + from, text + to, len - to);
  return len - (to - from);
}

dump_rc dump_accounts(dump_context *s, my_conn *conn, dump_writer *w) {
  account_list l{};
  dump_rc rc = list_roles(conn, &l);
  if (rc == dump_rc::ok) rc = list_accounts(s, conn, &l);
  if (rc == dump_rc::ok) {
    sort_accounts(&l);
    rc = dump_listed(s, conn, w, &l);
  }
  list_free(&l);
  return rc;
}
