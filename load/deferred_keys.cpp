// Splitting a CREATE TABLE into the table and its deferred keys.
#include "load/deferred_keys.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "load/statement_kind.h"

namespace {

using sv = std::string_view;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

sv trim(sv s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_word(sv s, const char *w) {
  size_t n = strlen(w);
  return s.size() >= n && strncasecmp(s.data(), w, n) == 0 &&
         (s.size() == n || blank(s[n]) || s[n] == '(' || s[n] == '`');
}

bool contains_word(sv s, const char *w) {
  size_t n = strlen(w);
  for (size_t i = 0; i + n <= s.size(); i++)
    if (strncasecmp(s.data() + i, w, n) == 0) return true;
  return false;
}

// The end of a quoted part that starts at s[i] (a quote): the index after its closing quote,
// or npos. A doubled quote stays inside; a backslash escapes inside strings.
size_t skip_quoted(sv s, size_t i) {
  char q = s[i];
  for (size_t j = i + 1; j < s.size(); j++) {
    if (s[j] == '\\' && q != '`') {
      j++;
    } else if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j++;
      } else {
        return j + 1;
      }
    }
  }
  return sv::npos;
}

// Splits the inside of the table's parentheses at its top-level commas. false when the text
// does not close as it opened.
bool split_body(sv body, sv *parts, size_t cap, size_t *count) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t e = skip_quoted(body, i);
      if (e == sv::npos) return false;
      i = e - 1;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (c == ',' && depth == 0) {
      if (*count == cap) return false;
      parts[(*count)++] = trim(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0 || *count == cap) return false;
  parts[(*count)++] = trim(body.substr(start));
  return true;
}

// The quoted name a column element starts with (`name` ...), or empty. Names are compared as
// quoted: two quoted names are equal exactly when the names are.
sv column_name(sv e) {
  if (e.empty() || e[0] != '`') return sv();
  size_t end = skip_quoted(e, 0);
  return end == sv::npos ? sv() : e.substr(0, end);
}

// The quoted columns of a key or foreign key element, in its first parenthesised list, into
// cols (up to cap); their count.
size_t key_columns(sv e, sv *cols, size_t cap) {
  size_t n = 0;
  size_t open = sv::npos;
  for (size_t i = 0; i < e.size(); i++) {
    if (e[i] == '`' || e[i] == '\'' || e[i] == '"') {
      size_t end = skip_quoted(e, i);
      if (end == sv::npos) return 0;
      i = end - 1;
    } else if (e[i] == '(') {
      open = i;
      break;
    }
  }
  if (open == sv::npos) return 0;
  int depth = 0;
  for (size_t i = open + 1; i < e.size(); i++) {
    if (e[i] == '`' || e[i] == '\'') {
      size_t end = skip_quoted(e, i);
      if (end == sv::npos) return 0;
      if (e[i] == '`' && depth == 0 && n < cap) cols[n++] = e.substr(i, end - i);
      i = end - 1;
    } else if (e[i] == '(') {
      depth++;
    } else if (e[i] == ')') {
      if (depth-- == 0) break;
    }
  }
  return n;
}

enum class part { column, primary, unique, key, foreign, other };

part kind_of(sv e) {
  if (e.empty()) return part::other;
  if (e[0] == '`') return part::column;
  if (starts_word(e, "PRIMARY")) return part::primary;
  if (starts_word(e, "UNIQUE")) return part::unique;
  if (starts_word(e, "KEY") || starts_word(e, "INDEX") || starts_word(e, "FULLTEXT") ||
      starts_word(e, "SPATIAL"))
    return part::key;
  if (contains_word(e, "FOREIGN KEY")) return part::foreign;
  return part::other;  // CHECK, PERIOD FOR, ...
}

// A text grown with malloc; ok false once memory ran out.
struct text_buf {
  char *p = nullptr;
  size_t len = 0, cap = 0;
  bool ok = true;
  void put(sv s) {
    if (!ok) return;
    if (len + s.size() + 1 > cap) {
      size_t c = cap ? cap * 2 : 256;
      while (c < len + s.size() + 1) c *= 2;
      char *q = static_cast<char *>(realloc(p, c));
      if (!q) {
        ok = false;
        return;
      }
      p = q;
      cap = c;
    }
    memcpy(p + len, s.data(), s.size());
    len += s.size();
    p[len] = 0;
  }
};

constexpr size_t kMaxKeyColumns = 64;

// Why a key must stay in the CREATE: the columns of the table's foreign keys, its generated
// columns and its auto-increment column, and whether it has a primary key.
struct table_needs {
  const sv *parts;
  size_t count;
  sv auto_increment;
  bool has_primary;
};

bool is_generated(const table_needs &t, sv col) {
  for (size_t i = 0; i < t.count; i++) {
    sv e = t.parts[i];
    if (kind_of(e) == part::column && column_name(e) == col &&
        (contains_word(e, " GENERATED ") || contains_word(e, " AS (")))
      return true;
  }
  return false;
}

bool foreign_prefix(const table_needs &t, const sv *cols, size_t n) {
  for (size_t i = 0; i < t.count; i++) {
    sv e = t.parts[i];
    if (kind_of(e) != part::foreign) continue;
    size_t at = 0;
    for (size_t j = 0; j + 11 <= e.size(); j++)
      if (strncasecmp(e.data() + j, "FOREIGN KEY", 11) == 0) {
        at = j;
        break;
      }
    sv fcols[kMaxKeyColumns];
    size_t fn = key_columns(e.substr(at), fcols, kMaxKeyColumns);
    if (fn == 0 || fn > n) continue;
    bool prefix = true;
    for (size_t k = 0; k < fn; k++) prefix = prefix && fcols[k] == cols[k];
    if (prefix) return true;
  }
  return false;
}

bool must_stay(const table_needs &t, sv e, part k, bool first_unique) {
  sv cols[kMaxKeyColumns];
  size_t n = key_columns(e, cols, kMaxKeyColumns);
  if (n == 0) return true;  // a key over an expression, or one not understood
  if (k == part::unique && !t.has_primary && first_unique) return true;  // clusters the rows
  if (!t.auto_increment.empty() && cols[0] == t.auto_increment) return true;
  for (size_t i = 0; i < n; i++)
    if (is_generated(t, cols[i])) return true;
  return foreign_prefix(t, cols, n);
}

}  // namespace

int defer_keys(const uint8_t *text, uint64_t len, const char *db, const char *table,
               deferred_create *dc) {
  *dc = deferred_create{};
  sv s(reinterpret_cast<const char *>(text), len);
  // The body: from the first "(" after the name to its match; the table options after it.
  size_t open = sv::npos;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '`' || s[i] == '"' || s[i] == '\'') {
      size_t e = skip_quoted(s, i);
      if (e == sv::npos) return 0;
      i = e - 1;
    } else if (s[i] == '(') {
      open = i;
      break;
    }
  }
  if (open == sv::npos) return 0;
  // CREATE TABLE IF NOT EXISTS may meet a table that has its keys already.
  if (contains_word(s.substr(0, open), "IF NOT EXISTS")) return 0;
  size_t close = sv::npos;
  int depth = 0;
  for (size_t i = open; i < s.size(); i++) {
    if (s[i] == '`' || s[i] == '"' || s[i] == '\'') {
      size_t e = skip_quoted(s, i);
      if (e == sv::npos) return 0;
      i = e - 1;
    } else if (s[i] == '(') {
      depth++;
    } else if (s[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == sv::npos) return 0;
  sv tail = s.substr(close + 1);
  if (!contains_word(tail, "ENGINE=InnoDB")) return 0;
  size_t cap = 1;
  for (size_t i = open; i < close; i++) cap += s[i] == ',';
  sv *parts = static_cast<sv *>(malloc(cap * sizeof(sv)));
  if (!parts) return -1;
  size_t count = 0;
  if (!split_body(s.substr(open + 1, close - open - 1), parts, cap, &count)) {
    free(parts);
    return 0;
  }
  table_needs need{parts, count, sv(), false};
  for (size_t i = 0; i < count; i++) {
    part k = kind_of(parts[i]);
    if (k == part::column && contains_word(parts[i], "AUTO_INCREMENT"))
      need.auto_increment = column_name(parts[i]);
    if (k == part::primary) need.has_primary = true;
  }
  // Keys after the last one that must stay are deferred, so the order stays the original.
  size_t last_kept = 0;
  bool first_unique = true, any_key = false;
  for (size_t i = 0; i < count; i++) {
    part k = kind_of(parts[i]);
    if (k == part::primary) {
      last_kept = i + 1;
    } else if (k == part::unique || k == part::key) {
      any_key = true;
      if (must_stay(need, parts[i], k, first_unique)) last_kept = i + 1;
      if (k == part::unique) first_unique = false;
    }
  }
  text_buf create, alter;
  bool first = true;
  if (any_key) {
    create.put(s.substr(0, open + 1));
    char qd[2 * 256 + 2], qt[2 * 256 + 2];
    quote_name(db, qd, sizeof qd);
    quote_name(table, qt, sizeof qt);
    alter.put("ALTER TABLE ");
    alter.put(qd);
    alter.put(".");
    alter.put(qt);
  }
  bool deferred_any = false;
  for (size_t i = 0; any_key && i < count; i++) {
    part k = kind_of(parts[i]);
    if (i >= last_kept && (k == part::unique || k == part::key)) {
      alter.put(deferred_any ? ", ADD " : " ADD ");
      alter.put(parts[i]);
      deferred_any = true;
    } else {
      create.put(first ? "\n  " : ",\n  ");
      create.put(parts[i]);
      first = false;
    }
  }
  free(parts);
  if (deferred_any) {
    create.put("\n");
    create.put(s.substr(close));
  }
  if (!deferred_any || !create.ok || !alter.ok) {
    free(create.p);
    free(alter.p);
    return deferred_any ? -1 : 0;
  }
  dc->create = create.p;
  dc->create_len = create.len;
  dc->alter = alter.p;
  return 0;
}
