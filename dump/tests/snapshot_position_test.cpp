// The snapshot's binary-log position as a scripted server reports it: only a file name the
// record holds whole and a position of decimal digits within 64 bits count as known, so a
// parallel dump never takes two connections for one moment on a value that does not parse.
#include <gtest/gtest.h>

#include <string>

#include "client/wire.h"
#include "dump/snapshot.h"
#include "tests/support/fake_server.h"

namespace {

TEST(SnapshotPosition, OnlyPositionsThatParseAreKnown) {
  struct {
    std::string file, pos;
    bool known;
    int64_t value;
  } cases[] = {
      {"log.000001", "1234", true, 1234},
      {"log.000001", "9223372036854775807", true, INT64_MAX},
      {"log.000001", "9223372036854775808", false, 0},
      {"log.000001", "123456789012345678901234567890123456789012345", false, 0},
      {"log.000001", "abc", false, 0},
      {"log.000001", "12a", false, 0},
      {"log.000001", "-5", false, 0},
      {"log.000001", " 5", false, 0},
      {"log.000001", "", false, 0},
      {std::string(255, 'f'), "4", true, 4},
      {std::string(256, 'f'), "4", false, 0},
      {std::string("lo\0g", 4), "4", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file.substr(0, 12) + " " + c.pos);
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    fs.send(fake_ok());
    fs.expect();
    fs.send(fake_lenenc(2));
    fs.send(fake_coldef("Variable_name"));
    fs.send(fake_coldef("Value"));
    fs.send(fake_eof());
    fs.send(fake_row({"binlog_snapshot_file", c.file}));
    fs.send(fake_row({"binlog_snapshot_position", c.pos}));
    fs.send(fake_eof());
    if (c.known) {  // the GTID position of a known point
      fs.expect();
      fs.send(fake_lenenc(1));
      fs.send(fake_coldef("g"));
      fs.send(fake_eof());
      fs.send(fake_row({"0-1-5"}));
      fs.send(fake_eof());
    }
    fs.start();
    my_conn conn{};
    ASSERT_EQ(0, my_connect(&conn, "127.0.0.1", fs.port(), "u", "pw", nullptr)) << conn.err_msg;
    snapshot_position pos;
    EXPECT_EQ(snapshot_read_position(&conn, &pos), dump_rc::ok) << conn.err_msg;
    EXPECT_EQ(pos.known, c.known ? 1 : 0);
    EXPECT_EQ(pos.pos, c.value);
    if (c.known) {
      EXPECT_EQ(pos.file, c.file);
      EXPECT_STREQ(pos.gtid, "0-1-5");
    }
    my_close(&conn);
    fs.join();
  }
}

}  // namespace
