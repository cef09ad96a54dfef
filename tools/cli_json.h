// JSON for the command-line tool: quoting values into the configuration document and reading
// the library's replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// s as a JSON string literal, quotes included.
std::string json_quote(const std::string &s);

// A parsed reply. Values are looked up by key in an object token (0 is the top level).
class json_reply {
 public:
  // false when text is not a JSON object.
  bool parse(const char *text);
  // Token index of the member named key of the object at obj, or -1.
  int member(int obj, const char *key) const;
  // Elements of the array at arr (token indexes); empty when arr is not an array.
  std::vector<int> elements(int arr) const;
  // The decoded string at tok, or fallback when tok is -1 or not a string.
  std::string str(int tok, const std::string &fallback = "") const;
  // The integer at tok, or fallback.
  int64_t num(int tok, int64_t fallback = 0) const;
  // true when tok is the literal true.
  bool truth(int tok) const;

 private:
  int skip(int tok) const;
  std::string text_;
  std::vector<int> kind_, start_, end_, size_;
};
