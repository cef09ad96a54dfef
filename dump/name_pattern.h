// Names the caller gives for tables and databases, which may be patterns as in LIKE: '%'
// stands for any run of characters, '_' for any one character (a whole UTF-8 sequence), and a
// backslash makes the character after it stand for itself. Letters match in their own case
// only, as the server names tables and databases on a file system that tells cases apart.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the pattern holds a '%' or '_' that no backslash escapes.
bool name_has_wildcard(const char *pattern);

// The name a pattern without wildcards stands for, its escapes removed, into out (cap bytes,
// always terminated). False when the pattern has a wildcard (out is then empty) or the name
// does not fit.
bool name_literal(const char *pattern, char *out, size_t cap);

// Whether the name (len bytes) matches the pattern.
bool name_like(const char *pattern, const uint8_t *name, uint64_t len);

// Whether a pattern selects name among names of which one may be spelled exactly as the
// pattern: a pattern without backslashes that is itself the name of an object (exact_exists)
// stands for that object alone, so "order_items" never takes "orderXitems" in as well; any
// other pattern selects every name it matches.
bool name_selects(const char *pattern, const uint8_t *name, uint64_t len, bool exact_exists);
