// Logging in with a dump session's parameters.
#include "dump/dump_connect.h"

#include <climits>
#include <cstring>

my_connect_options dump_login_options(const dump_config *config) {
  my_connect_options opts{};
  int32_t timeout = config->connect_timeout;
  opts.timeout_ms = timeout <= 0 ? 0 : timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
  opts.server_public_key = config->server_public_key[0] ? config->server_public_key : nullptr;
  opts.allow_public_key_retrieval = config->allow_public_key_retrieval != 0;
  opts.unix_socket = config->socket;
  opts.tls.mode = config->tls;
  opts.tls.ca = config->tls_ca;
  opts.tls.cert = config->tls_cert;
  opts.tls.key = config->tls_key;
  return opts;
}

int32_t dump_connect(dump_context *s, my_conn *conn, int32_t *cancel) {
  const dump_config *config = &s->config;
  my_connect_options opts = dump_login_options(config);
  // A cancel is seen from the first step of the login on, and stays armed for every read after.
  opts.cancel = cancel;
  // The accounts' statements are short, so each read of theirs is bounded as the login is, as
  // the library's listings are: a server that logs in and then says nothing ends the dump.
  if (config->users) opts.read_timeout_ms = opts.timeout_ms;
  memset(conn, 0, sizeof *conn);
  return my_connect_opts(conn, config->host, config->port, config->user, config->password,
                         config->database, &opts);
}
