// After each synchronous call no copy of the password (nor of the hashes that stand for it)
// is left in the memory the library had for the call: the whole stack of the thread that made
// the call, and every writable segment of the shared library (its reply buffers, its copy of
// the configuration, the session slots). The library is the shared one, loaded as a host
// loads it; the document is the host's own, on the heap. A parallel dump of eight connections,
// in this process and by the tool's -j 8, leaves no copy anywhere in the process's memory,
// freed memory included.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/fake_server.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"

namespace {

using call_fn = const char *(*)(const char *);

constexpr size_t kStackSize = 1 << 20;

struct library {
  void *handle = nullptr;
  call_fn calls[3] = {};
  const char *names[3] = {"mdump_test_connection", "mdump_list_databases", "mdump_list_tables"};
  library() {
    const char *path = getenv("MDUMP_LIBRARY");
    handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    for (int i = 0; handle && i < 3; i++)
      calls[i] = reinterpret_cast<call_fn>(dlsym(handle, names[i]));
  }
};

const library &lib() {
  static library l;
  return l;
}

// The writable segments of the loaded library.
std::vector<std::pair<const uint8_t *, size_t>> library_data() {
  std::vector<std::pair<const uint8_t *, size_t>> out;
  link_map *map = nullptr;
  if (dlinfo(lib().handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return out;
  struct search {
    ElfW(Addr) base;
    std::vector<std::pair<const uint8_t *, size_t>> *out;
  } s = {map->l_addr, &out};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *arg) {
        auto *s = static_cast<search *>(arg);
        if (info->dlpi_addr != s->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
            s->out->push_back(
                {reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz});
        }
        return 1;
      },
      &s);
  return out;
}

// A plain search that AddressSanitizer does not check: the library's segments hold the
// redzones it puts between globals, which are readable memory all the same.
__attribute__((no_sanitize_address)) bool holds(const uint8_t *p, size_t n,
                                                const std::string &needle) {
  const uint8_t *w = reinterpret_cast<const uint8_t *>(needle.data());
  size_t m = needle.size();
  for (size_t i = 0; i + m <= n; i++) {
    size_t k = 0;
    while (k < m && p[i + k] == w[k]) k++;
    if (k == m) return true;
  }
  return false;
}

struct call_job {
  call_fn call;
  const char *doc;
  std::string reply;
};

// Runs one call on a thread whose stack is memory of our own, zeroed beforehand, and checks
// that stack and the library's segments for every needle afterwards.
void call_and_scan(call_fn call, const std::string &doc, const std::vector<std::string> &needles,
                   const std::string &what, std::string *reply) {
  SCOPED_TRACE(what);
  std::vector<uint8_t> stack(kStackSize, 0);
  std::string heap_doc = doc;  // the host's own document
  call_job job = {call, heap_doc.c_str(), ""};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(0, pthread_attr_setstack(&attr, stack.data(), stack.size()));
  pthread_t t;
  ASSERT_EQ(0, pthread_create(
                   &t, &attr,
                   [](void *arg) -> void * {
                     auto *j = static_cast<call_job *>(arg);
                     j->reply = j->call(j->doc);
                     return nullptr;
                   },
                   &job));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  *reply = job.reply;
  for (const std::string &needle : needles) {
    EXPECT_FALSE(holds(stack.data(), stack.size(), needle))
        << "left on the calling thread's stack: " << json_body(needle);
    for (auto [p, n] : library_data())
      EXPECT_FALSE(holds(p, n, needle)) << "left in the library's data: " << json_body(needle);
  }
}

// The password and what stands for it in the two proofs.
std::vector<std::string> secrets_of(const std::string &pw) {
  return {pw, test_sha1(pw), test_sha256(pw)};
}

TEST(PasswordScan, NothingOfThePasswordOutlivesASynchronousCall) {
  ASSERT_NE(nullptr, lib().handle) << dlerror();
  ASSERT_FALSE(library_data().empty());
  REQUIRE_REAL_SERVER();
  const std::string pw = "scan-Pw-5b7f0c9e2d41a863";
  real_server_sql(
      "DROP USER IF EXISTS 'mdump_scan'@'%'; CREATE USER 'mdump_scan'@'%' "
      "IDENTIFIED BY '" +
      pw + "'; GRANT ALL ON *.* TO 'mdump_scan'@'%';");
  std::string doc = "{\"host\":\"" + srv->host + "\",\"port\":" + std::to_string(srv->port) +
                    ",\"user\":\"mdump_scan\",\"password\":\"" + pw + "\",\"database\":\"mysql\"}";
  for (int i = 0; i < 3; i++) {
    std::string reply;
    call_and_scan(lib().calls[i], doc, secrets_of(pw), lib().names[i], &reply);
    EXPECT_EQ(0u, reply.rfind("{\"ok\":true", 0)) << reply;
  }
  // A failed login too, and a document the reader refuses after reading the password.
  std::string reply;
  call_and_scan(lib().calls[0], doc.substr(0, doc.size() - 1) + ",\"port\":1}", secrets_of(pw),
                "refused connection", &reply);
  EXPECT_EQ(0u, reply.rfind("{\"ok\":false", 0)) << reply;
  call_and_scan(lib().calls[0], "{\"password\":\"" + pw + "\"}", secrets_of(pw), "no user", &reply);
  EXPECT_EQ(0u, reply.rfind("{\"ok\":false", 0)) << reply;
  real_server_sql("DROP USER IF EXISTS 'mdump_scan'@'%';");
}

// caching_sha2_password's full authentication: the password is masked and encrypted for the
// server, with the key it sends or one from the document.
TEST(PasswordScan, FullAuthenticationLeavesNoCopy) {
  ASSERT_NE(nullptr, lib().handle) << dlerror();
  const std::string pw = "scan-Rsa-9c21e7f04ab3d56e";
  const fake_rsa_key &key = fake_rsa_key_get(2048);
  for (bool given_key : {false, true}) {
    fake_server fs;
    fake_script_full_auth(fs);
    if (!given_key) {
      fs.expect();  // the key request
      fs.send("\x01" + key.public_pem);
    }
    fs.expect();  // the encrypted password
    fs.send(fake_ok());
    fs.start();
    std::string doc =
        "{\"user\":\"u\",\"password\":\"" + pw + "\",\"port\":" + std::to_string(fs.port());
    if (given_key) doc += ",\"server_public_key\":\"" + json_body(key.public_pem) + "\"";
    std::string reply;
    call_and_scan(lib().calls[0], doc + "}", secrets_of(pw), given_key ? "given key" : "sent key",
                  &reply);
    fs.join();
    EXPECT_EQ(0u, reply.rfind("{\"ok\":true", 0)) << reply;
  }
}

// A password the test never holds in plain: its bytes masked, unmasked only into buffers that
// are wiped after use.
struct masked_secret {
  static constexpr uint8_t kMask = 0x5A;
  std::vector<uint8_t> bytes;
  explicit masked_secret(const char *plain) {
    for (const char *p = plain; *p; p++) bytes.push_back(static_cast<uint8_t>(*p) ^ kMask);
  }
  // Writes the plain bytes at out (room for bytes.size()).
  void reveal(char *out) const {
    for (size_t i = 0; i < bytes.size(); i++) out[i] = static_cast<char>(bytes[i] ^ kMask);
  }
  // The offset of the first plain copy in p[0..n), or -1.
  long find(const uint8_t *p, size_t n) const {
    size_t m = bytes.size();
    for (size_t i = 0; i + m <= n; i++) {
      size_t k = 0;
      while (k < m && (p[i + k] ^ kMask) == bytes[k]) k++;
      if (k == m) return static_cast<long>(i);
    }
    return -1;
  }
};

// Every writable mapping of the process, read through /proc/PID/mem, searched for the secret;
// a copy right after `entry` (an environment entry such as "MDUMP_PASSWORD=") is not counted.
// The places found, as "address mapping after \"the bytes before it\"".
std::vector<std::string> copies_in(pid_t pid, const masked_secret &secret,
                                   const std::string &entry = "") {
  std::vector<std::string> found;
  std::string base = "/proc/" + (pid ? std::to_string(pid) : std::string("self"));
  std::ifstream maps(base + "/maps");
  int mem = open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {"cannot open " + base + "/mem"};
  std::vector<uint8_t> buf;
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t lo = 0, hi = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    // A sanitizer's shadow memory spans terabytes and holds no bytes of ours.
    if (hi - lo > (uint64_t{1} << 32)) continue;
    // Read in pieces that overlap by the secret's length less one, so none is cut in two.
    const size_t m = secret.bytes.size(), piece = 1 << 20;
    buf.resize(piece + m);
    for (uint64_t from = lo; from < hi; from += piece) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(piece + m - 1, hi - from));
      ssize_t got = pread(mem, buf.data(), want, static_cast<off_t>(from));
      if (got <= 0) break;
      for (size_t at = 0; at < static_cast<size_t>(got);) {
        long off = secret.find(buf.data() + at, static_cast<size_t>(got) - at);
        if (off < 0) break;
        uint64_t addr = from + at + static_cast<uint64_t>(off);
        at += static_cast<size_t>(off) + 1;
        size_t start = at - 1;
        if (addr >= from + piece ||
            (!entry.empty() && start >= entry.size() &&
             memcmp(buf.data() + start - entry.size(), entry.data(), entry.size()) == 0))
          continue;
        // Where, and the printable bytes before it: what the copy was part of.
        char where[64];
        snprintf(where, sizeof where, "%#lx %s after \"", addr,
                 line.substr(line.find_last_of(' ') + 1).c_str());
        std::string before;
        for (size_t k = at - 1 >= 40 ? at - 41 : 0; k + 1 < at; k++)
          before += buf[k] >= 32 && buf[k] < 127 ? static_cast<char>(buf[k]) : '.';
        found.push_back(where + before + "\"");
      }
    }
  }
  explicit_bzero(buf.data(), buf.size());
  close(mem);
  return found;
}

// An account with the secret as its password (given to the server as its hash) and a database
// of ten tables, enough pieces of work for eight connections. Each test has an account of its
// own: ctest runs them at once, and one's DROP USER must not end the other's logins.
void make_account_and_tables(const masked_secret &secret, const std::string &user,
                             const std::string &db) {
  std::string plain(secret.bytes.size(), '\0');
  secret.reveal(plain.data());
  std::string hash = test_sha1(test_sha1(plain));
  explicit_bzero(plain.data(), plain.size());
  std::string hex = "*";
  for (unsigned char c : hash) {
    hex += "0123456789ABCDEF"[c >> 4];
    hex += "0123456789ABCDEF"[c & 15];
  }
  real_server_sql("DROP USER IF EXISTS '" + user + "'@'%'; CREATE USER '" + user + "'@'%' " +
                  "IDENTIFIED BY PASSWORD '" + hex + "'; GRANT ALL ON *.* TO '" + user + "'@'%';");
  std::string sql =
      "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db + ";\n";
  for (int i = 0; i < 10; i++)
    sql += "CREATE TABLE t" + std::to_string(i) + " (a INT PRIMARY KEY); INSERT INTO t" +
           std::to_string(i) + " SELECT seq FROM seq_1_to_100;\n";
  real_server_sql(sql);
}

TEST(PasswordScan, NoCopyOutlivesTheLoginsOfAParallelDump) {
  ASSERT_NE(nullptr, lib().handle) << dlerror();
  REQUIRE_REAL_SERVER();
  auto start = reinterpret_cast<int32_t (*)(const char *)>(dlsym(lib().handle, "mdump_start"));
  auto status = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(lib().handle, "mdump_status"));
  auto release = reinterpret_cast<void (*)(int32_t)>(dlsym(lib().handle, "mdump_free"));
  ASSERT_TRUE(start && status && release);
  // Large blocks from the heap, as glibc gives them once its threshold has risen in a
  // long-running host: a block freed unwiped then keeps its bytes where the scan sees them.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  const masked_secret secret("scan8-Pw-e3a1c95d7b20f468");
  const std::string db = "mdump_scan8_" + std::to_string(getpid());
  make_account_and_tables(secret, "mdump_scan8", db);
  std::string out = "/tmp/mdump-scan8-" + std::to_string(getpid()) + ".sql";
  std::string head = "{\"host\":\"" + srv->host + "\",\"port\":" + std::to_string(srv->port) +
                     ",\"user\":\"mdump_scan8\",\"database\":\"" + db +
                     "\",\"threads\":8,\"out_path\":\"" + out + "\",\"password\":\"";
  std::vector<char> doc(head.size() + secret.bytes.size() + 3, '\0');
  memcpy(doc.data(), head.data(), head.size());
  secret.reveal(doc.data() + head.size());
  memcpy(doc.data() + head.size() + secret.bytes.size(), "\"}", 2);
  int32_t id = start(doc.data());
  explicit_bzero(doc.data(), doc.size());  // the host's own copy
  ASSERT_GE(id, 0);
  int32_t st;
  while ((st = status(id)) < MDUMP_DONE) usleep(10000);
  EXPECT_EQ(st, MDUMP_DONE);
  EXPECT_EQ(copies_in(0, secret), std::vector<std::string>{}) << "after the dump";
  release(id);
  EXPECT_EQ(copies_in(0, secret), std::vector<std::string>{}) << "after mdump_free";
  std::remove(out.c_str());
  real_server_sql("DROP DATABASE IF EXISTS " + db + "; DROP USER IF EXISTS 'mdump_scan8'@'%';");
}

// The tool with -j 8, stopped by ptrace as it exits (its memory still whole): no copy but the
// environment entry the caller gave it.
TEST(PasswordScan, NoCopyLeftInTheToolAfterAParallelDump) {
  REQUIRE_REAL_SERVER();
  // The tool is built beside the library, in tools/.
  const char *library = getenv("MDUMP_LIBRARY");
  ASSERT_NE(library, nullptr);
  std::string cli = library;
  cli = cli.substr(0, cli.rfind('/') + 1) + "tools/halvorne-mysqldump-cli";
  ASSERT_EQ(access(cli.c_str(), X_OK), 0) << cli;
  const masked_secret secret("scan8-Tool-7d04b2e9a5c13f86");
  const std::string db = "mdump_scan8t_" + std::to_string(getpid());
  make_account_and_tables(secret, "mdump_scan8t", db);
  std::string out = "/tmp/mdump-scan8t-" + std::to_string(getpid()) + ".sql";
  std::string port = std::to_string(srv->port);
  pid_t pid = fork();
  if (pid == 0) {
    char env_pw[64] = "MDUMP_PASSWORD=";
    secret.reveal(env_pw + strlen(env_pw));
    putenv(env_pw);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // LeakSanitizer does not run under ptrace
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execl(cli.c_str(), cli.c_str(), "-q", "-h", srv->host.c_str(), "-P", port.c_str(), "-u",
          "mdump_scan8t", "-j", "8", "-r", out.c_str(), db.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::vector<std::string> found;
  bool exited_at_stop = false;
  int wstatus = 0;
  bool first = true;
  while (waitpid(pid, &wstatus, 0) == pid && WIFSTOPPED(wstatus)) {
    int sig = WSTOPSIG(wstatus);
    if (first) {  // stopped at the exec
      first = false;
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT));
      sig = 0;
    } else if (wstatus >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      unsigned long code = 0;
      ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &code);
      exited_at_stop = WIFEXITED(code) && WEXITSTATUS(code) == 0;
      // The environment the tool was started with is the caller's copy (and a sanitizer's
      // runtime reads it into a buffer of its own).
      found = copies_in(pid, secret, "MDUMP_PASSWORD=");
      sig = 0;
    } else if (sig == SIGTRAP) {
      sig = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
  }
  EXPECT_TRUE(exited_at_stop) << "the tool did not stop at its exit with status 0";
  EXPECT_EQ(found, std::vector<std::string>{});
  std::remove(out.c_str());
  real_server_sql("DROP DATABASE IF EXISTS " + db + "; DROP USER IF EXISTS 'mdump_scan8t'@'%';");
}

}  // namespace
