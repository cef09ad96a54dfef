// Reading a password from the terminal without echo.
#pragma once

#include <string>

// Prompts on /dev/tty and reads one line with echo off. false when there is no terminal.
bool read_password(const char *prompt, std::string *out);
