// What a server's greeting says of its version.
#pragma once

#include <cstdint>

// The version as the server's VERSION() gives it. MariaDB's greeting puts "5.5.5-" before its
// own version, so that old clients take it for a version they know; that is no part of it.
const char *server_version_text(const char *greeting_version);

// The version as a number, major * 10000 + minor * 100 + patch ("10.11.6-MariaDB" and
// "5.5.5-10.11.6-MariaDB" give 101106; a part keeps its first four digits); 0 when the text
// starts with no number.
uint32_t server_version_number(const char *greeting_version);
