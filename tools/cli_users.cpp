#include "tools/cli_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "client/mysql_client.h"
#include "client/wire.h"
#include "files/output_failure.h"

namespace {

// Accounts the server creates for itself and needs as they are on every server.
bool internal_account(const std::string &user, const std::string &host) {
  static const char *const names[] = {"mariadb.sys", "mysql.sys", "mysql.session",
                                      "mysql.infoschema"};
  if (host != "localhost") return false;
  for (const char *n : names)
    if (user == n) return true;
  return false;
}

// An identifier in backticks, any backtick doubled: safe under every sql_mode.
std::string quote_name(const std::string &s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

class account_reader {
 public:
  explicit account_reader(std::string *error) : conn_(new my_conn{}), error_(error) {}
  ~account_reader() { my_close(conn_.get()); }

  bool connect(const server_login &l) {
    // The library's rule for the socket: given, it serves a login without a host or to
    // localhost.
    bool by_socket = !l.socket.empty() && (l.host.empty() || l.host == "localhost");
    const char *host = l.host.empty() ? "127.0.0.1" : l.host.c_str();
    // Bounded as the library's listings are: connecting and logging in, and then every read
    // of the accounts, each within the connect timeout, so a server that accepts and then
    // says nothing cannot hold the tool.
    my_connect_options opts;
    opts.timeout_ms = l.connect_timeout * 1000;  // the option's bound keeps it in an int
    opts.read_timeout_ms = opts.timeout_ms;
    opts.unix_socket = by_socket ? l.socket.c_str() : nullptr;
    if (my_connect_opts(conn_.get(), host, l.port, l.user.c_str(), l.password.c_str(), nullptr,
                        &opts) == 0)
      return true;
    return fail();
  }

  // Runs sql and hands back its rows as texts (NULL as empty); false on failure, with
  // *server_error set when the server refused the statement (the connection goes on).
  bool rows(const std::string &sql, std::vector<std::vector<std::string>> *out,
            bool *server_error = nullptr) {
    out->clear();
    int32_t r = my_query(conn_.get(), sql.c_str());
    if (r < 0) {
      if (server_error) *server_error = conn_->err_code > 0;
      return fail();
    }
    if (r == 0) return true;
    my_meta meta{};
    if (my_read_meta(conn_.get(), &meta) != 0) return fail();
    std::vector<my_value> cells(static_cast<size_t>(meta.count));
    while ((r = my_read_row(conn_.get(), &meta, cells.data())) == 1) {
      std::vector<std::string> row;
      for (const my_value &v : cells)
        row.emplace_back(v.data ? reinterpret_cast<const char *>(v.data) : "", v.len);
      out->push_back(std::move(row));
    }
    my_meta_free(&meta);
    return r == 0 || fail();
  }

  // The last statement was refused because its account does not exist (any more).
  bool gone() const {
    return conn_->err_code == ER_NONEXISTING_GRANT || conn_->err_code == ER_NO_SUCH_ACCOUNT;
  }

 private:
  static constexpr int32_t ER_NONEXISTING_GRANT = 1141;
  static constexpr int32_t ER_NO_SUCH_ACCOUNT = 1133;

  bool fail() {
    *error_ =
        conn_->err_msg[0] ? conn_->err_msg : "server error " + std::to_string(conn_->err_code);
    return false;
  }

  std::unique_ptr<my_conn> conn_;
  std::string *error_;
};

bool write_all(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_file(const std::string &path, const std::string &text, std::string *error) {
  bool to_stdout = path == "-";
  int fd = to_stdout ? STDOUT_FILENO
                     : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    char cause[4096 + 256];  // a path and the words around it
    *error = "cannot open output file" +
             std::string(output_failure_cause(path.c_str(), errno, cause, sizeof cause));
    return false;
  }
  bool ok = write_all(fd, text) && (to_stdout || fsync(fd) == 0);
  int saved = errno;
  if (!to_stdout && close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) *error = "cannot write " + path + ": " + strerror(saved);
  return ok;
}

}  // namespace

bool dump_users(const server_login &login, const std::string &path, int *accounts,
                std::string *error) {
  account_reader db(error);
  if (!db.connect(login)) return false;
  std::vector<std::vector<std::string>> list, rows;
  // MariaDB keeps its roles in the same list; elsewhere every entry is an account.
  bool refused = false;
  if (!db.rows("SELECT User, Host, is_role FROM mysql.user ORDER BY User, Host", &list, &refused)) {
    if (!refused || !db.rows("SELECT User, Host, 'N' FROM mysql.user ORDER BY User, Host", &list))
      return false;
  }
  // MySQL prints binary password hashes as hexadecimal only when asked; MariaDB has no such
  // variable, and its hashes are text already.
  db.rows("SET SESSION print_identified_with_as_hex = ON", &rows, &refused);

  std::string creates, grants;
  *accounts = 0;
  for (const std::vector<std::string> &a : list) {
    const std::string &user = a[0], &host = a[1];
    bool role = a[2] == "Y";
    if (internal_account(user, host)) continue;
    std::string name = role ? quote_name(user) : quote_name(user) + "@" + quote_name(host);
    std::string create = "CREATE ROLE IF NOT EXISTS " + name;
    if (!role) {
      if (!db.rows("SHOW CREATE USER " + name, &rows, &refused)) {
        if (refused && db.gone()) continue;  // dropped since the list was read
        return false;
      }
      const std::string prefix = "CREATE USER ";
      create = rows.empty() ? "" : rows[0][0];
      if (create.compare(0, prefix.size(), prefix) != 0) {
        *error = "unexpected SHOW CREATE USER reply for " + user + "@" + host;
        return false;
      }
      create = prefix + "IF NOT EXISTS " + create.substr(prefix.size());
    }
    if (!db.rows("SHOW GRANTS FOR " + name, &rows, &refused)) {
      if (refused && db.gone()) continue;
      return false;
    }
    creates += create + ";\n";
    for (const std::vector<std::string> &g : rows) grants += g[0] + ";\n";
    ++*accounts;
  }
  std::string text =
      "-- halvorne-mysqldump accounts and grants\n"
      "-- Restore with the mariadb client as an account that may create users and grant.\n" +
      creates + grants;
  return write_file(path, text, error);
}
