// SQL text shared by the dump and the restore: growing statement texts, the quoting of
// names and strings, and the scanner that cuts SQL text into statements.
#pragma once

#include "sql/sql_text.h"
// The statement scanner: quotes, comments, executable comments, delimiters.
#include "sql/sql_lexer.h"
