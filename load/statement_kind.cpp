// Reading the first words of a statement.
#include "load/statement_kind.h"

#include <strings.h>

#include <cstring>

namespace {

// A cursor over the statement's head, stepping over blanks, comments and the openers and
// closers of executable comments (whose text is part of the statement for the server).
struct head {
  const uint8_t *p;
  const uint8_t *end;
  uint32_t server_version;
};

bool is_blank(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_word(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

void skip(head *h) {
  while (h->p < h->end) {
    uint8_t c = *h->p;
    uint64_t left = static_cast<uint64_t>(h->end - h->p);
    if (is_blank(c)) {
      h->p++;
    } else if (c == '#' || (c == '-' && left >= 3 && h->p[1] == '-' && is_blank(h->p[2]))) {
      while (h->p < h->end && *h->p != '\n') h->p++;
    } else if (c == '/' && left >= 2 && h->p[1] == '*') {
      // An executable comment whose version the server has is code: its opener is stepped
      // over and its words read; any other comment is skipped whole.
      const uint8_t *q = h->p + 2;
      bool code = false;
      if (q < h->end && (*q == '!' || (*q == 'M' && q + 1 < h->end && q[1] == '!'))) {
        q += *q == '!' ? 1 : 2;
        uint32_t version = 0;
        int digits = 0;
        while (q < h->end && *q >= '0' && *q <= '9' && digits < 6) {
          version = version * 10 + (*q++ - '0');
          digits++;
        }
        code = version <= h->server_version;
      }
      if (code) {
        h->p = q;
      } else {
        const uint8_t *e = h->p + 2;
        while (e + 1 < h->end && !(e[0] == '*' && e[1] == '/')) e++;
        h->p = e + 1 < h->end ? e + 2 : h->end;
      }
    } else if (c == '*' && left >= 2 && h->p[1] == '/') {
      h->p += 2;  // the end of an executable comment
    } else {
      break;
    }
  }
}

// Takes the next word if it is w (any case).
bool take(head *h, const char *w) {
  skip(h);
  size_t n = strlen(w);
  if (static_cast<uint64_t>(h->end - h->p) < n) return false;
  if (strncasecmp(reinterpret_cast<const char *>(h->p), w, n) != 0) return false;
  if (h->p + n < h->end && is_word(h->p[n])) return false;
  h->p += n;
  return true;
}

// Takes one identifier (bare, `quoted` or "quoted") into out. false when there is none or it
// does not fit.
bool take_ident(head *h, char *out, size_t cap) {
  skip(h);
  if (h->p >= h->end) return false;
  size_t o = 0;
  uint8_t q = *h->p;
  if (q == '`' || q == '"') {
    const uint8_t *s = h->p + 1;
    for (;;) {
      if (s >= h->end) return false;
      if (*s == q) {
        if (s + 1 < h->end && s[1] == q) {
          s++;
        } else {
          break;
        }
      }
      if (o + 1 >= cap) return false;
      out[o++] = static_cast<char>(*s++);
    }
    h->p = s + 1;
  } else {
    while (h->p < h->end && is_word(*h->p)) {
      if (o + 1 >= cap) return false;
      out[o++] = static_cast<char>(*h->p++);
    }
    if (o == 0) return false;
  }
  out[o] = 0;
  return true;
}

// A table name, db.table or table.
bool take_table(head *h, stmt_info *out) {
  char first[LOAD_NAME_SIZE];
  if (!take_ident(h, first, sizeof first)) return false;
  if (h->p < h->end && *h->p == '.') {
    h->p++;
    if (!take_ident(h, out->table, sizeof out->table)) return false;
    memcpy(out->db, first, sizeof first);
    out->has_db = true;
  } else {
    memcpy(out->table, first, sizeof first);
  }
  return true;
}

// Whether the word REFERENCES stands anywhere in [p, end): a foreign key names its table
// there. Quotes and comments are not told apart: a column or a comment of that name only
// costs the statement its place beside others.
bool names_references(const uint8_t *p, const uint8_t *end) {
  const char w[] = "REFERENCES";
  const uint64_t n = sizeof w - 1;
  for (const uint8_t *q = p; static_cast<uint64_t>(end - q) >= n; q++) {
    if ((*q | 0x20) != 'r' || (q > p && is_word(q[-1]))) continue;
    if (strncasecmp(reinterpret_cast<const char *>(q), w, n) == 0 &&
        (q + n == end || !is_word(q[n])))
      return true;
  }
  return false;
}

// Steps over a parenthesised list, quotes included. false when it does not close.
bool skip_parens(head *h) {
  int depth = 0;
  while (h->p < h->end) {
    uint8_t c = *h->p++;
    if (c == '\'' || c == '"' || c == '`') {
      while (h->p < h->end && *h->p != c) {
        if (*h->p == '\\' && c != '`') h->p++;
        h->p++;
      }
      if (h->p >= h->end) return false;
      h->p++;
    } else if (c == '(') {
      depth++;
    } else if (c == ')' && --depth == 0) {
      return true;
    }
  }
  return false;
}

// INSERT [LOW_PRIORITY | DELAYED | HIGH_PRIORITY] [IGNORE] [INTO] t [(cols)] VALUES|VALUE|SET;
// REPLACE the same without IGNORE. INSERT ... SELECT reads other tables: kind other.
void classify_insert(head *h, stmt_info *out) {
  (void)(take(h, "LOW_PRIORITY") || take(h, "DELAYED") || take(h, "HIGH_PRIORITY"));
  take(h, "IGNORE");
  take(h, "INTO");
  if (!take_table(h, out)) return;
  skip(h);
  if (h->p < h->end && *h->p == '(') {
    head probe = *h;
    if (!skip_parens(&probe)) return;
    *h = probe;
  }
  if (take(h, "VALUES") || take(h, "VALUE") || take(h, "SET")) out->kind = stmt_kind::insert;
}

void classify_create(head *h, stmt_info *out) {
  if (take(h, "OR")) {
    if (!take(h, "REPLACE")) return;
  }
  if (take(h, "TEMPORARY")) return;  // a temporary table belongs to one connection
  if (!take(h, "TABLE")) return;
  if (take(h, "IF") && !(take(h, "NOT") && take(h, "EXISTS"))) return;
  if (!take_table(h, out)) return;
  skip(h);
  // CREATE TABLE t LIKE u / AS SELECT read another table: in order with everything.
  if (take(h, "LIKE") || take(h, "AS") || take(h, "SELECT")) return;
  out->kind = stmt_kind::table;
  out->create_table = true;
  out->references = names_references(h->p, h->end);
}

void classify_drop(head *h, stmt_info *out) {
  if (take(h, "TEMPORARY")) return;
  if (!take(h, "TABLE")) return;
  if (take(h, "IF") && !take(h, "EXISTS")) return;
  if (!take_table(h, out)) return;
  skip(h);
  if (h->p < h->end && *h->p == ',') return;  // several tables
  out->kind = stmt_kind::table;
  out->drop_table = true;
}

void classify_set(head *h, stmt_info *out) {
  // Global settings, passwords, roles and statement-scoped settings run once, in order.
  if (take(h, "GLOBAL") || take(h, "PASSWORD") || take(h, "ROLE") || take(h, "DEFAULT") ||
      take(h, "STATEMENT") || take(h, "TRANSACTION"))
    return;
  skip(h);
  if (static_cast<uint64_t>(h->end - h->p) >= 9 &&
      strncasecmp(reinterpret_cast<const char *>(h->p), "@@GLOBAL.", 9) == 0)
    return;
  out->kind = stmt_kind::session;
}

}  // namespace

void classify_statement(const uint8_t *text, uint64_t len, uint32_t server_version,
                        stmt_info *out) {
  memset(out, 0, sizeof *out);
  out->kind = stmt_kind::other;
  head h{text, text + len, server_version};
  skip(&h);
  if (h.p >= h.end) {
    out->kind = stmt_kind::empty;
    return;
  }
  if (*h.p == '\\') {
    out->kind = stmt_kind::client;
    return;
  }
  {
    // The client's own commands by name, which it runs at a line's start.
    head probe = h;
    if ((take(&probe, "source") || take(&probe, "system")) && probe.p < probe.end &&
        is_blank(*probe.p)) {
      out->kind = stmt_kind::client;
      return;
    }
  }
  if (take(&h, "INSERT") || take(&h, "REPLACE")) {
    classify_insert(&h, out);
  } else if (take(&h, "CREATE")) {
    classify_create(&h, out);
  } else if (take(&h, "DROP")) {
    classify_drop(&h, out);
  } else if (take(&h, "ALTER")) {
    (void)(take(&h, "ONLINE") || take(&h, "IGNORE"));
    if (take(&h, "TABLE") && take_table(&h, out)) {
      out->kind = stmt_kind::table;
      out->references = names_references(h.p, h.end);
    }
  } else if (take(&h, "TRUNCATE")) {
    take(&h, "TABLE");
    if (take_table(&h, out)) out->kind = stmt_kind::table;
  } else if (take(&h, "SET")) {
    classify_set(&h, out);
  } else if (take(&h, "USE")) {
    if (take_ident(&h, out->db, sizeof out->db)) out->kind = stmt_kind::use;
  } else if (take(&h, "LOCK")) {
    if (take(&h, "TABLES") || take(&h, "TABLE")) out->kind = stmt_kind::lock;
  } else if (take(&h, "UNLOCK")) {
    if (take(&h, "TABLES") || take(&h, "TABLE")) out->kind = stmt_kind::lock;
  }
  if (out->kind != stmt_kind::insert && out->kind != stmt_kind::table) {
    out->table[0] = 0;
    if (out->kind != stmt_kind::use) out->db[0] = 0;
    out->has_db = false;
  }
}

void quote_name(const char *name, char *out, uint64_t cap) {
  uint64_t o = 0;
  if (cap < 3) {
    if (cap) out[0] = 0;
    return;
  }
  out[o++] = '`';
  for (const char *p = name; *p && o + 3 < cap; p++) {
    if (*p == '`') out[o++] = '`';
    out[o++] = *p;
  }
  out[o++] = '`';
  out[o] = 0;
}
