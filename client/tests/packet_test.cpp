// Packet layer: framing and continuation, sequence ids, buffer growth, the cancel test,
// length-encoded integers and ERR packets. Runs over a local socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/conn_state.h"
#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

// A record whose socket is one end of a pair; the test plays the peer on the other end.
struct pair_conn {
  my_conn c;
  int peer = -1;
  pair_conn() {
    memset(&c, 0, sizeof c);
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    c.sock = sv[0];
    peer = sv[1];
  }
  ~pair_conn() {
    if (c.sock >= 0) close(c.sock);
    if (peer >= 0) close(peer);
    conn_state_free(&c);
  }
  // Large writes need a reader on the other side, so they run on a thread.
  std::thread feed(std::string bytes) {
    return std::thread([this, bytes] {
      size_t at = 0;
      while (at < bytes.size()) {
        ssize_t r = write(peer, bytes.data() + at, bytes.size() - at);
        if (r <= 0) return;
        at += static_cast<size_t>(r);
      }
    });
  }
  std::string drain(size_t n) {
    std::string s(n, '\0');
    size_t at = 0;
    while (at < n) {
      ssize_t r = read(peer, &s[at], n - at);
      if (r <= 0) break;
      at += static_cast<size_t>(r);
    }
    s.resize(at);
    return s;
  }
};

std::string payload(const my_conn &c) {
  return std::string(reinterpret_cast<const char *>(c.buf), c.pkt_len);
}

TEST(PktRead, EmptyPayloadAllocatesFirstBufferAndTerminates) {
  pair_conn p;
  p.feed(fake_frame("", 7)).join();
  ASSERT_EQ(0, pkt_read(&p.c));
  EXPECT_EQ(0u, p.c.pkt_len);
  EXPECT_EQ(65536u, p.c.buf_cap);
  EXPECT_EQ(0, p.c.buf[0]);
  EXPECT_EQ(8, p.c.seq);
}

TEST(PktRead, GrowsByDoublingAndKeepsTerminator) {
  pair_conn p;
  std::string body(70000, 'x');
  std::thread t = p.feed(fake_frame("ab", 0) + fake_frame(body, 1));
  ASSERT_EQ(0, pkt_read(&p.c));
  EXPECT_EQ(65536u, p.c.buf_cap);
  ASSERT_EQ(0, pkt_read(&p.c));
  t.join();
  EXPECT_EQ(131072u, p.c.buf_cap);  // 70,001 bytes needed
  EXPECT_EQ(body, payload(p.c));
  EXPECT_EQ(0, p.c.buf[70000]);
}

// Continuation: chunks of 0xFFFFFF bytes go on in the next packet, whose id sets seq.
TEST(PktRead, ContinuationJoinsChunks) {
  struct {
    size_t second;
    int second_seq;
  } cases[] = {{5, 9}, {0, 255}};
  for (auto &k : cases) {
    pair_conn p;
    std::string first(0xFFFFFF, 'a'), second(k.second, 'b');
    std::thread t = p.feed(fake_frame(first, 8) + fake_frame(second, k.second_seq));
    ASSERT_EQ(0, pkt_read(&p.c));
    t.join();
    EXPECT_EQ(0xFFFFFFu + k.second, p.c.pkt_len);
    EXPECT_EQ(uint8_t(k.second_seq + 1), p.c.seq);
    EXPECT_EQ(first + second, payload(p.c));
    EXPECT_EQ(0, p.c.buf[p.c.pkt_len]);
  }
}

// Many packets arrive in one stream: header and payload bytes may come from the read-ahead,
// from a direct receive, or from both.
TEST(PktRead, PacketsOfMixedSizesInOneStream) {
  pair_conn p;
  std::vector<size_t> sizes = {1, 16380, 16383, 16384, 16385, 5, 40000, 0, 3, 70000, 2};
  std::string stream;
  for (size_t i = 0; i < sizes.size(); ++i)
    stream += fake_frame(std::string(sizes[i], char('a' + i)), int(i));
  std::thread t = p.feed(stream);
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(0, pkt_read(&p.c)) << i;
    EXPECT_EQ(std::string(sizes[i], char('a' + i)), payload(p.c)) << i;
    EXPECT_EQ(uint8_t(i + 1), p.c.seq);
  }
  t.join();
}

// A read that ends says why: the peer closed its end (in the middle of a payload here), or
// reset the connection (it closed with our bytes unread).
TEST(PktRead, PeerEndingTheStreamFailsWithTheCause) {
  {
    pair_conn p;
    std::string partial = fake_frame(std::string(100, 'z'), 0).substr(0, 50);
    p.feed(partial).join();
    shutdown(p.peer, SHUT_WR);
    EXPECT_EQ(-1, pkt_read(&p.c));
    EXPECT_EQ(MY_ERR_IO, p.c.err_code);
    EXPECT_STREQ("socket read failed: server closed the connection", p.c.err_msg);
  }
  {
    pair_conn p;
    ASSERT_EQ(0, pkt_write(&p.c, "query", 5));
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(-1, pkt_read(&p.c));
    EXPECT_EQ(MY_ERR_IO, p.c.err_code);
    EXPECT_STREQ("socket read failed: Connection reset by peer", p.c.err_msg);
  }
}

TEST(PktRead, CancelFlagSetBeforeReadReceivesNothing) {
  pair_conn p;
  p.feed(fake_frame("hello", 0)).join();
  int32_t flag = 1;
  p.c.cancel = &flag;
  EXPECT_EQ(-1, pkt_read(&p.c));
  EXPECT_EQ(MY_ERR_CANCELLED, p.c.err_code);
  EXPECT_STREQ("cancelled", p.c.err_msg);
  // Nothing was consumed: with the flag lowered the packet is still there.
  flag = 0;
  ASSERT_EQ(0, pkt_read(&p.c));
  EXPECT_EQ("hello", payload(p.c));
  // A later success keeps the old error.
  EXPECT_EQ(MY_ERR_CANCELLED, p.c.err_code);
}

// A peer announcing endless continuation would make the buffer grow without end: a chunk is
// refused when it would take the logical packet past 1 GiB + 16 MiB, before memory is taken.
TEST(PktRead, SizeLimitBoundary) {
  EXPECT_TRUE(pkt_fits(0, 0xFFFFFF));
  EXPECT_TRUE(pkt_fits(MY_MAX_PACKET - 0xFFFFFF, 0xFFFFFF));
  EXPECT_FALSE(pkt_fits(MY_MAX_PACKET - 0xFFFFFE, 0xFFFFFF));
  EXPECT_FALSE(pkt_fits(65 * 0xFFFFFFull, 0xFFFFFF));  // the 66th full chunk
  EXPECT_TRUE(pkt_fits(MY_MAX_PACKET, 0));
}

TEST(PktWrite, HeaderCarriesSeqAndWraps) {
  pair_conn p;
  p.c.seq = 255;
  ASSERT_EQ(0, pkt_write(&p.c, "abc", 3));
  EXPECT_EQ(0, p.c.seq);
  EXPECT_EQ(std::string("\x03\x00\x00\xFF"
                        "abc",
                        7),
            p.drain(7));
  ASSERT_EQ(0, pkt_write(&p.c, "", 0));
  EXPECT_EQ(std::string("\x00\x00\x00\x00", 4), p.drain(4));
}

// Payloads of 0xFFFFFF bytes or more are split into full chunks ended by a shorter one.
TEST(PktWrite, LongPayloadIsSplit) {
  struct {
    size_t n;
    size_t expect_total;
  } cases[] = {{0xFFFFFF, 0xFFFFFF + 8}, {0xFFFFFF + 3, 0xFFFFFF + 3 + 8}};
  for (auto &k : cases) {
    pair_conn p;
    std::string body(k.n, 'm');
    std::string got;
    std::thread rd([&] { got = p.drain(k.expect_total); });
    ASSERT_EQ(0, pkt_write(&p.c, body.data(), body.size()));
    rd.join();
    ASSERT_EQ(k.expect_total, got.size());
    EXPECT_EQ(std::string("\xFF\xFF\xFF\x00", 4), got.substr(0, 4));
    size_t rest = k.n - 0xFFFFFF;
    std::string h2 = got.substr(4 + 0xFFFFFF, 4);
    EXPECT_EQ(std::string({char(rest), 0, 0, 1}), h2);
    EXPECT_EQ(2, p.c.seq);
  }
}

TEST(PktWrite, PeerGoneIsAFailureNotASignal) {
  pair_conn p;
  close(p.peer);
  p.peer = -1;
  EXPECT_EQ(-1, pkt_write(&p.c, "x", 1));  // SIGPIPE would end the test process here
  EXPECT_EQ(MY_ERR_IO, p.c.err_code);
  EXPECT_STREQ("socket write failed: Broken pipe", p.c.err_msg);
}

TEST(LenencGet, Table) {
  struct {
    std::string bytes;
    uint64_t avail;  // bytes offered to the decoder
    uint64_t value, width;
    int is_null;
  } cases[] = {
      {std::string(1, '\0'), 1, 0, 1, 0},
      {"\xFA", 1, 250, 1, 0},
      {"\xFB", 1, 0, 1, 1},
      {"\xFC\x2C\x01", 3, 300, 3, 0},
      {"\xFC\x2C", 2, 0, 3, 0},  // announces 3, only 2 available
      {"\xFD\x01\x02\x03", 4, 0x030201, 4, 0},
      {"\xFE\x01\x02\x03\x04\x05\x06\x07\x08", 9, 0x0807060504030201ull, 9, 0},
      {"\xFF\x08\x07\x06\x05\x04\x03\x02\x01", 9, 0x0102030405060708ull, 9, 0},
      {"\xFE\x01\x02", 3, 0, 9, 0},
      {"", 0, 0, 0, 0},
  };
  for (auto &k : cases) {
    uint64_t w = 99;
    int nul = 7;
    std::string buf = k.bytes + std::string(16, '\x55');  // bytes beyond avail must not count
    uint64_t v = lenenc_get(reinterpret_cast<const uint8_t *>(buf.data()), k.avail, &w, &nul);
    SCOPED_TRACE(testing::PrintToString(k.bytes));
    EXPECT_EQ(k.value, v);
    EXPECT_EQ(k.width, w);
    EXPECT_EQ(k.is_null, nul);
  }
}

TEST(ParseErrPacket, Table) {
  std::string long_msg(600, 'm');
  struct {
    std::string payload;
    int32_t code;
    std::string msg;
  } cases[] = {
      {"\xFF\x15\x04#28000Access denied", 1045, "Access denied"},
      {"\xFF\x15\x04#28000", 1045, "#28000"},  // exactly 9 bytes: nothing follows the state
      {"\xFF\x15\x04No state here", 1045, "No state here"},
      {"\xFF\x15\x04", 1045, ""},
      {"\xFF\x15", MY_ERR_IO, "malformed error packet"},
      {"\xFF\xFF\xFF" + long_msg, 65535, long_msg.substr(0, 511)},
  };
  for (auto &k : cases) {
    my_conn c;
    memset(&c, 0, sizeof c);
    c.buf = reinterpret_cast<uint8_t *>(k.payload.data());
    c.pkt_len = k.payload.size();
    EXPECT_EQ(-1, parse_err_packet(&c));
    EXPECT_EQ(k.code, c.err_code) << k.msg;
    EXPECT_EQ(k.msg, std::string(c.err_msg));
  }
}

TEST(SetErr, CutsAt511AndFillsDetail) {
  my_conn c;
  memset(&c, 0, sizeof c);
  std::string host(700, 'h');
  set_err(&c, MY_ERR_IO, "cannot resolve host: %s", host.c_str());
  EXPECT_EQ(511u, strlen(c.err_msg));
  EXPECT_EQ(0, strncmp(c.err_msg, "cannot resolve host: hhh", 24));
  set_err(&c, MY_ERR_NOMEM, "out of memory%s", nullptr);
  EXPECT_STREQ("out of memory", c.err_msg);
  EXPECT_EQ(MY_ERR_NOMEM, c.err_code);
}

}  // namespace
