// SQL text shared by the dump and the restore: growing statement texts and the quoting of
// names and strings.
#pragma once

#include "sql/sql_text.h"
