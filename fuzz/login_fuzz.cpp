// Fuzzes the login: the greeting, the handshake response and the authentication loop (plug-in
// switch, fast and full authentication, the server's public key) against server bytes taken
// from the input. The client's connect is redirected to one end of a socket pair whose other
// end plays the input, so no network is involved.
//
// Input: one byte of options (bit 0 a password, bit 1 a database, bit 2 a public key given by
// the caller), then the bytes the server sends.
#include <unistd.h>

#include <cstring>

#include "client/wire.h"
#include "fuzz/fuzz_connect.h"
#include "fuzz/fuzz_peer.h"

namespace {

const char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAoOnGmSUcjVbFEr5WZg/z\n"
    "tioKCgwoPE+8VBBh7M3MxGDqfgNa3cQOGfL2tkdXmXMYSPuRW64rjrdS7uDVjuYF\n"
    "Vg0pTNZriZBheLWeSTjO7GqSh+w7YVNE5/sxNqnjmk/RhNyMtc4kQuVRk/meJ6Of\n"
    "wsmX2fojX5al+lVZ6hdjsPMUQK+Y/X9VqaP8qKgO9o8REzbxmwTaJSyM57ovYCtT\n"
    "lyXEL5cE1Ml6DaJCJZc2d+hK9yOQfv6alZHr4iI+e7d2zZRwH2yp+RYcDEuIMp9b\n"
    "rmh0LwuE0biVFZITOjwl8BxrzagxpPFBXWC9tJIS7bl8YPIIncUb/zZpdJfUw6yl\n"
    "eQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t opt = data[0];
  fuzz_peer peer(data + 1, size - 1);
  g_next_fd = peer.take_client_fd();
  my_connect_options o = {};
  o.server_public_key = (opt & 4) ? kPublicKey : nullptr;
  my_conn c;
  int rc = my_connect_opts(&c, "127.0.0.1", 3306, "fuzz", (opt & 1) ? "secret-pw" : "",
                           (opt & 2) ? "db" : nullptr, &o);
  if (g_next_fd >= 0) {  // resolution failed before connect: nothing took the end
    close(g_next_fd);
    g_next_fd = -1;
  }
  // A failed login leaves nothing open; a successful one holds a socket and is closed.
  if (rc != 0 && (c.sock != -1 || c.buf != nullptr)) __builtin_trap();
  if (strnlen(c.err_msg, sizeof c.err_msg) == sizeof c.err_msg) __builtin_trap();
  if (strnlen(c.server_version, sizeof c.server_version) == sizeof c.server_version)
    __builtin_trap();
  my_close(&c);
  return 0;
}
