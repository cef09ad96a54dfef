// The accounts file: every account of the server but its own internal ones, as
// CREATE USER IF NOT EXISTS and GRANT statements that the mariadb client restores. The tool's
// own queries go through the wire client, its login bounded in time as the library's is.
#pragma once

#include <string>

struct server_login {
  std::string host;  // empty: the library's default
  int port = 3306;
  std::string user;
  std::string password;
  std::string socket;  // Unix socket path; empty: TCP
  // Seconds for connecting and logging in, and then for reading the accounts; 0: no bound.
  // The library's default.
  int connect_timeout = 30;
  // TLS as the library's keys name it: the mode ("required"; empty: "preferred"), the CA
  // file or folder, the client certificate and its key.
  std::string tls_mode, tls_ca, tls_cert, tls_key;
};

// Writes the accounts file to path ("-": standard output), created with mode 0600 as it holds
// password hashes. The statements are collected first, so a failure leaves no file. Returns
// false with *error; *accounts counts the accounts and roles written.
bool dump_users(const server_login &login, const std::string &path, int *accounts,
                std::string *error);
