// The password of caching_sha2_password's full authentication: masked with the salt and
// encrypted with the server's RSA public key.
#include <cstring>

#include "client/crypto.h"
#include "client/errors.h"
#include "client/wire.h"

namespace {

constexpr uint64_t kMaskedMax = 512;

}  // namespace

// The terminating zero is part of the masked text; the salt repeats every 20 bytes.
int32_t rsa_encrypt_password(my_conn *conn, const char *password, const uint8_t salt[20],
                             const char *key, uint64_t key_len, uint8_t *out, uint64_t out_cap,
                             uint64_t *out_len) {
  uint64_t n = strlen(password) + 1;
  if (n > kMaskedMax) {
    conn_fail(conn, client_error::PASSWORD_TOO_LONG);
    return -1;
  }
  uint8_t masked[kMaskedMax];
  for (uint64_t i = 0; i < n; ++i)
    masked[i] = static_cast<uint8_t>(password[i]) ^ salt[i % 20];  // password[n-1] is the zero
  size_t k = 0;
  crypto_status st = crypto_rsa_oaep_encrypt(key, key_len, masked, n, out, out_cap, &k);
  explicit_bzero(masked, sizeof masked);
  switch (st) {
    case CRYPTO_OK:
      *out_len = k;
      return 0;
    case CRYPTO_SEED_FAILED:
      conn_fail(conn, client_error::DRBG_SEED_FAILED);
      break;
    case CRYPTO_PARSE_FAILED:
      conn_fail(conn, client_error::PUBKEY_PARSE_FAILED);
      break;
    case CRYPTO_NOT_RSA:
      conn_fail(conn, client_error::KEY_NOT_RSA);
      break;
    case CRYPTO_OUT_TOO_SMALL:
      conn_fail(conn, client_error::RSA_OUT_TOO_SMALL);
      break;
    case CRYPTO_ENCRYPT_FAILED:
      conn_fail(conn, client_error::RSA_ENCRYPT_FAILED);
      break;
  }
  return -1;
}
