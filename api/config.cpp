// The configuration reader: jsmn tokens walked into an lib_config.

// The tokenizer's only copy in the library, file-local so no other object defines it.
#define JSMN_STATIC
#include <jsmn.h>

// (separate block: jsmn.h must come first)
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/config.h"
#include "api/errors.h"

namespace {

constexpr int MAX_TOKENS = 1600;

int tok_len(const jsmntok_t *tok) {
  return tok->end - tok->start;
}

// Value of four hexadecimal digits at p, or -1 when fewer than four are there.
int hex4(const char *p, int avail) {
  if (avail < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes a backslash u escape (and its low half, for a surrogate pair) at p into UTF-8 in
// out. Returns the bytes written and sets *used to the source bytes taken, or 0 when the
// escape is malformed: cut short, a lone surrogate, or U+0000, which a NUL-terminated text
// cannot hold. A malformed escape is then copied as it stands.
int decode_u(const char *p, int avail, char out[4], int *used) {
  int cp = hex4(p + 2, avail - 2);
  if (cp <= 0) return 0;
  *used = 6;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (avail < 12 || p[6] != '\\' || p[7] != 'u') return 0;
    int lo = hex4(p + 8, avail - 8);
    if (lo < 0xDC00 || lo > 0xDFFF) return 0;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    *used = 12;
  }
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes len bytes of JSON string text into dest (cap bytes, terminated). Decoding never
// lengthens a text, so a source of at most cap - 1 bytes always fits. Returns the decoded
// length, or -1 with dest empty when it does not fit.
int decode_text(const char *src, int len, char *dest, int cap) {
  if (cap <= 0) return -1;
  int o = 0;
  int i = 0;
  while (i < len) {
    char piece[4];
    int n = 1;
    int used = 1;
    piece[0] = src[i];
    if (src[i] == '\\' && i + 1 < len) {
      char e = src[i + 1];
      used = 2;
      switch (e) {
        case 'n':
          piece[0] = '\n';
          break;
        case 'r':
          piece[0] = '\r';
          break;
        case 't':
          piece[0] = '\t';
          break;
        case 'b':
          piece[0] = '\b';
          break;
        case 'f':
          piece[0] = '\f';
          break;
        case 'u':
          n = decode_u(src + i, len - i, piece, &used);
          if (n == 0) {  // malformed: keep the backslash and the u, the rest follows as text
            piece[0] = '\\';
            piece[1] = 'u';
            n = 2;
            used = 2;
          }
          break;
        default:
          piece[0] = e;
          break;  // quote, backslash, slash and anything else
      }
    }
    if (o + n > cap - 1) {
      dest[0] = '\0';
      return -1;
    }
    memcpy(dest + o, piece, n);
    o += n;
    i += used;
  }
  dest[o] = '\0';
  return o;
}

// Records the first refused key.
void refuse(lib_config *c, const char *key) {
  if (c->refused[0] != '\0') return;
  api_error_text(api_error::VALUE_TOO_LONG, key, c->refused, sizeof c->refused);
  snprintf(c->refused_key, sizeof c->refused_key, "%s", key);
}

// Copies a value that must arrive whole (a name, a path, a key) or be refused.
void copy_whole_or_refuse(const char *text, const jsmntok_t *tok, char *dest, int cap,
                          lib_config *c, const char *key) {
  if (tok_copy_whole(text, tok, dest, cap) != 0) refuse(c, key);
}

// The output keys: "compress" names a format ("none", "zstd", "gzip"; any other value is
// refused, since a dump in a format the caller did not ask for would mislead); the level is
// clamped to the format's range, and without "compress_level" it is the format's default.
// "compress_threads" (0 to 64) only concerns zstd.
// read_output_keys runs after the whole document, as the level depends on the format.
void read_compress(const char *text, const jsmntok_t *tok, lib_config *c) {
  if (tok_eq(text, tok, "none"))
    c->output.compress = OUTPUT_COMPRESS_NONE;
  else if (tok_eq(text, tok, "zstd"))
    c->output.compress = OUTPUT_COMPRESS_ZSTD;
  else if (tok_eq(text, tok, "gzip"))
    c->output.compress = OUTPUT_COMPRESS_GZIP;
  else if (c->refused[0] == '\0')
    api_error_text(api_error::INVALID_VALUE, "compress", c->refused, sizeof c->refused);
}

// "tls" names a mode; any other value is refused (a mode the caller did not ask for could
// send the dump in the clear).
void read_tls(const char *text, const jsmntok_t *tok, lib_config *c) {
  char name[32];
  if (tok->type == JSMN_STRING && tok_copy_whole(text, tok, name, sizeof name) == 0 &&
      tls_mode_parse(name, &c->tls))
    return;
  if (c->refused[0] == '\0')
    api_error_text(api_error::INVALID_VALUE, "tls", c->refused, sizeof c->refused);
}

void settle_level(lib_config *c, int given, int level) {
  output_options *o = &c->output;
  if (o->compress == OUTPUT_COMPRESS_NONE) {
    o->level = 0;
    return;
  }
  bool zstd = o->compress == OUTPUT_COMPRESS_ZSTD;
  int lo = zstd ? ZSTD_LEVEL_MIN : GZIP_LEVEL_MIN, hi = zstd ? ZSTD_LEVEL_MAX : GZIP_LEVEL_MAX;
  if (!given) level = zstd ? ZSTD_LEVEL_DEFAULT : GZIP_LEVEL_DEFAULT;
  o->level = level < lo ? lo : level > hi ? hi : level;
}

void set_defaults(lib_config *c) {
  memset(c, 0, sizeof *c);
  dump_config_defaults(c);
  c->defer_indexes = 1;  // a restore's keys beside the dump's
}

// The defaults, made once by the one function that states them.
const dump_config &defaults() {
  static const dump_config d = [] {
    dump_config c;
    dump_config_defaults(&c);
    return c;
  }();
  return d;
}

// Reads the elements of a "tables" array at toks[index]; returns the position after it.
// Elements that are not strings are stepped over whole.
int read_tables(const char *text, const jsmntok_t *toks, int count, int index, lib_config *c) {
  int elements = toks[index].size;
  int pos = index + 1;
  for (int e = 0; e < elements && pos < count; e++) {
    if (toks[pos].type != JSMN_STRING) {
      pos = tok_skip(toks, count, pos);
      continue;
    }
    if (c->table_count >= DUMP_MAX_TABLES) {
      c->tables_overflow = 1;
    } else if (tok_copy_whole(text, &toks[pos], c->tables[c->table_count], DUMP_NAME_SIZE) == 0) {
      c->table_count++;
    } else {
      refuse(c, "tables");
    }
    pos++;
  }
  return tok_skip(toks, count, index);
}

}  // namespace

int tok_eq(const char *text, const jsmntok_t *tok, const char *name) {
  size_t n = strlen(name);
  return tok->type == JSMN_STRING && static_cast<size_t>(tok_len(tok)) == n &&
         memcmp(text + tok->start, name, n) == 0;
}

int tok_copy_whole(const char *text, const jsmntok_t *tok, char *dest, int capacity) {
  return decode_text(text + tok->start, tok_len(tok), dest, capacity) < 0 ? -1 : 0;
}

// Values beyond the 32-bit range saturate, so a huge port or row count stays a huge (and
// then refused or clamped) value instead of wrapping into a plausible one.
int tok_int(const char *text, const jsmntok_t *tok, int dflt) {
  int len = tok_len(tok);
  if (len >= 32) return dflt;
  const char *p = text + tok->start;
  const char *end = p + len;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
  int neg = 0;
  if (p < end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    p++;
  }
  long long v = 0;
  const long long limit = 2147483648LL;  // magnitude of INT32_MIN
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > limit) v = limit;
  }
  if (neg) return v >= limit ? INT32_MIN : static_cast<int>(-v);
  return v >= limit ? INT32_MAX : static_cast<int>(v);
}

int tok_bool(const char *text, const jsmntok_t *tok, int dflt) {
  int len = tok_len(tok);
  const char *p = text + tok->start;
  if (len == 4 && memcmp(p, "true", 4) == 0) return 1;
  if (len == 5 && memcmp(p, "false", 5) == 0) return 0;
  return dflt;
}

int tok_skip(const jsmntok_t *toks, int count, int index) {
  if (index >= count) return count;
  int end = toks[index].end;
  int pos = index + 1;
  while (pos < count && toks[pos].start < end && toks[pos].end <= end) pos++;
  return pos;
}

namespace {

// The keys whose value is a text that must arrive whole or be refused (a name, a path, a key).
struct text_key {
  const char *name;
  size_t offset;  // of the field in dump_config
  size_t size;
};
#define TEXT_KEY(field) \
  { #field, offsetof(dump_config, field), sizeof(dump_config::field) }
const text_key kTextKeys[] = {
    TEXT_KEY(host),
    TEXT_KEY(socket),
    TEXT_KEY(user),
    TEXT_KEY(password),
    TEXT_KEY(database),
    TEXT_KEY(out_path),
    TEXT_KEY(server_public_key),
    TEXT_KEY(tls_ca),
    TEXT_KEY(tls_cert),
    TEXT_KEY(tls_key),
};
#undef TEXT_KEY

// The flags: true or false; any other value leaves the default.
struct flag_key {
  const char *name;
  int32_t dump_config::*field;
};
const flag_key kFlagKeys[] = {
    {"include_schema", &dump_config::include_schema},
    {"include_data", &dump_config::include_data},
    {"include_drop", &dump_config::include_drop},
    {"include_triggers", &dump_config::include_triggers},
    {"include_routines", &dump_config::include_routines},
    {"include_events", &dump_config::include_events},
    {"include_history", &dump_config::include_history},
    {"strip_definers", &dump_config::strip_definers},
    {"lock_nontransactional", &dump_config::lock_nontransactional},
    {"allow_public_key_retrieval", &dump_config::allow_public_key_retrieval},
    {"users", &dump_config::users},
};

// The numbers, clamped to their range; a value of 32 characters or more leaves the default.
struct number_key {
  const char *name;
  int32_t dump_config::*field;
  int32_t lo, hi;
};
const number_key kNumberKeys[] = {
    {"port", &dump_config::port, INT32_MIN, INT32_MAX},
    {"rows_per_insert", &dump_config::rows_per_insert, 1, 1000},
    {"connect_timeout", &dump_config::connect_timeout, 0, CONFIG_MAX_CONNECT_TIMEOUT},
    {"threads", &dump_config::threads, 1, DUMP_MAX_THREADS},
    {"chunk_rows", &dump_config::chunk_rows, 1, INT32_MAX},
};

// A key of the three tables into c; false when key is none of them.
bool read_listed_key(const char *text, const jsmntok_t *key, const jsmntok_t *val, lib_config *c) {
  const dump_config &d = defaults();
  for (const text_key &k : kTextKeys) {
    if (!tok_eq(text, key, k.name)) continue;
    char *field = reinterpret_cast<char *>(static_cast<dump_config *>(c)) + k.offset;
    copy_whole_or_refuse(text, val, field, static_cast<int>(k.size), c, k.name);
    return true;
  }
  for (const flag_key &k : kFlagKeys) {
    if (!tok_eq(text, key, k.name)) continue;
    c->*k.field = tok_bool(text, val, d.*k.field);
    return true;
  }
  for (const number_key &k : kNumberKeys) {
    if (!tok_eq(text, key, k.name)) continue;
    int v = tok_int(text, val, d.*k.field);
    c->*k.field = v < k.lo ? k.lo : v > k.hi ? k.hi : v;
    return true;
  }
  return false;
}

// What the output and TLS keys leave to be settled once the whole document is read.
struct document_state {
  int level_given;
  int level;
};

// The keys with a reading of their own: the output's, the TLS mode, and a restore's.
void read_other_key(const char *text, const jsmntok_t *key, const jsmntok_t *val, lib_config *c,
                    document_state *st) {
  const dump_config &d = defaults();
  if (tok_eq(text, key, "compress")) {
    read_compress(text, val, c);
  } else if (tok_eq(text, key, "compress_level")) {
    st->level_given = 1;
    st->level = tok_int(text, val, 0);
  } else if (tok_eq(text, key, "compress_threads")) {
    int v = tok_int(text, val, d.output.threads);
    c->output.threads = v < 0 ? 0 : v > ZSTD_THREADS_MAX ? ZSTD_THREADS_MAX : v;
  } else if (tok_eq(text, key, "atomic")) {
    c->output.atomic = tok_bool(text, val, d.output.atomic);
  } else if (tok_eq(text, key, "tls")) {
    read_tls(text, val, c);
  } else if (tok_eq(text, key, "restore_from")) {
    copy_whole_or_refuse(text, val, c->restore_from, sizeof c->restore_from, c, "restore_from");
  } else if (tok_eq(text, key, "journal")) {
    copy_whole_or_refuse(text, val, c->journal, sizeof c->journal, c, "journal");
  } else if (tok_eq(text, key, "defer_indexes")) {
    c->defer_indexes = tok_bool(text, val, 1);
  } else if (tok_eq(text, key, "skip_binlog")) {
    c->skip_binlog = tok_bool(text, val, 0);
  }
}

// Tokenizes text into toks (MAX_TOKENS entries) and walks the keys into c.
int read_document(const char *text, jsmntok_t *toks, lib_config *c) {
  jsmn_parser parser;
  jsmn_init(&parser);
  int count = jsmn_parse(&parser, text, strlen(text), toks, MAX_TOKENS);
  if (count <= 0 || toks[0].type != JSMN_OBJECT) return -1;

  // Only the top-level members are read: every value is stepped over whole, so nothing inside
  // a nested object or array can pass for a key. A key whose value is an object or an array
  // keeps its default, except "tables", whose array is read.
  document_state st{};
  bool host_given = false;
  count = tok_skip(toks, count, 0);  // what follows the document's closing brace is not read
  int pos = 1;
  while (pos < count) {
    const jsmntok_t *key = &toks[pos];
    if (key->type != JSMN_STRING) {
      pos = tok_skip(toks, count, pos);
      continue;
    }
    if (pos + 1 >= count) break;
    const jsmntok_t *val = &toks[pos + 1];
    int next = tok_skip(toks, count, pos + 1);
    if (tok_eq(text, key, "tables")) {
      if (val->type == JSMN_ARRAY) read_tables(text, toks, count, pos + 1, c);
    } else if (val->type != JSMN_OBJECT && val->type != JSMN_ARRAY) {
      host_given = host_given || tok_eq(text, key, "host");
      if (!read_listed_key(text, key, val, c)) read_other_key(text, key, val, c, &st);
    }
    pos = next;
  }
  settle_level(c, st.level_given, st.level);
  // As the clients of this ecosystem do: a socket line (a system-wide option file may carry
  // one) does not turn a connection to a named host or an address, 127.0.0.1 included, into
  // a socket connection.
  if (host_given && strcmp(c->host, "localhost") != 0) c->socket[0] = 0;
  return 0;
}

}  // namespace

// Order of what is reported to callers: an invalid document (-1) first; then `refused`, the
// first name, path or key whose decoded text does not fit its field; then `tables_overflow`.
// Each caller then checks the fields it requires (user, database, out_path). The tokens
// (25 KiB) live on the heap, not on the caller's stack.
int parse_config(const char *text, lib_config *config) {
  set_defaults(config);
  jsmntok_t *toks = static_cast<jsmntok_t *>(malloc(MAX_TOKENS * sizeof(jsmntok_t)));
  if (!toks) return -2;
  int rc = read_document(text, toks, config);
  free(toks);
  return rc;
}
