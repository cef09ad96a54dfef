// Password proofs of the two login plug-ins: mysql_native_password and the fast path of
// caching_sha2_password.
#include <cstring>

#include "client/crypto.h"
#include "client/wire.h"

// SHA1(password) XOR SHA1(salt + SHA1(SHA1(password))): the salt comes first.
void scramble_native(const char *password, const uint8_t salt[20], uint8_t out[20]) {
  uint8_t stage1[20], buf[40], h[20];
  crypto_sha1(reinterpret_cast<const uint8_t *>(password), strlen(password), stage1);
  memcpy(buf, salt, 20);
  crypto_sha1(stage1, 20, buf + 20);
  crypto_sha1(buf, 40, h);
  for (int i = 0; i < 20; ++i) out[i] = stage1[i] ^ h[i];
  // stage1 is the hash the server keeps a hash of: whoever holds it can log in.
  explicit_bzero(stage1, sizeof stage1);
  explicit_bzero(buf, sizeof buf);
  explicit_bzero(h, sizeof h);
}

// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + salt): the opposite order.
void scramble_sha2(const char *password, const uint8_t salt[20], uint8_t out[32]) {
  uint8_t stage1[32], buf[52], h[32];
  crypto_sha256(reinterpret_cast<const uint8_t *>(password), strlen(password), stage1);
  crypto_sha256(stage1, 32, buf);
  memcpy(buf + 32, salt, 20);
  crypto_sha256(buf, 52, h);
  for (int i = 0; i < 32; ++i) out[i] = stage1[i] ^ h[i];
  explicit_bzero(stage1, sizeof stage1);
  explicit_bzero(buf, sizeof buf);
  explicit_bzero(h, sizeof h);
}
