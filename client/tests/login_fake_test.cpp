// Greeting, handshake response and authentication exchange against the scripted fake server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

// Twenty bytes counting up from 0x40 to 0x53 ('@' to 'S'), so none of them is zero. They serve as
// the second salt, the one carried by a plug-in switch. A proof computed over them shows that the
// client dropped the greeting's salt for the new one.
std::string salt_b() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += char(0x40 + i);
  return s;
}

// Turning these into a std::string drops the terminating zero, so each packet below that needs one
// after the name appends it itself.
const char kNative[] = "mysql_native_password";
const char kSha2[] = "caching_sha2_password";

// Runs the script, logs in, closes, and waits for the fake server. Returns my_connect's result;
// the record keeps its error texts after my_close.
int32_t login(fake_server &fs, my_conn *c, const char *user, const char *pw, const char *db,
              const my_connect_options *opts = nullptr) {
  // The caller has queued the whole script by now; the port is asked for only after the start.
  fs.start();
  int32_t r = my_connect_opts(c, "127.0.0.1", fs.port(), user, pw, db, opts);
  // Closing comes before the join because the server goes on recording after its last scripted
  // step: the COM_QUIT sent here shows up as a received packet in the first test. The received
  // packets are examined only after the join, when the server has finished.
  my_close(c);
  fs.join();
  // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions returning
  // void. A client that hangs up in the middle of the script is not a script error: the
  // refused-login tests leave steps unused and still pass this line.
  EXPECT_EQ("", fs.script_error());
  return r;
}

// Decodes the client's first packet. With nothing received it records a failure and returns the
// default record, so a caller's comparisons run on that instead of indexing an empty list.
fake_handshake_response response_of(const fake_server &fs) {
  fake_handshake_response hr;
  EXPECT_FALSE(fs.received().empty());
  if (!fs.received().empty()) {
    EXPECT_TRUE(decode_handshake_response(fs.received(0), &hr));
  }
  return hr;
}

TEST(LoginFake, NativeLoginSendsFixedFlagsProofAndQuits) {
  fake_server fs;
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
  my_conn c;
  ASSERT_EQ(0, login(fs, &c, "alice", "s3cret", nullptr));
  fake_handshake_response hr = response_of(fs);
  // Compared as a whole, so one flag added to or dropped from the client's fixed set fails here.
  EXPECT_EQ(0x000AA205u, hr.caps);
  EXPECT_EQ(65536u, hr.max_packet);
  EXPECT_EQ(45, hr.charset);
  EXPECT_EQ("alice", hr.user);
  EXPECT_EQ(test_native_proof("s3cret", fake_default_salt()), hr.auth);
  EXPECT_FALSE(hr.has_db);
  EXPECT_EQ(kNative, hr.plugin);
  // The filler of the handshake response: 4 bytes of flags, 4 of packet size and 1 of charset put
  // it at offset 9, and it must be all zeros.
  EXPECT_EQ(std::string(23, '\0'), fs.received(0).substr(9, 23));
  // The greeting was packet 0, so the response carries 1. COM_QUIT starts a new command and begins
  // again at 0.
  EXPECT_EQ(1, fs.received_seq()[0]);
  // my_close: COM_QUIT with sequence id 0.
  ASSERT_EQ(2u, fs.received().size());
  EXPECT_EQ("\x01", fs.received(1));
  EXPECT_EQ(0, fs.received_seq()[1]);
  EXPECT_STREQ("8.0.99-fake", c.server_version);
  EXPECT_EQ(0x810FF7FFu, c.server_caps);
  // The record outlives the connection: version and flags stay readable after my_close, while the
  // socket and buffer fields are back to -1 and null.
  EXPECT_EQ(0, c.err_code);
  EXPECT_EQ(-1, c.sock);
  EXPECT_EQ(nullptr, c.buf);
  my_close(&c);  // twice is harmless
}

TEST(LoginFake, DatabaseNamesAndEmptyPassword) {
  // An empty database name counts as none, just like null. A real one adds the flag 8 to the fixed
  // set: 0x000AA205 + 8 = 0x000AA20D.
  struct {
    const char *db;
    bool has_db;
    uint32_t caps;
  } cases[] = {{"shop", true, 0x000AA20D}, {"", false, 0x000AA205}, {nullptr, false, 0x000AA205}};
  for (auto &k : cases) {
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    fs.send(fake_ok());
    my_conn c;
    ASSERT_EQ(0, login(fs, &c, "bob", "", k.db));
    fake_handshake_response hr = response_of(fs);
    EXPECT_EQ(k.caps, hr.caps);
    EXPECT_EQ(k.has_db, hr.has_db);
    if (k.has_db) {
      EXPECT_EQ(k.db, hr.db);
    }
    EXPECT_EQ("", hr.auth);  // no password: proof length 0
  }
}

// Both limits sit between 256 and 257 characters, and each failing case has just one name over its
// limit, so the message shows which test fired. The first case also proves that two names of full
// length fit into one response.
TEST(LoginFake, NameLengthLimits) {
  std::string n256(256, 'u'), n257(257, 'u');
  struct {
    const std::string *user;
    const std::string *db;
    const char *err;
  } cases[] = {{&n256, &n256, nullptr},
               {&n257, &n256, "username too long"},
               {&n256, &n257, "db name too long"}};
  for (auto &k : cases) {
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    // The refused cases never get this far: the client closes after reading the greeting, and the
    // rest of the script goes unused.
    fs.send(fake_ok());
    my_conn c;
    int32_t r = login(fs, &c, k.user->c_str(), "pw", k.db->c_str());
    if (!k.err) {
      ASSERT_EQ(0, r) << c.err_msg;
      fake_handshake_response hr = response_of(fs);
      EXPECT_EQ(*k.user, hr.user);
      EXPECT_EQ(*k.db, hr.db);
      continue;
    }
    EXPECT_EQ(-1, r);
    EXPECT_EQ(MY_ERR_IO, c.err_code);
    EXPECT_STREQ(k.err, c.err_msg);
    EXPECT_TRUE(fs.received().empty());  // no response, no quit: the socket was just closed
    EXPECT_TRUE(fs.client_closed());
  }
}

// Greetings built byte by byte: version, then the 15 fixed bytes, then the optional part.
std::string greeting_bytes(const std::string &version, bool version_zero, const std::string &rest) {
  return "\x0a" + version + (version_zero ? std::string(1, '\0') : "") + rest;
}
// 4 bytes of connection id, the first 8 of the salt, a zero filler and 2 of low flags: 4 + 8 + 1 +
// 2 = 15.
std::string fixed15(uint16_t caps_low) {
  return fake_u32(7) + fake_default_salt().substr(0, 8) + std::string(1, '\0') + fake_u16(caps_low);
}
// charset, status, caps high, auth-data length byte, 10 reserved bytes
std::string ext16(uint16_t caps_high, int auth_len) {
  return std::string(1, char(45)) + fake_u16(2) + fake_u16(caps_high) + char(auth_len) +
         std::string(10, '\0');
}

TEST(LoginFake, GreetingLayouts) {
  std::string salt = fake_default_salt();
  // The salt when only its first part arrives: the proof is still computed over 20 bytes, the last
  // 12 being zero.
  std::string salt8 = salt.substr(0, 8) + std::string(12, '\0');
  std::string part2 = salt.substr(8, 12);
  std::string plug = std::string(kSha2) + std::string(1, '\0');
  std::string long_version(100, 'v');
  // Sent without a terminating zero, so the name ends where the packet does. Like the long
  // version, it is cut to 63 characters, not refused.
  std::string long_plugin(100, 'P');
  // The claimed auth length decides how many bytes of second salt part are taken: 21 gives 21 - 8
  // - 1 = 12, 20 gives 11 and 9 gives none. The values 0, 8 and 30 are expected to give the full
  // 12. One byte is then skipped before the plug-in name, so a wrong length would spoil both the
  // proof and the name. Failing cases leave the fields after err empty, as the loop never reads
  // them.
  struct {
    const char *what;
    std::string greeting;
    const char *err;         // null: the login succeeds
    std::string proof_salt;  // salt the proof must be computed over
    std::string plugin;      // plug-in name sent back
    // The high half lands above the low one: 0x81FF and 0xF7FF give 0x81FFF7FF. When the optional
    // part is too short to be read, the high half stays zero.
    uint32_t caps;           // server_caps
    std::string version;     // server_version
  } cases[] = {
      {"exactly 15 bytes after the version", greeting_bytes("5.1", true, fixed15(0xF7FF)), nullptr,
       salt8, kNative, 0xF7FF, "5.1"},
      {"14 bytes", greeting_bytes("5.1", true, fixed15(0xF7FF).substr(0, 14)), "short handshake",
       "", "", 0, ""},
      {"version without terminating zero", greeting_bytes(std::string(30, 'v'), false, ""),
       "short handshake", "", "", 0, ""},
      {"version without zero, 15 bytes of it", greeting_bytes(std::string(15, 'v'), false, ""),
       "short handshake", "", "", 0, ""},
      {"auth length 21",
       greeting_bytes("8", true,
                      fixed15(0xF7FF) + ext16(0x81FF, 21) + part2 + std::string(1, '\0') + plug),
       nullptr, salt, kSha2, 0x81FFF7FF, "8"},
      {"auth length 0",
       greeting_bytes("8", true,
                      fixed15(0xF7FF) + ext16(0x81FF, 0) + part2 + std::string(1, '\0') + plug),
       nullptr, salt, kSha2, 0x81FFF7FF, "8"},
      {"auth length 8",
       greeting_bytes("8", true,
                      fixed15(0xF7FF) + ext16(0x81FF, 8) + part2 + std::string(1, '\0') + plug),
       nullptr, salt, kSha2, 0x81FFF7FF, "8"},
      {"auth length 30",
       greeting_bytes("8", true,
                      fixed15(0xF7FF) + ext16(0x81FF, 30) + part2 + std::string(1, '\0') + plug),
       nullptr, salt, kSha2, 0x81FFF7FF, "8"},
      // 9: a second part of 0 bytes, then one byte skipped before the plug-in name.
      {"auth length 9", greeting_bytes("8", true, fixed15(0xF7FF) + ext16(0x81FF, 9) + "X" + plug),
       nullptr, salt8, kSha2, 0x81FFF7FF, "8"},
      // 20: 11 bytes of second part.
      {"auth length 20",
       greeting_bytes(
           "8", true,
           fixed15(0xF7FF) + ext16(0x81FF, 20) + part2.substr(0, 11) + std::string(1, '\0') + plug),
       nullptr, salt.substr(0, 19) + std::string(1, '\0'), kSha2, 0x81FFF7FF, "8"},
      // The second part would run past the end: nothing copied, the name read from there.
      {"second part past the end",
       greeting_bytes("8", true, fixed15(0xF7FF) + ext16(0x81FF, 21) + "abcd"), nullptr, salt8,
       "abcd", 0x81FFF7FF, "8"},
      // Fewer than 16 bytes after the low flags: the optional part is not read at all.
      {"15 optional bytes only",
       greeting_bytes("8", true, fixed15(0xF7FF) + ext16(0x81FF, 21).substr(0, 15)), nullptr, salt8,
       kNative, 0xF7FF, "8"},
      {"no PLUGIN_AUTH flag",
       greeting_bytes("8", true,
                      fixed15(0xF7FF) + ext16(0x0000, 21) + part2 + std::string(1, '\0') + plug),
       nullptr, salt, kNative, 0x0000F7FF, "8"},
      {"100-character version and plug-in",
       greeting_bytes(
           long_version, true,
           fixed15(0xF7FF) + ext16(0x81FF, 21) + part2 + std::string(1, '\0') + long_plugin),
       nullptr, salt, long_plugin.substr(0, 63), 0x81FFF7FF, long_version.substr(0, 63)},
      {"unknown plug-in answered with the native proof",
       greeting_bytes("8", true,
                      fixed15(0xF7FF) + ext16(0x81FF, 21) + part2 + std::string(1, '\0') +
                          "dialog" + std::string(1, '\0')),
       nullptr, salt, "dialog", 0x81FFF7FF, "8"},
      {"empty greeting", "", "empty handshake", "", "", 0, ""},
      {"protocol 9",
       "\x09"
       "5.0" +
           std::string(1, '\0') + fixed15(0xF7FF),
       "unsupported protocol version", "", "", 0, ""},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_server fs;
    fs.send(k.greeting);
    fs.expect();
    fs.send(fake_ok());
    my_conn c;
    int32_t r = login(fs, &c, "u", "pw", nullptr);
    if (k.err) {
      EXPECT_EQ(-1, r);
      EXPECT_EQ(MY_ERR_IO, c.err_code);
      EXPECT_STREQ(k.err, c.err_msg);
      // A greeting that cannot be parsed is answered with nothing at all, not even a quit.
      EXPECT_TRUE(fs.received().empty());
      continue;
    }
    ASSERT_EQ(0, r) << c.err_msg;
    fake_handshake_response hr = response_of(fs);
    EXPECT_EQ(k.plugin, hr.plugin);
    // Only the exact sha2 name selects the sha2 proof. Other names, such as "dialog", "abcd" or
    // the truncated run of P, are echoed back but answered with the native proof.
    std::string want = k.plugin == kSha2 ? test_sha2_proof("pw", k.proof_salt)
                                         : test_native_proof("pw", k.proof_salt);
    EXPECT_EQ(want, hr.auth);
    EXPECT_EQ(k.caps, c.server_caps);
    EXPECT_EQ(k.version, std::string(c.server_version));
  }
}

TEST(LoginFake, GreetingThatIsAServerError) {
  // An ERR packet in place of the greeting: the caller gets the server's own code and text, not
  // one of the client's handshake errors. The script expects no packet, since the client has
  // nothing to answer.
  fake_server fs;
  fs.send(fake_err(1040, "08004", "Too many connections"));
  my_conn c;
  EXPECT_EQ(-1, login(fs, &c, "u", "pw", nullptr));
  EXPECT_EQ(1040, c.err_code);
  EXPECT_STREQ("Too many connections", c.err_msg);
}

// Replies of the authentication loop after the handshake response, with what the client must
// send to each and how the login ends.
TEST(LoginFake, AuthReplies) {
  // Two salts, so that the expected proof tells which one the client used. A switch replaces the
  // greeting's salt only when it brings all 20 bytes; with none or 19 the old one stays in force.
  std::string salt = fake_default_salt(), nsalt = salt_b();
  std::string z(1, '\0');
  struct {
    const char *what;
    const char *greet_plugin;
    // Sent in every case, so an empty string here is a real packet of length 0. An empty reply2,
    // by contrast, means that nothing more is sent.
    std::string reply1;       // first reply after the handshake response
    std::string expect_sent;  // what the client answers it with ("" = no packet expected)
    std::string reply2;       // the reply after that
    int32_t code;             // 0 for success
    const char *msg;
  } cases[] = {
      {"OK at once", kNative, fake_ok(), "", "", 0, ""},
      {"ERR at once", kNative, fake_err(1045, "28000", "Access denied"), "", "", 1045,
       "Access denied"},
      {"empty reply", kNative, "", "", "", MY_ERR_IO, "empty auth packet"},
      {"lone 0x01", kNative, "\x01", "", "", MY_ERR_IO, "unexpected auth packet"},
      {"0x01 0x05", kNative, "\x01\x05", "", "", MY_ERR_IO, "unexpected auth packet"},
      {"0x02", kNative, "\x02", "", "", MY_ERR_IO, "unexpected auth packet"},
      {"fast auth then OK", kSha2, "\x01\x03", "", fake_ok(), 0, ""},
      {"fast auth then ERR", kSha2, "\x01\x03", "", fake_err(1045, "28000", "nope"), 1045, "nope"},
      {"switch to sha2 with salt", kNative, "\xFE" + std::string(kSha2) + z + nsalt + z,
       test_sha2_proof("pw", nsalt), fake_ok(), 0, ""},
      {"switch to native with salt", kSha2, "\xFE" + std::string(kNative) + z + nsalt + z,
       test_native_proof("pw", nsalt), fake_ok(), 0, ""},
      {"switch with salt, no trailing zero", kSha2, "\xFE" + std::string(kNative) + z + nsalt,
       test_native_proof("pw", nsalt), fake_ok(), 0, ""},
      {"switch without salt", kNative, "\xFE" + std::string(kSha2) + z, test_sha2_proof("pw", salt),
       fake_ok(), 0, ""},
      {"switch with 19 salt bytes keeps the old salt", kNative,
       "\xFE" + std::string(kSha2) + z + nsalt.substr(0, 19), test_sha2_proof("pw", salt),
       fake_ok(), 0, ""},
      {"switch to an unknown plug-in", kSha2,
       "\xFE"
       "dialog" +
           z + nsalt + z,
       test_native_proof("pw", nsalt), fake_ok(), 0, ""},
      {"switch then ERR", kNative, "\xFE" + std::string(kSha2) + z + nsalt + z,
       test_sha2_proof("pw", nsalt), fake_err(1045, "", "denied after switch"), 1045,
       "denied after switch"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_greeting_opts go;
    go.plugin = k.greet_plugin;
    fake_server fs;
    fs.send(fake_greeting(go));
    fs.expect();
    fs.send(k.reply1);
    // The script has to follow the exchange: after a switch the server waits for the new proof
    // before it sends reply2. After the fast-auth notice 0x01 0x03 the client stays silent and
    // simply reads the next packet.
    if (!k.expect_sent.empty()) fs.expect();
    if (!k.reply2.empty()) fs.send(k.reply2);
    my_conn c;
    int32_t r = login(fs, &c, "u", "pw", nullptr);
    // The client returns -1 for both kinds of failure; err_code tells them apart, holding the
    // server's number (1045) or the client's own MY_ERR_IO.
    EXPECT_EQ(k.code == 0 ? 0 : -1, r);
    EXPECT_EQ(k.code, c.err_code);
    EXPECT_STREQ(k.msg, c.err_msg);
    if (!k.expect_sent.empty()) {
      ASSERT_GE(fs.received().size(), 2u);
      EXPECT_EQ(k.expect_sent, fs.received(1));
      // Numbering runs on through the login: greeting 0, response 1, reply1 2, this answer 3.
      EXPECT_EQ(3, fs.received_seq()[1]);
    }
  }
}

// Having no password does not excuse the client from answering a switch: the server waits for a
// packet, so one of length 0 must go out. The size test before the comparison proves that it was
// really sent.
TEST(LoginFake, SwitchWithoutPasswordSendsEmptyPacket) {
  fake_server fs;
  fs.send(fake_greeting());
  fs.expect();
  fs.send("\xFE" + std::string(kSha2) + std::string(1, '\0') + salt_b());
  fs.expect();
  fs.send(fake_ok());
  my_conn c;
  ASSERT_EQ(0, login(fs, &c, "u", nullptr, nullptr)) << c.err_msg;
  ASSERT_GE(fs.received().size(), 2u);
  EXPECT_EQ("", fs.received(1));
}

// The plug-ins that check the peer's operating-system account on a Unix socket take no
// password: the answer to the switch is empty, though the caller gave one.
TEST(LoginFake, PeerAccountPluginsGetNoPassword) {
  for (const char *plugin : {"unix_socket", "auth_socket"}) {
    SCOPED_TRACE(plugin);
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    // The switch ends after the name, with no salt. The "secret" given below must not appear in
    // any form in the answer.
    fs.send("\xFE" + std::string(plugin) + std::string(1, '\0'));
    fs.expect();
    fs.send(fake_ok());
    my_conn c;
    ASSERT_EQ(0, login(fs, &c, "u", "secret", nullptr)) << c.err_msg;
    ASSERT_GE(fs.received().size(), 2u);
    EXPECT_EQ("", fs.received(1));
  }
}

// caching_sha2_password full authentication: key request, PEM key, encrypted password; the
// fake server decrypts it and recovers the password exactly.
TEST(LoginFake, FullAuthenticationWithRequestedKey) {
  // Empty and null passwords take the RSA path too and give the same plaintext, a single zero
  // byte. The two key sizes check that the client follows the key it receives instead of assuming
  // one length.
  struct {
    int bits;
    const char *pw;
  } cases[] = {{2048, "mdump-secret"}, {4096, "p"}, {2048, ""}, {2048, nullptr}};
  for (auto &k : cases) {
    SCOPED_TRACE(std::to_string(k.bits));
    const fake_rsa_key &key = fake_rsa_key_get(k.bits);
    fake_greeting_opts go;
    go.plugin = kSha2;
    fake_server fs;
    fs.send(fake_greeting(go));        // seq 0
    fs.expect();                       // response, 1
    fs.send("\x01\x04");               // 2
    fs.expect();                       // key request, 3
    fs.send("\x01" + key.public_pem);  // 4
    fs.expect();                       // encrypted password, 5
    fs.send(fake_ok());                // 6
    my_conn c;
    ASSERT_EQ(0, login(fs, &c, "u", k.pw, nullptr)) << c.err_msg;
    ASSERT_GE(fs.received().size(), 3u);
    EXPECT_EQ("\x02", fs.received(1));
    EXPECT_EQ(3, fs.received_seq()[1]);
    EXPECT_EQ(5, fs.received_seq()[2]);
    // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes, 4096 / 8 = 512.
    ASSERT_EQ(size_t(k.bits / 8), fs.received(2).size());
    std::string plain;
    ASSERT_TRUE(key.decrypt(fs.received(2), &plain));
    std::string pw = k.pw ? k.pw : "";
    // Unmasking applies the same XOR with the salt again. For "p" the masked text is two bytes,
    // 'p' ^ salt[0] and 0 ^ salt[1], so the terminating zero must come back as well. No switch
    // took place, so the greeting's salt is the right one.
    EXPECT_EQ(pw + std::string(1, '\0'), fake_unmask(plain, fake_default_salt()));
  }
}

// A key given by the caller is used as it is: no key request goes out.
TEST(LoginFake, FullAuthenticationWithGivenKey) {
  const fake_rsa_key &key = fake_rsa_key_get(2048);
  fake_greeting_opts go;
  go.plugin = kSha2;
  fake_server fs;
  fs.send(fake_greeting(go));
  fs.expect();
  fs.send("\x01\x04");
  fs.expect();
  fs.send(fake_ok());
  my_conn c;
  // The options only point at the PEM text, so key has to outlive the login. The leading 0 sets no
  // time bound.
  my_connect_options o = {0, key.public_pem.c_str()};
  ASSERT_EQ(0, login(fs, &c, "u", "given-key-pw", nullptr, &o)) << c.err_msg;
  ASSERT_GE(fs.received().size(), 2u);
  ASSERT_EQ(256u, fs.received(1).size());  // the ciphertext, not a 0x02 request
  std::string plain;
  ASSERT_TRUE(key.decrypt(fs.received(1), &plain));
  EXPECT_EQ(std::string("given-key-pw") + std::string(1, '\0'),
            fake_unmask(plain, fake_default_salt()));
  // An empty key text means: ask the server, as without options.
  fake_server fs2;
  // The record from the first login is used again, which is allowed because login() has closed it.
  fs2.send(fake_greeting(go));
  fs2.expect();
  fs2.send("\x01\x04");
  fs2.expect();
  // A refusal is enough here: the point is that the request went out, so no real key has to
  // follow.
  fs2.send(fake_err(1045, "28000", "no key today"));
  my_connect_options empty = {0, ""};
  EXPECT_EQ(-1, login(fs2, &c, "u", "pw", nullptr, &empty));
  ASSERT_GE(fs2.received().size(), 2u);
  EXPECT_EQ("\x02", fs2.received(1));
  EXPECT_EQ(1045, c.err_code);
}

TEST(LoginFake, FullAuthenticationFailures) {
  std::string z(1, '\0');
  // A usable key reply is 0x01 with at least one byte after it. Anything else that is not an ERR
  // is a protocol failure, MY_ERR_IO. Once the framing is right, a bad key counts as
  // MY_ERR_CRYPTO, and a key that parses but is of another kind gets its own message.
  struct {
    const char *what;
    std::string key_reply;
    int32_t code;
    const char *msg;
  } cases[] = {
      {"ERR after the key request", fake_err(1045, "28000", "denied"), 1045, "denied"},
      {"lone 0x01", "\x01", MY_ERR_IO, "pubkey response invalid"},
      {"empty", "", MY_ERR_IO, "pubkey response invalid"},
      {"OK instead of a key", fake_ok(), MY_ERR_IO, "pubkey response invalid"},
      {"not a key", "\x01garbage", MY_ERR_CRYPTO, "server pubkey parse failed"},
      {"elliptic-curve key", "\x01" + fake_ec_public_pem(), MY_ERR_CRYPTO, "server key not RSA"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_greeting_opts go;
    go.plugin = kSha2;
    fake_server fs;
    fs.send(fake_greeting(go));
    fs.expect();
    fs.send("\x01\x04");
    fs.expect();
    fs.send(k.key_reply);
    my_conn c;
    EXPECT_EQ(-1, login(fs, &c, "u", "pw", nullptr));
    EXPECT_EQ(k.code, c.err_code);
    EXPECT_STREQ(k.msg, c.err_msg);
  }
}

// A password too long for a 2048-bit key fails the login with the encryption's error.
TEST(LoginFake, FullAuthenticationPasswordTooLongForKey) {
  const fake_rsa_key &key = fake_rsa_key_get(2048);
  fake_greeting_opts go;
  go.plugin = kSha2;
  fake_server fs;
  fs.send(fake_greeting(go));
  fs.expect();
  fs.send("\x01\x04");
  fs.expect();
  fs.send("\x01" + key.public_pem);
  my_conn c;
  // With the terminating zero this makes 215 bytes, far below the 512 that rsa_encrypt_password
  // accepts, so the failure comes from the encryption and not from the length test. OAEP with
  // SHA-1 leaves 256 - 2 * 20 - 2 = 214 bytes in a 2048-bit key, and a longer hash leaves fewer.
  std::string pw(214, 'k');
  EXPECT_EQ(-1, login(fs, &c, "u", pw.c_str(), nullptr));
  EXPECT_EQ(MY_ERR_CRYPTO, c.err_code);
  EXPECT_STREQ("rsa encrypt failed", c.err_msg);
}

TEST(LoginFake, PortOutsideTcpRangeRefusedBeforeResolution) {
  // 0 and 65536 are the nearest values outside 1 to 65535. 70000 would turn into port 4464 if it
  // were cut to 16 bits, so the range must be tested on the full integer.
  for (int32_t port : {0, -1, 65536, 70000}) {
    my_conn c;
    EXPECT_EQ(-1, my_connect(&c, "127.0.0.1", port, "u", "pw", nullptr));
    EXPECT_EQ(MY_ERR_IO, c.err_code);
    EXPECT_STREQ("invalid port", c.err_msg);
    EXPECT_EQ(-1, c.sock);
    my_close(&c);
  }
}

// A listener that never greets: the bound on the login ends the wait.
TEST(LoginFake, SilentServerHitsLoginTimeout) {
  fake_server fs;
  fs.stall(-1);
  fs.start();
  my_conn c;
  // The bound is in milliseconds. It is noticed between receives, so the wait can overrun it by
  // about one receive timeout of the socket.
  my_connect_options o = {300, nullptr};
  EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o));
  EXPECT_EQ(MY_ERR_IO, c.err_code);
  EXPECT_STREQ("login timeout", c.err_msg);
  // The failed login has already released the socket and the buffer itself; the my_close that
  // follows finds nothing left to free.
  EXPECT_EQ(-1, c.sock);
  EXPECT_EQ(nullptr, c.buf);
  my_close(&c);
}

// A full accept queue makes connect wait for an answer that never comes.
TEST(LoginFake, UnansweredConnectHitsConnectTimeout) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a));
  // A backlog of 0 may still let a connection or so into the queue, which is why several sockets
  // are used to fill it.
  ASSERT_EQ(0, listen(l, 0));
  ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr *>(&a), &al));
  int port = ntohs(a.sin_port);
  // Fill the queue (never accepted).
  int fill[4];
  for (int &f : fill) {
    // Non-blocking, because once the queue is full a blocking connect would hang the test here.
    // The result is ignored: a connect still in progress serves as well as a finished one.
    f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  my_conn c;
  my_connect_options o = {300, nullptr};
  int32_t r = my_connect_opts(&c, "127.0.0.1", port, "u", "pw", nullptr, &o);
  EXPECT_EQ(-1, r);
  EXPECT_EQ(MY_ERR_IO, c.err_code);
  // Depending on the kernel's queue accounting the last connect may still be taken; then the
  // missing greeting ends it instead.
  EXPECT_TRUE(std::string(c.err_msg) == "connect timeout" ||
              std::string(c.err_msg) == "login timeout")
      << c.err_msg;
  my_close(&c);
  // The filling sockets are kept open until the client has given up; closing them earlier could
  // change the state of the queue under test.
  for (int f : fill) close(f);
  close(l);
}

}  // namespace
