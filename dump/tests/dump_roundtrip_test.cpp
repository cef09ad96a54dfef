// Dumps restored with the mariadb client give back the same data: every common column type,
// generated and invisible columns, views on views, zero values, FLOAT precision, large rows,
// a database name with a line feed, and a restore in another time zone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

std::string all_bytes_hex(bool reversed) {
  static const char hx[] = "0123456789ABCDEF";
  std::string h = "0x";
  for (int i = 0; i < 256; i++) {
    int b = reversed ? 255 - i : i;
    h += hx[b >> 4];
    h += hx[b & 15];
  }
  return h;
}

std::string types_fixture() {
  return std::string(
             // permissive, so that zero dates can be stored,
             // and an AUTO_INCREMENT column can hold 0
             "SET SESSION sql_mode='NO_AUTO_VALUE_ON_ZERO';\n"
             "CREATE TABLE ints (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT,"
             " su SMALLINT UNSIGNED, mi MEDIUMINT, mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED,"
             " bi BIGINT, bu BIGINT UNSIGNED);\n"
             "INSERT INTO ints VALUES (1,-128,0,-32768,0,-8388608,0,-2147483648,0,"
             "-9223372036854775808,0),(2,127,255,32767,65535,8388607,16777215,2147483647,"
             "4294967295,9223372036854775807,18446744073709551615),(3,0,NULL,0,NULL,0,NULL,0,NULL,"
             "0,NULL);\n"
             "CREATE TABLE nums (id INT PRIMARY KEY, de DECIMAL(65,30), dn DECIMAL(10,2), f FLOAT,"
             " d DOUBLE, b1 BIT(1), b10 BIT(10), b64 BIT(64));\n"
             "INSERT INTO nums VALUES"
             " (1,12345678901234567890123456789012345.123456789012345678901234567891,-0.01,"
             "1.0000001,1.7976931348623157e308,b'1',b'1010101010',"
             "b'1111111111111111111111111111111111111111111111111111111111111111'),"
             " (2,-0.000000000000000000000000000001,0,3.4028234e38,4.9e-324,b'0',b'0',b'0'),"
             " (3,NULL,NULL,123456789,-2.2250738585072014e-308,NULL,NULL,NULL),"
             " (4,0,99999999.99,-1.17549435e-38,0.1,b'1',b'1111111111',"
             "b'1000000000000000000000000000000000000000000000000000000000000001');\n"
             "CREATE TABLE times (id INT PRIMARY KEY, d DATE, dt DATETIME(6), t TIME, t6 TIME(6),"
             " ts TIMESTAMP(6) NULL DEFAULT NULL, y YEAR);\n"
             "INSERT INTO times VALUES"
             " (1,'1000-01-01','1000-01-01 00:00:00','-838:59:59','-838:59:59.000000',"
             "'1970-01-01 00:00:01',1901),"
             " (2,'9999-12-31','9999-12-31 23:59:59.999999','838:59:59','12:34:56.789012',"
             "'2038-01-19 03:14:07.999999',2155),"
             " (3,'0000-00-00','0000-00-00 00:00:00',NULL,'00:00:00',NULL,0),"
             " (4,NULL,NULL,'00:00:00',NULL,'2024-03-31 01:30:00.5',NULL);\n"
             "CREATE TABLE texts (id INT PRIMARY KEY, c CHAR(10), v VARCHAR(200), t TEXT,"
             " mt MEDIUMTEXT, lt LONGTEXT) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;\n"
             "INSERT INTO texts VALUES"
             " (1,'a','emoji \xF0\x9F\x98\x80 and \xF0\x9D\x84\x9E',"
             "'quote '' dq \" backslash \\\\ nl \\n cr \\r tab \\t z \\Z nul \\0 end',"
             "'\xC3\xBC\xE2\x82\xAC',''),"
             " (2,'','',' leading space','trailing space ',NULL),"
             " (3,NULL,NULL,NULL,NULL,'x');\n"
             "CREATE TABLE latin (id INT PRIMARY KEY, c CHAR(5), v VARCHAR(50), t TEXT)"
             " CHARACTER SET latin1;\n"
             "INSERT INTO latin VALUES (1,'\xC3\xA9','Gr\xC3\xBC\xC3\x9F"
             "e \xC3\xBF',"
             "'\xC2\xA1\xC2\xBF \xC2\xA9'),(2,'',NULL,'it''s');\n"
             "CREATE TABLE bins (id INT PRIMARY KEY, bn BINARY(4), vb VARBINARY(300), bl BLOB,"
             " lb LONGBLOB);\n"
             "INSERT INTO bins VALUES (1,0x00FF7F80,") +
         all_bytes_hex(false) + "," + all_bytes_hex(true) +
         ",''),(2,'','','',NULL),(3,NULL,NULL,NULL,0x00);\n"
         "CREATE TABLE misc (id INT PRIMARY KEY, e ENUM('a','b','c d'), s SET('x','y','z'),"
         " j JSON, g GEOMETRY, p POINT);\n"
         "INSERT INTO misc VALUES"
         " (1,'c d','x,z','{\"k\": [1, 2.5, \"s\\\\\"q\"], \"u\": \"\xF0\x9F\x98\x80\"}',"
         "ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 0))'),POINT(1.5,-2)),"
         " (2,'a','','[]',ST_GeomFromText('POINT(0 0)',4326),NULL),"
         " (3,NULL,NULL,NULL,NULL,NULL),"
         " (4,'b','y',NULL,ST_GeomFromText('LINESTRING(0 0,1 1)'),POINT(0,0));\n"
         // the cases a plain reading of the layout loses
         "CREATE TABLE gen (id INT AUTO_INCREMENT PRIMARY KEY, a INT, v INT AS (a * 2) VIRTUAL,"
         " st VARCHAR(20) AS (CONCAT('s', a)) STORED, `co``l` INT INVISIBLE DEFAULT 7,"
         " f FLOAT);\n"
         "INSERT INTO gen (id, a, `co``l`, f) VALUES (0,1,100,1.0000001),(5,2,NULL,3.4028234e38),"
         "(6,NULL,8,-0.1);\n"
         "CREATE TABLE inv (a INT, h VARCHAR(5) INVISIBLE);\n"
         "INSERT INTO inv (a, h) VALUES (1, 'one'), (2, NULL);\n"
         "CREATE TABLE gen_only (a INT, v INT AS (a + 1) VIRTUAL);\n"
         "INSERT INTO gen_only (a) VALUES (1), (NULL);\n"
         "CREATE TABLE ai (id INT AUTO_INCREMENT PRIMARY KEY, x INT);\n"
         "INSERT INTO ai VALUES (0,1),(1,2),(2,NULL);\n"
         "CREATE TABLE `we``ird` (`a b` INT, f FLOAT);\n"
         "INSERT INTO `we``ird` VALUES (1,0.3),(NULL,NULL);\n"
         "CREATE TABLE empty_one (a INT);\n"
         // views, a view on a view that the server lists first, and a view on the odd name
         "CREATE VIEW vz_base AS SELECT id, a FROM gen WHERE a IS NOT NULL;\n"
         "CREATE VIEW va_top AS SELECT id FROM vz_base WHERE id > 0;\n"
         "CREATE VIEW `vm_we``ird` AS SELECT `a b` FROM `we``ird`;\n";
}

// Dumps src, restores it into dst (with extra client arguments) and compares the two.
void round_trip(const std::string &src, const std::string &dst, int include_drop,
                const std::string &client_args, const real_server *server = nullptr) {
  std::string path = fixture_temp_path("roundtrip-" + std::to_string(include_drop));
  dump_context *s = fixture_session(src, path);
  s->config.include_drop = include_drop;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fixture_session_free(s);
  // A value the restore had to drop or change shows as a warning.
  std::string out;
  ASSERT_EQ(fixture_restore(path, dst, "--show-warnings " + client_args, &out, server), 0) << out;
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(fixture_compare(src, dst, server), "");
  if (include_drop) {  // the file also restores over the database it came from
    ASSERT_EQ(real_server_client(shell_arg(dst), path, &out), 0) << out;
    EXPECT_EQ(fixture_compare(src, dst), "");
  }
  std::remove(path.c_str());
}

TEST(DumpRoundTrip, EveryColumnTypeAndTheCasesThatNeedCare) {
  REQUIRE_REAL_SERVER();
  fixture_create_db(fixture_db("rt_types"), types_fixture());
  // The restoring session runs in another time zone and the default strict sql_mode.
  round_trip(fixture_db("rt_types"), fixture_db("rt_types_copy"), 0,
             "--init-command=" + shell_arg("SET time_zone='+05:00'"));
  round_trip(fixture_db("rt_types"), fixture_db("rt_types_copy"), 1, "");
  // The second server runs in +05:00 with a strict sql_mode that holds ANSI_QUOTES.
  if (const real_server *second = real_server_second()) {
    round_trip(fixture_db("rt_types"), fixture_db("rt_types_copy"), 0, "", second);
    const real_server *before = real_server_select(second);
    fixture_drop_db(fixture_db("rt_types_copy"));
    real_server_select(before);
  }
  fixture_drop_db(fixture_db("rt_types"));
  fixture_drop_db(fixture_db("rt_types_copy"));
}

// Rows of several MB with rows_per_insert 1000: no statement grows past about 1 MiB plus
// its last row, so the default client packet limit (16 MB) takes every one.
TEST(DumpRoundTrip, LargeRowsStayWithinThePacketLimit) {
  REQUIRE_REAL_SERVER();
  fixture_create_db(fixture_db("rt_large"),
                    "CREATE TABLE big (id INT PRIMARY KEY, t LONGTEXT);\n"
                    "INSERT INTO big VALUES (1, REPEAT('a', 5000000)), (2, REPEAT('b', 9000000)),"
                    " (3, REPEAT('c', 4000000));\n"
                    "CREATE TABLE many (id INT PRIMARY KEY, t VARCHAR(1000));\n"
                    "INSERT INTO many SELECT seq, REPEAT(CHAR(65 + seq % 26), 990) FROM "
                    "seq_1_to_3000;\n");
  std::string path = fixture_temp_path("large");
  dump_context *s = fixture_session(fixture_db("rt_large"), path);
  s->config.rows_per_insert = 1000;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fixture_session_free(s);
  std::string file = fixture_read_file(path);
  // Each statement: all but its last row stay below 1 MiB, and a statement with fewer than
  // 1000 rows that is not its table's last has reached 1 MiB.
  int statements = 0;
  for (size_t p = file.find("INSERT INTO"); p != std::string::npos;
       p = file.find("INSERT INTO", p)) {
    size_t end = file.find(");\n", p) + 3;
    std::string stmt = file.substr(p, end - p);
    size_t last_row = stmt.rfind("\n(");
    size_t rows = 1;
    for (size_t q = stmt.find(",\n("); q != std::string::npos; q = stmt.find(",\n(", q + 1)) rows++;
    EXPECT_LT(last_row, 1048576u);
    bool table_end = file.compare(end, 1, "\n") == 0;
    if (rows < 1000 && !table_end) {
      EXPECT_GE(stmt.size() - 3, 1048576u);
    }
    statements++;
    p = end;
  }
  EXPECT_EQ(statements, 3 + 3);  // one per big row; 3000 rows of ~1 KB in three statements
  std::string out;
  ASSERT_EQ(fixture_restore(path, fixture_db("rt_large_copy"), "", &out), 0) << out;
  EXPECT_EQ(fixture_compare(fixture_db("rt_large"), fixture_db("rt_large_copy")), "");
  fixture_drop_db(fixture_db("rt_large"));
  fixture_drop_db(fixture_db("rt_large_copy"));
  std::remove(path.c_str());
}

// A line feed in the database name would end the header comment and run the rest on
// restore; it is written as "?".
TEST(DumpRoundTrip, DatabaseNamedWithALineFeed) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("rt_lf") + "\nDROP TABLE t;\x7f";
  fixture_create_db(db, "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1),(2);\n");
  std::string path = fixture_temp_path("lf");
  std::string error;
  ASSERT_EQ(fixture_dump(db, path, &error), DUMP_DONE) << error;
  std::string file = fixture_read_file(path);
  EXPECT_NE(
      file.find("\n-- Database: " + fixture_db("rt_lf") + "?DROP TABLE t;?\n-- Character set: "),
      std::string::npos);
  std::string out;
  ASSERT_EQ(fixture_restore(path, fixture_db("rt_lf_copy"), "", &out), 0) << out;
  EXPECT_EQ(fixture_compare(db, fixture_db("rt_lf_copy")), "");
  fixture_drop_db(db);
  fixture_drop_db(fixture_db("rt_lf_copy"));
  std::remove(path.c_str());
}

// A private server whose global sql_mode holds ANSI_QUOTES (the shared one must keep its
// mode, as other tests use it at the same time). The dump still quotes with backticks and
// restores on the shared server.
TEST(DumpRoundTrip, ServerRunningWithAnsiQuotes) {
  REQUIRE_REAL_SERVER();
  const std::string source = test_source_dir();
  const std::string dir = "/tmp/mdump-ansi-" + std::to_string(getpid());
  const std::string script = std::string(source) + "/tests/server/mariadb-test-server";
  // Stops the private server (by the pid its script recorded) however the test ends.
  struct server_guard {
    std::string stop;
    ~server_guard() {
      if (system(stop.c_str()) != 0) fprintf(stderr, "stopping the private server failed\n");
    }
  } guard{script + " stop " + shell_arg(dir) + " >/dev/null; rm -rf " + shell_arg(dir)};
  // Its own TMPDIR: servers set up at the same time in one /tmp can trip over each other's
  // temporary files. One retry covers a set-up that failed anyway.
  const std::string start = "mkdir -p " + shell_arg(dir + "/tmp") +
                            " && TMPDIR=" + shell_arg(dir + "/tmp") + " " + script + " start " +
                            shell_arg(dir) + " >/dev/null";
  if (system(start.c_str()) != 0) {
    ASSERT_EQ(system((guard.stop + " && " + start).c_str()), 0);
  }
  const std::string fixture =
      "CREATE TABLE `q``t` (id INT PRIMARY KEY, s VARCHAR(20) DEFAULT 'x',"
      " g VARCHAR(30) AS (CONCAT('g-', s)) VIRTUAL, h INT INVISIBLE);\n"
      "INSERT INTO `q``t` (id, s, h) VALUES (1, 'a\"b', 5), (2, NULL, NULL);\n"
      "CREATE VIEW `v q` AS SELECT id, CONCAT(s, '!') AS e FROM `q``t`;\n";
  std::string sql_path = dir + "/fixture.sql";
  FILE *f = fopen(sql_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f,
          "SET GLOBAL sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES';\n"
          "CREATE DATABASE rt_ansi CHARACTER SET utf8mb4;\nUSE rt_ansi;\n%s",
          fixture.c_str());
  fclose(f);
  std::string client = "mariadb --no-defaults -uroot --socket=" + shell_arg(dir + "/sock");
  EXPECT_EQ(system((client + " < " + shell_arg(sql_path)).c_str()), 0);

  // The private server's port is in its env file.
  int port = 0;
  std::string env = fixture_read_file(dir + "/env");
  size_t at = env.find("MDUMP_TEST_PORT=");
  if (at != std::string::npos) port = std::atoi(env.c_str() + at + 16);
  ASSERT_GT(port, 0);
  std::string path = fixture_temp_path("ansi");
  dump_context *s = fixture_session("rt_ansi", path);
  s->config.port = port;
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fixture_session_free(s);

  std::string file = fixture_read_file(path);
  EXPECT_NE(file.find("CREATE TABLE `q``t`"), std::string::npos) << file;
  fixture_create_db(fixture_db("rt_ansi_orig"), fixture);
  std::string out;
  ASSERT_EQ(fixture_restore(path, fixture_db("rt_ansi_copy"), "", &out), 0) << out;
  EXPECT_EQ(fixture_compare(fixture_db("rt_ansi_orig"), fixture_db("rt_ansi_copy")), "");
  fixture_drop_db(fixture_db("rt_ansi_orig"));
  fixture_drop_db(fixture_db("rt_ansi_copy"));
  std::remove(path.c_str());
}

}  // namespace
