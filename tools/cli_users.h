// The accounts file: every account of the server but its own internal ones, as
// CREATE USER IF NOT EXISTS and GRANT statements that the mariadb client restores. The tool's
// own queries go through the exported wire client.
#pragma once

#include <string>

struct server_login {
  std::string host;  // empty: the library's default
  int port = 3306;
  std::string user;
  std::string password;
  std::string socket;  // Unix socket path; empty: TCP
};

// Writes the accounts file to path ("-": standard output), created with mode 0600 as it holds
// password hashes. The statements are collected first, so a failure leaves no file. Returns
// false with *error; *accounts counts the accounts and roles written.
bool dump_users(const server_login &login, const std::string &path, int *accounts,
                std::string *error);
