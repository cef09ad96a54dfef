// The wire client's only contact with mbed TLS: one-shot hashes and RSA-OAEP encryption with a
// PEM public key. Builds against mbed TLS 2.28 and 3.6; the rest of the client never includes
// an mbed TLS header.
#pragma once

#include <cstddef>
#include <cstdint>

enum crypto_status {
  CRYPTO_OK = 0,
  CRYPTO_SEED_FAILED,    // the random generator could not be seeded
  CRYPTO_PARSE_FAILED,   // the key text is not a parseable public key
  CRYPTO_NOT_RSA,        // the key is of another kind (elliptic curve, ...)
  CRYPTO_OUT_TOO_SMALL,  // the key's size exceeds the output capacity
  CRYPTO_ENCRYPT_FAILED  // the key refused the message (too long for OAEP with SHA-1)
};

void crypto_sha1(const uint8_t *data, size_t n, uint8_t out[20]);
void crypto_sha256(const uint8_t *data, size_t n, uint8_t out[32]);

// RSAES-OAEP with SHA-1 and no label of msg[0..n) under the public key in key[0..key_len)
// (PEM text with its terminating zero counted). On CRYPTO_OK, *out_len is the key size in
// bytes and out holds that many bytes of ciphertext. Every context is released before return.
crypto_status crypto_rsa_oaep_encrypt(const char *key, size_t key_len, const uint8_t *msg, size_t n,
                                      uint8_t *out, size_t out_cap, size_t *out_len);
