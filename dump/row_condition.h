// The caller's conditions on the rows of tables ("where"). A condition is the caller's own
// SQL, as in the ecosystem's tools, but it must stay a condition: the dump puts it in
// parentheses of its own after WHERE, so it may not end the statement, leave those
// parentheses, or hide text from the reader in a comment.
#pragma once

#include <cstddef>

// True when cond (empty: no condition) can stand as "WHERE (cond)": outside quotes it holds no
// statement end, no comment (an executable one included), no backslash, no DELIMITER, and its
// parentheses close in order; no quote is left open. Otherwise false, with what it holds in
// why (cap bytes), e.g. "a statement end (;) outside quotes".
bool row_condition_safe(const char *cond, char *why, size_t cap);
