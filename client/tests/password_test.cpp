// Password proofs and RSA password encryption, checked against values computed here from the
// published formulas and against the fake server's private keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

// Views the bytes without copying, so the string must outlive the pointer.
const uint8_t *u8(const std::string &s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(Scramble, ProofsFollowThePublishedFormulas) {
  std::string salt = fake_default_salt();
  // The passwords cover a single byte, an ordinary one, one longer than a 64-byte hash block, and
  // UTF-8 bytes above 0x7F, which must be hashed unchanged.
  for (std::string pw : {std::string("x"), std::string("mdump-secret"), std::string(300, 'p'),
                         std::string("\xC3\xA9t\xC3\xA9")}) {
    uint8_t n[20], s[32];
    scramble_native(pw.c_str(), u8(salt), n);
    scramble_sha2(pw.c_str(), u8(salt), s);
    EXPECT_EQ(test_native_proof(pw, salt), std::string(reinterpret_cast<char *>(n), 20)) << pw;
    EXPECT_EQ(test_sha2_proof(pw, salt), std::string(reinterpret_cast<char *>(s), 32)) << pw;
  }
}

struct rsa_case {
  int bits;
  size_t pw_len;
  const char *err;  // null: encrypts
};

// The limit is the key size in bytes minus 42 for the padding, and the terminator counts. For 2048
// bits that is 256 - 42 = 214, so 213 characters fit and 214 do not; for 4096 bits it is 470, so
// 469 fit. At 512 characters the length is refused before the encryption step, hence the different
// message.
TEST(RsaEncryptPassword, LengthsAgainstKeySizes) {
  std::string salt = fake_default_salt();
  rsa_case cases[] = {
      {2048, 0, nullptr},
      {2048, 21, nullptr},
      {2048, 213, nullptr},
      {2048, 214, "rsa encrypt failed"},
      {4096, 470 - 1, nullptr},
      {4096, 511, "rsa encrypt failed"},
      {4096, 512, "password too long"},
  };
  for (const rsa_case &k : cases) {
    SCOPED_TRACE(std::to_string(k.bits) + " bits, " + std::to_string(k.pw_len) + " chars");
    const fake_rsa_key &key = fake_rsa_key_get(k.bits);
    std::string pw;
    for (size_t i = 0; i < k.pw_len; ++i) pw += char('a' + i % 26);
    my_conn c;
    memset(&c, 0, sizeof c);
    uint8_t out[512];
    // The odd start value shows that a failed call leaves out_len untouched.
    uint64_t out_len = 12345;
    int32_t r = rsa_encrypt_password(&c, pw.c_str(), u8(salt), key.public_pem.c_str(),
                                     key.public_pem.size() + 1, out, sizeof out, &out_len);
    if (k.err) {
      EXPECT_EQ(-1, r);
      EXPECT_EQ(MY_ERR_CRYPTO, c.err_code);
      EXPECT_STREQ(k.err, c.err_msg);
      EXPECT_EQ(12345u, out_len);
      continue;
    }
    ASSERT_EQ(0, r) << c.err_msg;
    ASSERT_EQ(uint64_t(k.bits / 8), out_len);
    std::string plain;
    ASSERT_TRUE(key.decrypt(std::string(reinterpret_cast<char *>(out), out_len), &plain));
    // The terminator is encrypted too, masked like every other byte (salt repeating at 20).
    EXPECT_EQ(pw + std::string(1, '\0'), fake_unmask(plain, salt));
    // An empty password still encrypts one byte, the terminator: 0 XOR salt[0] is salt[0].
    if (k.pw_len == 0) {
      EXPECT_EQ(std::string(1, salt[0]), plain);
    }
    // The salt has 20 bytes, so index 20 wraps to salt[0], and the terminator at index 21 is
    // masked with salt[1].
    if (k.pw_len == 21) {
      EXPECT_EQ(char(pw[20] ^ salt[0]), plain[20]);
      EXPECT_EQ(salt[1], plain[21]);
    }
  }
}

TEST(RsaEncryptPassword, KeyProblems) {
  std::string salt = fake_default_salt();
  std::string garbage = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
  const std::string &k4096 = fake_rsa_key_get(4096).public_pem;
  struct {
    const std::string *pem;
    // A 4096-bit key yields 512 bytes of ciphertext, so a capacity of 511 is one byte short and
    // must be refused, although the array itself is large enough.
    uint64_t cap;
    const char *err;
  } cases[] = {
      {&fake_ec_public_pem(), 512, "server key not RSA"},
      {&garbage, 512, "server pubkey parse failed"},
      {&k4096, 511, "rsa out too small"},
  };
  for (auto &k : cases) {
    my_conn c;
    memset(&c, 0, sizeof c);
    uint8_t out[512];
    uint64_t out_len = 0;
    EXPECT_EQ(-1, rsa_encrypt_password(&c, "pw", u8(salt), k.pem->c_str(), k.pem->size() + 1, out,
                                       k.cap, &out_len));
    EXPECT_EQ(MY_ERR_CRYPTO, c.err_code);
    EXPECT_STREQ(k.err, c.err_msg);
  }
}

}  // namespace
