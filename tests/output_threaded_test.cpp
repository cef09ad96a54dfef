// The dump file from the outside: compressed dumps that restore, the mode of the file, named
// pipes without a reader, with a stalled reader and with a reader that goes away, two
// spellings of one path, the ending of an incomplete file, and atomic replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"
#include "tests/support/session_wait.h"

namespace {

// A dump document for the real server; extra is more members, each starting with a comma.
std::string config(const real_server *srv, const std::string &db, const std::string &out,
                   const std::string &extra = "", const std::string &tables = "") {
  return "{\"host\":" + json_quoted(srv->host) + ",\"port\":" + std::to_string(srv->port) +
         ",\"user\":" + json_quoted(srv->user) + ",\"password\":" + json_quoted(srv->password) +
         ",\"database\":" + json_quoted(db) + ",\"out_path\":" + json_quoted(out) +
         (tables.empty() ? "" : ",\"tables\":[" + json_quoted(tables) + "]") + extra + "}";
}

// A number member of a flat JSON reply, -1 when absent.
long long member(const std::string &reply, const std::string &key) {
  size_t at = reply.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoll(reply.c_str() + at + key.size() + 3);
}

// Polls the progress reply until pred holds for it (or the session ended).
template <typename Pred>
void wait_progress(int32_t id, Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pred(std::string(mdump_progress(id))) && !session_is_final(mdump_status(id)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Starts a dump and returns its id, failing the test if it does not start.
int32_t start(const std::string &doc) {
  int32_t id = mdump_start(doc.c_str());
  EXPECT_GE(id, 0) << mdump_last_error();
  return id;
}

// A cancel raised while rows stream ends the dump as cancelled when the worker sees it between
// two rows, or as failed with "cancelled" when it finds the worker inside a receive.
bool ended_by_cancel(int32_t id, int32_t state) {
  return state == MDUMP_CANCELLED ||
         (state == MDUMP_FAILED &&
          std::string(mdump_result(id)) == "{\"ok\":false,\"error\":\"cancelled\"}");
}

// Runs a dump to its end; the final result reply.
std::string dump(const std::string &doc, int32_t expect_state = MDUMP_DONE) {
  int32_t id = start(doc);
  if (id < 0) return "";
  EXPECT_EQ(wait_final(id), expect_state) << mdump_result(id);
  std::string result = mdump_result(id);
  mdump_free(id);
  return result;
}

off_t size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in a folder, "." and ".." left out.
std::vector<std::string> folder_entries(const std::string &dir) {
  std::vector<std::string> names;
  std::string cmd = "ls -A " + dir;
  FILE *p = popen(cmd.c_str(), "r");
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string name = line;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  if (p) pclose(p);
  return names;
}

std::string make_folder(const std::string &name) {
  std::string tmpl = "/tmp/mdump-" + name + "-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

void write_text(const std::string &path, const std::string &text, mode_t mode) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

const char kRows[] =
    "CREATE TABLE t (id INT PRIMARY KEY, txt VARCHAR(200), b BLOB, d DATETIME(3));\n"
    "INSERT INTO t SELECT seq, CONCAT('row ', seq, ' \\'q\\' \\\\ ', REPEAT('x', seq % 150)), "
    "UNHEX(REPEAT(HEX(seq), 1 + seq % 7)), '2024-02-29 12:34:56.789' + INTERVAL seq SECOND "
    "FROM seq_1_to_20000;\n"
    "CREATE TABLE e (k INT);\n";

// Each format restores to the same data: the file is a standard stream of its format, the
// result counts the SQL text in "bytes" and the file's own size in "file_bytes".
TEST(Output, CompressedDumpsRestoreToTheSameData) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("out_formats"), copy = fixture_db("out_formats_copy");
  fixture_create_db(db, kRows);
  const struct {
    const char *what;
    std::string extra;
    const char *decompress;  // command that writes the SQL text to standard output
  } cases[] = {
      {"none", "", "cat"},
      {"zstd default", ",\"compress\":\"zstd\"", "zstd -dc"},
      {"zstd 19 on one thread",
       ",\"compress\":\"zstd\",\"compress_level\":19,"
       "\"compress_threads\":0",
       "zstd -dc"},
      {"gzip default", ",\"compress\":\"gzip\"", "gunzip -c"},
      {"gzip 1, atomic", ",\"compress\":\"gzip\",\"compress_level\":1,\"atomic\":true",
       "gunzip -c"},
  };
  std::string path = fixture_temp_path("formats"), sql = fixture_temp_path("formats-text");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string result = dump(config(srv, db, path, c.extra));
    std::string cmd = std::string(c.decompress) + " < " + path + " > " + sql;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(member(result, "file_bytes"), size_of(path)) << result;
    EXPECT_EQ(member(result, "bytes"), size_of(sql)) << result;
    if (c.extra.empty())
      EXPECT_EQ(member(result, "file_bytes"), member(result, "bytes"));
    else
      EXPECT_LT(member(result, "file_bytes") * 3, member(result, "bytes"));
    std::string out;
    ASSERT_EQ(fixture_restore(sql, copy, "", &out), 0) << out;
    EXPECT_EQ(fixture_compare(db, copy), "");
    // The loader reads the compressed file itself, known by its first bytes.
    const std::string loaded = copy + "_z";
    ASSERT_EQ(fixture_load(path, loaded, 2, &out), MDUMP_DONE) << out;
    EXPECT_EQ(member(out, "bytes"), size_of(path)) << out;
    EXPECT_EQ(fixture_compare(db, loaded), "");
    fixture_drop_db(loaded);
  }
  std::remove(path.c_str());
  std::remove(sql.c_str());
  fixture_drop_db(db);
  fixture_drop_db(copy);
}

// A new file is readable by its owner only, whatever the umask allows; an existing file keeps
// its mode, also when an atomic dump replaces it.
TEST(Output, NewFilesAreTheOwnersAndExistingFilesKeepTheirMode) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("out_mode");
  fixture_create_db(db, "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n");
  std::string dir = make_folder("mode");
  mode_t old_mask = umask(022);
  for (const char *atomic : {"", ",\"atomic\":true"}) {
    SCOPED_TRACE(atomic);
    std::string fresh = dir + "/fresh.sql", kept = dir + "/kept.sql";
    dump(config(srv, db, fresh, atomic));
    EXPECT_EQ(mode_of(fresh), 0600u);
    write_text(kept, "earlier", 0664);
    dump(config(srv, db, kept, atomic));
    EXPECT_EQ(mode_of(kept), 0664u);
    EXPECT_NE(fixture_read_file(kept), "earlier");
    std::remove(fresh.c_str());
    std::remove(kept.c_str());
  }
  umask(old_mask);
  rmdir(dir.c_str());
  fixture_drop_db(db);
}

// The open flags of this process's descriptor on path other than skip (from /proc/self/fdinfo),
// -1 when there is none.
long writer_flags(const std::string &path, int skip) {
  for (int fd = 0; fd < 1024; fd++) {
    if (fd == skip) continue;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::string info = fixture_read_file("/proc/self/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    return at == std::string::npos ? -1 : strtol(info.c_str() + at + 6, nullptr, 8);
  }
  return -1;
}

// A pipe's three ways of not reading. Without a reader, the dump waits to open it; with a
// reader that stops reading, it waits to write; both end on a cancel and mdump_free returns.
// A reader that goes away fails the dump with "output closed", and the process lives on
// (SIGPIPE's default action would end this test).
TEST(Output, NamedPipesThatDoNotRead) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("out_pipe");
  fixture_create_db(db, kRows);
  std::string dir = make_folder("pipe");
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  {  // no reader: the table list is known, the open waits
    int32_t id = start(config(srv, db, fifo, "", "t"));
    wait_progress(id, [](const std::string &p) { return member(p, "tables_total") == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mdump_status(id), MDUMP_STARTING);
    mdump_cancel(id);
    EXPECT_EQ(wait_final(id), MDUMP_CANCELLED) << mdump_result(id);
    mdump_free(id);
  }
  {  // a reader that never reads: the rows stop once the pipe is full
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int32_t id = start(config(srv, db, fifo));
    wait_progress(id, [](const std::string &p) { return member(p, "rows_written") > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mdump_status(id), MDUMP_RUNNING);
    long flags = writer_flags(fifo, reader);  // the worker's descriptor on the pipe
    EXPECT_NE(flags, -1);
    EXPECT_EQ(flags & O_CLOEXEC, O_CLOEXEC);  // not inherited by the host's children
    mdump_cancel(id);
    EXPECT_EQ(wait_final(id), MDUMP_CANCELLED) << mdump_result(id);
    mdump_free(id);
    char head[32] = {};
    EXPECT_GT(read(reader, head, sizeof head - 1), 0);
    EXPECT_EQ(std::string(head).rfind("-- halvorne-mysqldump", 0), 0u) << head;
    close(reader);
  }
  {  // a reader that takes a little and goes away
    std::thread reader([&] {
      int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      char b[1000];
      EXPECT_EQ(read(fd, b, sizeof b), static_cast<ssize_t>(sizeof b));
      close(fd);
    });
    std::string result = dump(config(srv, db, fifo), MDUMP_FAILED);
    reader.join();
    EXPECT_EQ(result, "{\"ok\":false,\"error\":\"output closed\"}");
  }
  std::remove(fifo.c_str());
  rmdir(dir.c_str());
  fixture_drop_db(db);
}

// Other spellings and other names of the path of a running dump are refused, both before the
// dump has created its file (resolved folder and name) and once it is open (device and inode).
TEST(Output, OnePathInAnotherSpellingIsInUse) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("out_spell");
  fixture_create_db(db, "CREATE TABLE t (a INT);\n");
  std::string dir = make_folder("spell");
  std::string base = dir.substr(dir.rfind('/') + 1);
  std::string path = dir + "/x.sql";
  std::string cwd(4096, 0);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  const std::vector<std::string> spellings = {
      path,
      dir + "//x.sql",
      dir + "/./x.sql",
      "/tmp/../tmp/" + base + "/x.sql",
      base + "/x.sql",  // relative to /tmp
  };
  auto expect_in_use = [&](const std::vector<std::string> &paths) {
    for (const std::string &p : paths) {
      EXPECT_EQ(mdump_start(("{\"user\":\"u\",\"database\":\"d\",\"out_path\":" + json_quoted(p) +
                             ",\"port\":1}")
                                .c_str()),
                -1)
          << p;
      EXPECT_STREQ(mdump_last_error(), "out_path in use") << p;
    }
  };
  {  // a login that never ends: the file does not exist yet
    fake_server fs;
    fs.stall(-1);
    fs.start();
    std::string doc = "{\"user\":\"u\",\"database\":\"d\",\"port\":" + std::to_string(fs.port()) +
                      ",\"out_path\":" + json_quoted(path) + "}";
    int32_t id = start(doc);
    expect_in_use(spellings);
    mdump_cancel(id);
    wait_final(id);
    mdump_free(id);
  }
  {  // a pipe without a reader, opened under another name: the names are links to it
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string hard = dir + "/hard.sql", soft = dir + "/soft.sql";
    ASSERT_EQ(link(path.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(path.c_str(), soft.c_str()), 0);
    int32_t id = start(config(srv, db, hard, "", "t"));
    wait_progress(id, [](const std::string &p) { return member(p, "tables_total") == 1; });
    std::vector<std::string> all = spellings;
    all.push_back(soft);
    expect_in_use(all);
    mdump_cancel(id);
    wait_final(id);
    mdump_free(id);
    std::remove(hard.c_str());
    std::remove(soft.c_str());
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  std::remove(path.c_str());
  rmdir(dir.c_str());
  fixture_drop_db(db);
}

// Rows of the file's INSERT statements that end with ";", up to the ending of an incomplete
// file: what a restore that stops at the first error has written.
long long closed_rows(const std::string &file) {
  size_t end = file.rfind(";\n", file.find("\n-- The dump stopped"));
  long long rows = 0;
  for (size_t at = file.find("\n("); at != std::string::npos && at < end;
       at = file.find("\n(", at + 1))
    rows++;
  return rows;
}

// An incomplete file fails its restore with "incomplete dump:" and the reason, also when it
// stopped inside an INSERT statement, whose rows then do not take effect.
TEST(Output, AnIncompleteFileFailsItsRestoreWithTheReason) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("out_incomplete"), copy = fixture_db("out_incomplete_copy");
  fixture_create_db(db,
                    "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(40));\n"
                    "INSERT INTO big SELECT seq, CONCAT('value ', seq) FROM seq_1_to_300000;\n");
  std::string path = fixture_temp_path("incomplete");
  for (const char *compress : {"", ",\"compress\":\"zstd\""}) {
    SCOPED_TRACE(compress);
    int32_t id = start(config(srv, db, path, compress));
    wait_progress(id, [](const std::string &p) { return member(p, "rows_written") >= 5050; });
    mdump_cancel(id);
    int32_t st = wait_final(id);
    ASSERT_TRUE(ended_by_cancel(id, st)) << mdump_result(id);
    mdump_free(id);
    std::string sql = path + ".text";
    std::string cmd = std::string(*compress ? "zstd -dc" : "cat") + " < " + path + " > " + sql;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string out;
    EXPECT_NE(fixture_restore(sql, copy, "", &out), 0);
    EXPECT_NE(out.find("incomplete dump: cancelled"), std::string::npos) << out;
    std::string restored = real_server_sql("SELECT COUNT(*) FROM big", copy);
    EXPECT_EQ(atoll(restored.c_str()), closed_rows(fixture_read_file(sql)));
    std::remove(sql.c_str());
  }
  {  // a failure: a listed table that does not exist
    std::string doc = config(srv, db, path, "", "nosuch");
    std::string result = dump(doc, MDUMP_FAILED);
    std::string out;
    EXPECT_NE(fixture_restore(path, copy, "", &out), 0);
    EXPECT_NE(out.find("incomplete dump: Table '" + db + ".nosuch' doesn't exist"),
              std::string::npos)
        << out;
  }
  std::remove(path.c_str());
  fixture_drop_db(db);
  fixture_drop_db(copy);
}

// An atomic dump that fails or is cancelled in the middle of a table leaves the earlier file
// byte for byte and no temporary file; one that completes replaces it.
TEST(Output, AtomicDumpsLeaveTheEarlierFileUntilTheyComplete) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("out_atomic");
  fixture_create_db(db,
                    "CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(255));\n"
                    "INSERT INTO big SELECT seq, REPEAT('y', 200) FROM seq_1_to_300000;\n");
  std::string earlier(100000, 0);
  for (size_t i = 0; i < earlier.size(); i++) earlier[i] = static_cast<char>(i * 31 % 251);

  std::string dir = make_folder("atomic");
  std::string path = dir + "/dump.sql";
  {  // cancelled inside the rows
    write_text(path, earlier, 0644);
    int32_t id = start(config(srv, db, path, ",\"atomic\":true"));
    wait_progress(id, [](const std::string &p) { return member(p, "rows_written") >= 5000; });
    mdump_cancel(id);
    EXPECT_TRUE(ended_by_cancel(id, wait_final(id))) << mdump_result(id);
    mdump_free(id);
    EXPECT_TRUE(fixture_read_file(path) == earlier);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"dump.sql"});
  }
  {  // complete: replaced
    std::string result = dump(config(srv, db, path, ",\"atomic\":true"));
    EXPECT_EQ(member(result, "file_bytes"), size_of(path));
    EXPECT_GT(size_of(path), 60000000);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"dump.sql"});
  }
  std::remove(path.c_str());
  rmdir(dir.c_str());

  // A file system that fills up in the middle of the table.
  std::string mnt = make_folder("atomic-full");
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
    rmdir(mnt.c_str());
    fixture_drop_db(db);
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
  }
  path = mnt + "/dump.sql";
  write_text(path, earlier, 0644);
  std::string result = dump(config(srv, db, path, ",\"atomic\":true"), MDUMP_FAILED);
  EXPECT_EQ(result,
            "{\"ok\":false,\"error\":\"write failed (disk full?): No space left on device\"}");
  EXPECT_TRUE(fixture_read_file(path) == earlier);
  EXPECT_EQ(folder_entries(mnt), std::vector<std::string>{"dump.sql"});
  EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0);
  rmdir(mnt.c_str());
  fixture_drop_db(db);
}

}  // namespace
