// The password of caching_sha2_password's full authentication: masked with the salt and
// encrypted with the server's RSA public key.
#include <cstring>

#include "client/crypto.h"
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
    set_err(conn, MY_ERR_CRYPTO, "password too long%s", nullptr);
    return -1;
  }
  uint8_t masked[kMaskedMax];
  for (uint64_t i = 0; i < n; ++i)
    masked[i] = static_cast<uint8_t>(password[i]) ^ salt[i % 20];  // password[n-1] is the zero
  size_t k = 0;
  crypto_status st = crypto_rsa_oaep_encrypt(key, key_len, masked, n, out, out_cap, &k);
  memset(masked, 0, sizeof masked);
  switch (st) {
    case CRYPTO_OK:
      *out_len = k;
      return 0;
    case CRYPTO_SEED_FAILED:
      set_err(conn, MY_ERR_CRYPTO, "drbg seed failed%s", nullptr);
      break;
    case CRYPTO_PARSE_FAILED:
      set_err(conn, MY_ERR_CRYPTO, "server pubkey parse failed%s", nullptr);
      break;
    case CRYPTO_NOT_RSA:
      set_err(conn, MY_ERR_CRYPTO, "server key not RSA%s", nullptr);
      break;
    case CRYPTO_OUT_TOO_SMALL:
      set_err(conn, MY_ERR_CRYPTO, "rsa out too small%s", nullptr);
      break;
    case CRYPTO_ENCRYPT_FAILED:
      set_err(conn, MY_ERR_CRYPTO, "rsa encrypt failed%s", nullptr);
      break;
  }
  return -1;
}
