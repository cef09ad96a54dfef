/*
 * Quotes strings for JSON documents and reads values out of JSON replies. parse() must come first:
 * it keeps a copy of the text and four parallel arrays describing its tokens, in document order
 * with a parent before its children. member() and elements() walk these arrays and return token
 * indexes, which str(), num() and truth() turn into values. A missing member is -1, which the
 * other lookups accept, so calls can be nested without checks between them.
 */
#define JSMN_STATIC
#include "tools/cli_json.h"

#include <jsmn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/json_escape.h"

std::string json_quote(const std::string &s) {
  std::string out(s.size() * 6 + 3, '\0');
  out[0] = '"';
  json_escape(s.c_str(), &out[1], out.size() - 2);
  out.resize(strlen(out.c_str()));
  out += '"';  // within the room reserved: no copy of a password is left in a freed buffer
  return out;
}

bool json_reply::parse(const char *text) {
  text_ = text ? text : "";
  kind_.clear();
  start_.clear();
  end_.clear();
  size_.clear();
  jsmn_parser p;
  jsmn_init(&p);
  // Without a token array jsmn only counts, which sizes the vector for the second pass.
  int n = jsmn_parse(&p, text_.data(), text_.size(), nullptr, 0);
  if (n <= 0) return false;
  std::vector<jsmntok_t> toks(n);
  jsmn_init(&p);
  if (jsmn_parse(&p, text_.data(), text_.size(), toks.data(), n) != n) return false;
  // On failure the arrays stay empty, so member() then answers -1 for whatever is asked.
  if (toks[0].type != JSMN_OBJECT) return false;
  for (const jsmntok_t &t : toks) {
    kind_.push_back(t.type);
    start_.push_back(t.start);
    end_.push_back(t.end);
    size_.push_back(t.size);
  }
  return true;
}

// Index just past the token at tok and everything nested in it.
int json_reply::skip(int tok) const {
  int end = end_[tok];
  int i = tok + 1;
  while (i < static_cast<int>(kind_.size()) && start_[i] < end) i++;
  return i;
}

// In {"a":[1,2],"b":3} the key b is token 5: skip(2) steps over the array and its two numbers, and
// 6 is returned. Of duplicate keys the first wins.
int json_reply::member(int obj, const char *key) const {
  if (obj < 0 || obj >= static_cast<int>(kind_.size()) || kind_[obj] != JSMN_OBJECT) return -1;
  int i = obj + 1;
  for (int m = 0; m < size_[obj] && i + 1 < static_cast<int>(kind_.size()); m++) {
    int value = i + 1;
    if (str(i) == key) return value;
    i = skip(value);
  }
  return -1;
}

std::vector<int> json_reply::elements(int arr) const {
  std::vector<int> out;
  if (arr < 0 || kind_[arr] != JSMN_ARRAY) return out;
  int i = arr + 1;
  for (int e = 0; e < size_[arr] && i < static_cast<int>(kind_.size()); e++) {
    out.push_back(i);
    i = skip(i);
  }
  return out;
}

namespace {

void put_utf8(std::string &out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string json_reply::str(int tok, const std::string &fallback) const {
  if (tok < 0 || kind_[tok] != JSMN_STRING) return fallback;
  std::string out;
  for (int i = start_[tok]; i < end_[tok]; i++) {
    char c = text_[i];
    if (c != '\\' || i + 1 >= end_[tok]) {
      out += c;
      continue;
    }
    char e = text_[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u':
        if (i + 4 < end_[tok]) {
          put_utf8(out,
                   static_cast<unsigned>(strtoul(text_.substr(i + 1, 4).c_str(), nullptr, 16)));
          i += 4;
        }
        break;
      default:
        out += e;
        break;
    }
  }
  return out;
}

int64_t json_reply::num(int tok, int64_t fallback) const {
  if (tok < 0 || kind_[tok] != JSMN_PRIMITIVE) return fallback;
  // Parsing stops at the first non-digit after the number, so 5.7 gives 5; true and null give 0,
  // not the fallback.
  return strtoll(text_.c_str() + start_[tok], nullptr, 10);
}

bool json_reply::truth(int tok) const {
  return tok >= 0 && kind_[tok] == JSMN_PRIMITIVE && text_.compare(start_[tok], 4, "true") == 0;
}
