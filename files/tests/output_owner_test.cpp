// Output paths in a shared sticky folder where another user plants links and files: the file
// side refuses to follow another user's link and to write into or replace another user's
// file, whatever fs.protected_symlinks says, and an atomic replacement keeps the old mode.
// The other user is a uid without an account, taken by forked children; the tests need root
// for that and are skipped without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "files/output_file.h"
#include "files/path_walk.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"

namespace {

constexpr uid_t kOther = 54321;   // the attacker
constexpr uid_t kCaller = 54322;  // a caller who is not root

// Runs fn in a child as uid (and gid); returns its exit status.
int as_user(uid_t uid, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(90);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::string read_all(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "<none>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

void write_file(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(fd, mode);
  close(fd);
}

// Opens, writes "dump" and commits; the refusal on failure (-1 for another failure).
int32_t write_dump(const std::string &path, int atomic) {
  output_file f;
  if (output_open(&f, path.c_str(), atomic, nullptr) != OUTPUT_OK)
    return f.refusal ? f.refusal : -f.err;
  uint64_t done;
  if (output_write(&f, "dump", 4, &done) != OUTPUT_OK || output_commit(&f) != OUTPUT_OK) {
    output_discard(&f);
    return -1000 - f.err;
  }
  return PATH_REFUSAL_NONE;
}

class OutputOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    char tmpl[] = "/tmp/mdump-sticky-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    // A file of the caller's outside the shared folder: what a planted link points at.
    char safe[] = "/tmp/mdump-safe-XXXXXX";
    ASSERT_NE(mkdtemp(safe), nullptr);
    safe_ = safe;
    chmod(safe_.c_str(), 0755);
    victim_ = safe_ + "/precious";
    write_file(victim_, "precious", 0644);
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_ + " " + safe_).c_str());
  }
  std::string dir_, safe_, victim_;
};

// Another user's link, as the last name or as a folder on the way, is not followed by any way
// of writing; the caller's own link is.
TEST_F(OutputOwner, AnotherUsersLinkInTheSharedFolderIsNotFollowed) {
  ASSERT_EQ(as_user(kOther,
                    [&] {
                      return symlink(victim_.c_str(), (dir_ + "/dump.sql").c_str()) == 0 &&
                                     symlink(safe_.c_str(), (dir_ + "/into").c_str()) == 0
                                 ? 0
                                 : 1;
                    }),
            0);
  for (int atomic : {0, 1}) {
    SCOPED_TRACE(atomic);
    EXPECT_EQ(write_dump(dir_ + "/dump.sql", atomic), PATH_REFUSAL_LINK);
    EXPECT_EQ(write_dump(dir_ + "/into/precious", atomic), PATH_REFUSAL_LINK);
    EXPECT_EQ(write_dump(dir_ + "/into/new.sql", atomic), PATH_REFUSAL_LINK);
    EXPECT_EQ(read_all(victim_), "precious");
    EXPECT_EQ(read_all(safe_ + "/new.sql"), "<none>");
    // A caller who is not root is refused the same.
    EXPECT_EQ(as_user(kCaller, [&] { return write_dump(dir_ + "/dump.sql", atomic); }),
              PATH_REFUSAL_LINK);
  }
  // The caller's own link in the shared folder, and a link outside it, are followed.
  std::string mine = dir_ + "/mine.sql", target = safe_ + "/mine-target.sql";
  ASSERT_EQ(symlink(target.c_str(), mine.c_str()), 0);
  std::string outside = safe_ + "/link.sql";
  ASSERT_EQ(symlink("mine-target.sql", outside.c_str()), 0);
  for (int atomic : {0, 1}) {
    EXPECT_EQ(write_dump(mine, atomic), PATH_REFUSAL_NONE);
    EXPECT_EQ(read_all(target), "dump");
    EXPECT_EQ(write_dump(outside, atomic), PATH_REFUSAL_NONE);
    struct stat st;
    EXPECT_EQ(lstat(mine.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the atomic rename replaced the link, not its target";
  }
}

// A file another user created where the dump goes is neither written into nor replaced, by
// root either; the caller's own file is, keeping its mode.
TEST_F(OutputOwner, AnotherUsersFileIsNeitherWrittenNorReplaced) {
  std::string planted = dir_ + "/planted.sql";
  ASSERT_EQ(as_user(kOther,
                    [&] {
                      int fd = open(planted.c_str(), O_WRONLY | O_CREAT, 0666);
                      if (fd < 0) return 1;
                      fchmod(fd, 0666);
                      return write(fd, "theirs", 6) == 6 && close(fd) == 0 ? 0 : 1;
                    }),
            0);
  for (int atomic : {0, 1}) {
    SCOPED_TRACE(atomic);
    EXPECT_EQ(write_dump(planted, atomic), PATH_REFUSAL_OWNER);
    EXPECT_EQ(as_user(kCaller, [&] { return write_dump(planted, atomic); }), PATH_REFUSAL_OWNER);
    struct stat st;
    ASSERT_EQ(stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(read_all(planted), "theirs");
  }
  // The caller's own file: replaced atomically, its mode kept, no temporary file left.
  std::string own = safe_ + "/own.sql";
  write_file(own, "old", 0640);
  EXPECT_EQ(write_dump(own, 1), PATH_REFUSAL_NONE);
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_all(own), "dump");
  EXPECT_EQ(system(("test $(ls -A " + safe_ + " | wc -l) -eq 2").c_str()), 0)
      << "a temporary file was left";
}

// A name at the file-name limit is dumped atomically: its temporary name is cut to fit.
TEST_F(OutputOwner, TheTemporaryNameFitsWhateverTheTargetsLength) {
  for (size_t len : {200, 248, 250, 255}) {
    std::string name(len - 4, 'n');
    std::string path = safe_ + "/" + name + ".sql";
    EXPECT_EQ(write_dump(path, 1), PATH_REFUSAL_NONE) << len;
    EXPECT_EQ(read_all(path), "dump") << len;
    std::remove(path.c_str());
  }
  std::string long_multibyte = safe_ + "/";
  for (int i = 0; i < 84; i++) long_multibyte += "\xC3\xA9";  // 168 bytes of é
  long_multibyte += std::string(80, 'x') + ".sql";            // 252 bytes in all
  EXPECT_EQ(write_dump(long_multibyte, 1), PATH_REFUSAL_NONE);
  EXPECT_EQ(read_all(long_multibyte), "dump");
}

// The dump says what was refused.
TEST_F(OutputOwner, TheDumpNamesTheRefusal) {
  std::string planted = dir_ + "/planted.sql", link = dir_ + "/link.sql";
  ASSERT_EQ(
      as_user(kOther,
              [&] {
                int fd = open(planted.c_str(), O_WRONLY | O_CREAT, 0644);
                return fd >= 0 && close(fd) == 0 && symlink(victim_.c_str(), link.c_str()) == 0 ? 0
                                                                                                : 1;
              }),
      0);
  struct {
    std::string path;
    const char *error;
  } cases[] = {{planted, "out_path is owned by another user"},
               {link, "out_path follows another user's link in a shared folder"}};
  for (const auto &c : cases) {
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    fs.send(fake_ok());
    fake_dump_snapshot(fs);
    fs.start();
    dump_context *s = fixture_session("fakedb", c.path);
    strcpy(s->config.host, "127.0.0.1");
    s->config.port = fs.port();
    s->config.include_schema = 0;
    fixture_add_table(s, "t");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_STREQ(s->error, c.error);
    fs.join();
    fixture_session_free(s);
  }
  EXPECT_EQ(read_all(victim_), "precious");
}

}  // namespace
