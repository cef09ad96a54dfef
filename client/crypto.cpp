// mbed TLS calls of the wire client, in the forms of both 2.28 (the _ret hashes, an OAEP call
// with a mode argument) and 3.x.
#include "client/crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

namespace {

// Personalisation of the random generator, mixed with the entropy source at seeding.
constexpr unsigned char kPers[5] = {'m', 'y', 'c', 'l', 'i'};

}  // namespace

void crypto_sha1(const uint8_t *data, size_t n, uint8_t out[20]) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  (void)mbedtls_sha1(data, n, out);
#else
  (void)mbedtls_sha1_ret(data, n, out);
#endif
}

void crypto_sha256(const uint8_t *data, size_t n, uint8_t out[32]) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  (void)mbedtls_sha256(data, n, out, 0);
#else
  (void)mbedtls_sha256_ret(data, n, out, 0);
#endif
}

// Contexts live for this one call only, so logins on other threads share nothing.
crypto_status crypto_rsa_oaep_encrypt(const char *key, size_t key_len, const uint8_t *msg, size_t n,
                                      uint8_t *out, size_t out_cap, size_t *out_len) {
  mbedtls_pk_context pk;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_init(&pk);
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  crypto_status st = CRYPTO_OK;
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPers, sizeof kPers) != 0) {
    st = CRYPTO_SEED_FAILED;
  } else if (mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char *>(key),
                                         key_len) != 0) {
    st = CRYPTO_PARSE_FAILED;
  } else if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) {
    st = CRYPTO_NOT_RSA;
  } else {
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    (void)mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
#else
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
#endif
    size_t k = mbedtls_rsa_get_len(rsa);
    if (out_cap < k) {
      st = CRYPTO_OUT_TOO_SMALL;
    } else {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
      int r = mbedtls_rsa_rsaes_oaep_encrypt(rsa, mbedtls_ctr_drbg_random, &drbg, nullptr, 0, n,
                                             msg, out);
#else
      int r = mbedtls_rsa_rsaes_oaep_encrypt(rsa, mbedtls_ctr_drbg_random, &drbg,
                                             MBEDTLS_RSA_PUBLIC, nullptr, 0, n, msg, out);
#endif
      if (r != 0) {
        st = CRYPTO_ENCRYPT_FAILED;
      } else {
        *out_len = k;
      }
    }
  }
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return st;
}
