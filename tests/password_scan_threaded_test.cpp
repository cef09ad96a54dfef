// After each synchronous call no copy of the password (nor of the hashes that stand for it)
// is left in the memory the library had for the call: the whole stack of the thread that made
// the call, and every writable segment of the shared library (its reply buffers, its copy of
// the configuration, the session slots). The library is the shared one, loaded as a host
// loads it; the document is the host's own, on the heap.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace
