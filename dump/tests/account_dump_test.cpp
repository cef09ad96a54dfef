// The accounts file: GRANT lines without their password clause, answers from a scripted server
// that would run a statement of their own on restore, and accounts of the real server whose
// names end in a blank, restored without changing an account that exists.
#include "dump/account_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dump/dump_worker.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_server.h"

namespace {

TEST(AccountDump, GrantLinesLoseOnlyTheirIdentifiedClause) {
  struct grant_case {
    const char *grant, *want;
  } cases[] = {
      {"GRANT USAGE ON *.* TO `u`@`h` IDENTIFIED BY PASSWORD '*AB12'",
       "GRANT USAGE ON *.* TO `u`@`h`"},
      {"GRANT ALL PRIVILEGES ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*AB12' WITH GRANT OPTION",
       "GRANT ALL PRIVILEGES ON *.* TO `u`@`%` WITH GRANT OPTION"},
      {"GRANT USAGE ON *.* TO `u`@`h` IDENTIFIED VIA ed25519 USING 'x WITH y REQUIRE' OR "
       "unix_socket REQUIRE SSL",
       "GRANT USAGE ON *.* TO `u`@`h` REQUIRE SSL"},
      {"GRANT `r1` TO `u`@`h` WITH ADMIN OPTION", "GRANT `r1` TO `u`@`h` WITH ADMIN OPTION"},
      {"GRANT SELECT ON `IDENTIFIED`.* TO `IDENTIFIED`@`h`",
       "GRANT SELECT ON `IDENTIFIED`.* TO `IDENTIFIED`@`h`"},
  };
  for (const grant_case &c : cases) {
    std::string text = c.grant;
    text.resize(grant_without_identified(text.data(), text.size()));
    EXPECT_EQ(text, c.want);
  }
}

void login(fake_server &fs) {
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
  for (int i = 0; i < 4; i++) {  // names, time zone, sql_mode, isolation
    fs.expect();
    fs.send(fake_ok());
  }
}

dump_context *accounts_session(const fake_server &fs, const std::string &path) {
  dump_context *s = fixture_session("", path);
  strcpy(s->config.host, "127.0.0.1");
  s->config.port = fs.port();
  strcpy(s->config.user, "u");
  strcpy(s->config.password, "p");
  s->config.users = 1;
  return s;
}

// A definition or grant that ends its statement and starts another, one that holds a client
// command, or a definition of another account than asked for fails the dump naming the
// account; nothing of it reaches the file.
TEST(AccountDump, UnsafeAnswersFailNamingTheAccount) {
  struct unsafe_case {
    const char *name;
    std::string create, grant;
  } cases[] = {
      {"second statement", "CREATE USER `u`@`h`; CREATE DATABASE inj", ""},
      {"client command", "CREATE USER `u`@`h` \\! touch /tmp/inj", ""},
      {"another account", "CREATE USER `inj`@`h`", ""},
      {"not a definition", "DROP DATABASE inj", ""},
      {"grant with a second statement", "CREATE USER `u`@`h`",
       "GRANT USAGE ON *.* TO `u`@`h`;\nDROP DATABASE inj"},
      {"not a grant", "CREATE USER `u`@`h`", "DROP DATABASE inj"},
  };
  for (const unsafe_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_server fs;
    login(fs);
    fake_script_result(fs, {"User", "Host", "is_role"}, {{"u", "h", "N"}});
    fake_script_result(fs, {"GRANTEE"}, {{"'u'@'h'"}});
    fake_script_result(fs, {"CREATE USER for u@h"}, {{c.create}});
    if (!c.grant.empty()) fake_script_result(fs, {"Grants for u@h"}, {{c.grant}});
    fs.start();
    std::string path = fixture_temp_path("accounts-unsafe");
    dump_context *s = accounts_session(fs, path);
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_STREQ(s->error, "unsafe definition from the server: `u`@`h`");
    fs.join();
    EXPECT_EQ(fixture_read_file(path).find("inj"), std::string::npos);
    fixture_session_free(s);
    unlink(path.c_str());
  }
}

void refused(fake_server &fs, uint16_t code, const std::string &text) {
  fs.expect();
  fs.send(fake_err(code, "42000", text));
}

// An account that the server refuses to show was dropped since the list was read when a
// fresh list lacks it: it is left out. Still listed, it fails the dump naming it.
TEST(AccountDump, RefusedAccountsAreLeftOutOnlyWhenDroppedMeanwhile) {
  for (bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "dropped" : "still there");
    fake_server fs;
    login(fs);
    fake_script_result(fs, {"User", "Host", "is_role"}, {});
    fake_script_result(fs, {"GRANTEE"}, {{"'a'@'h'"}, {"'b'@'h'"}});
    refused(fs, 1133, "Can't find any matching row in the user table");
    if (dropped) {
      fake_script_result(fs, {"GRANTEE"}, {{"'b'@'h'"}});
      fake_script_result(fs, {"CREATE USER for b@h"}, {{"CREATE USER `b`@`h`"}});
      fake_script_result(fs, {"Grants for b@h"}, {{"GRANT USAGE ON *.* TO `b`@`h`"}});
    } else {
      fake_script_result(fs, {"GRANTEE"}, {{"'a'@'h'"}, {"'b'@'h'"}});
    }
    fs.start();
    std::string path = fixture_temp_path("accounts-gone");
    dump_context *s = accounts_session(fs, path);
    if (dropped) {
      EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
      std::string text = fixture_read_file(path);
      EXPECT_NE(text.find("CREATE USER IF NOT EXISTS `b`@`h`;\nGRANT USAGE ON *.* TO `b`@`h`;\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("`a`"), std::string::npos);
      EXPECT_EQ(counter_load(&s->tables_done), 1);
    } else {
      EXPECT_EQ(fixture_run(s), DUMP_FAILED);
      EXPECT_STREQ(
          s->error,
          "cannot read the account `a`@`h`: Can't find any matching row in the user table");
    }
    fs.join();
    fixture_session_free(s);
    unlink(path.c_str());
  }
}

// The privilege view's 'user'@'host' with more than one "'@'" in it cannot be told apart.
TEST(AccountDump, AnAmbiguousAccountNameFailsNamingIt) {
  fake_server fs;
  login(fs);
  fake_script_result(fs, {"User", "Host", "is_role"}, {});
  fake_script_result(fs, {"GRANTEE"}, {{"'a'@'b'@'c'"}});
  fs.start();
  std::string path = fixture_temp_path("accounts-ambiguous");
  dump_context *s = accounts_session(fs, path);
  EXPECT_EQ(fixture_run(s), DUMP_FAILED);
  EXPECT_STREQ(s->error, "cannot read the account 'a'@'b'@'c': its name is ambiguous");
  fs.join();
  fixture_session_free(s);
  unlink(path.c_str());
}

std::string login_as(const std::string &user, const std::string &pw) {
  std::string out;
  real_server_client(
      "-u " + shell_arg(user) + " -p" + shell_arg(pw) + " -N -e 'SELECT CURRENT_USER()'", "", &out);
  return out;
}

// Accounts whose names end in a blank are read whole; the file restores onto the server that
// has them without changing a password set since.
TEST(AccountDump, BlankEndedNamesAndExistingAccountsKeptOnRestore) {
  REQUIRE_REAL_SERVER();
  const std::string user = "acct_dump_" + std::to_string(getpid());
  real_server_sql("DROP USER IF EXISTS '" + user + "'@'%', '" + user +
                  " '@'localhost';"
                  "CREATE USER '" +
                  user +
                  "'@'%' IDENTIFIED BY 'first-pw';"
                  "GRANT SELECT ON mysql.* TO '" +
                  user +
                  "'@'%';"
                  "CREATE USER '" +
                  user + " '@'localhost' IDENTIFIED BY 'blank-pw'");
  std::string path = fixture_temp_path("accounts-real");
  dump_context *s = fixture_session("", path);
  s->config.database[0] = 0;
  s->config.users = 1;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  EXPECT_GE(counter_load(&s->tables_done), 3);
  fixture_session_free(s);
  std::string text = fixture_read_file(path);
  EXPECT_NE(text.find("CREATE USER IF NOT EXISTS `" + user + "`@`%` IDENTIFIED BY PASSWORD '*"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("CREATE USER IF NOT EXISTS `" + user + " `@`localhost` IDENTIFIED BY "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("GRANT SELECT ON `mysql`.* TO `" + user + "`@`%`;\n"), std::string::npos);
  for (size_t at = text.find("\nGRANT "); at != std::string::npos;
       at = text.find("\nGRANT ", at + 1))
    EXPECT_EQ(text.substr(at, text.find('\n', at + 1) - at).find("IDENTIFIED"), std::string::npos);

  // Restored (the file's statements of these accounts only, so that no other test's account
  // comes back) after the password changed: the account keeps the new one.
  real_server_sql("ALTER USER '" + user + "'@'%' IDENTIFIED BY 'second-pw'");
  std::istringstream lines(text);
  std::string ours = path + ".ours", line;
  {
    std::ofstream f(ours);
    while (std::getline(lines, line))
      if (line.find("`" + user) != std::string::npos || line.rfind("SET ", 0) == 0)
        f << line << "\n";
  }
  std::string out;
  EXPECT_EQ(real_server_client("", ours, &out), 0) << out;
  EXPECT_NE(login_as(user, "second-pw").find(user + "@%"), std::string::npos);
  EXPECT_EQ(login_as(user, "first-pw").find(user + "@%"), std::string::npos);
  real_server_sql("DROP USER '" + user + "'@'%', '" + user + " '@'localhost'");
  unlink(path.c_str());
  unlink(ours.c_str());
}

}  // namespace
