// halvorne-mysqldump-cli: dumps one database into one SQL file through the library, or several
// databases (and the accounts) into a folder, with a progress line and Ctrl-C as a clean
// cancel; also tests a login and lists databases and tables. Connection settings come from
// the option files of this ecosystem and the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "files/output_failure.h"
#include "tools/cli_args.h"
#include "tools/cli_dump_run.h"
#include "tools/cli_json.h"
#include "tools/cli_password.h"
#include "tools/cli_progress.h"
#include "tools/cli_restore.h"
#include "tools/cli_terminal.h"

namespace {

// The connection part of the configuration document, without its closing brace. Every value
// is quoted as JSON, so names, paths and passwords of any bytes reach the library unchanged.
bool connection_config(const options &o, const std::string &password, std::string *out) {
  std::string quoted = json_quote(password);
  std::string j = "{\"port\":" + std::to_string(o.port) + ",\"user\":" + json_quote(o.user);
  std::string rest = ",\"password\":";
  rest.reserve(rest.size() + quoted.size());
  rest += quoted;
  explicit_bzero(quoted.data(), quoted.size());
  if (!o.host.empty()) j += ",\"host\":" + json_quote(o.host);
  if (!o.socket.empty()) j += ",\"socket\":" + json_quote(o.socket);
  if (o.connect_timeout >= 0) j += ",\"connect_timeout\":" + std::to_string(o.connect_timeout);
  if (o.no_key_retrieval) j += ",\"allow_public_key_retrieval\":false";
  // A CA given without a mode is there to be checked.
  const std::string &ca = o.ssl_ca.empty() ? o.ssl_capath : o.ssl_ca;
  std::string mode = o.ssl_mode.empty() && !ca.empty() ? "verify_ca" : o.ssl_mode;
  if (!mode.empty()) j += ",\"tls\":" + json_quote(mode);
  if (!ca.empty()) j += ",\"tls_ca\":" + json_quote(ca);
  if (!o.ssl_cert.empty()) j += ",\"tls_cert\":" + json_quote(o.ssl_cert);
  if (!o.ssl_key.empty()) j += ",\"tls_key\":" + json_quote(o.ssl_key);
  if (!o.public_key_file.empty()) {
    std::ifstream f(o.public_key_file, std::ios::binary);
    std::stringstream pem;
    pem << f.rdbuf();
    if (!f || pem.str().empty()) {
      fprintf(stderr, "%s: cannot read %s\n", PROG, terminal_safe(o.public_key_file).c_str());
      return false;
    }
    j += ",\"server_public_key\":" + json_quote(pem.str());
  }
  // The password goes in last, into a text of its final size: no buffer that held it is
  // freed without being wiped.
  out->clear();
  out->reserve(j.size() + rest.size());
  *out += j;
  *out += rest;
  explicit_bzero(rest.data(), rest.size());
  return true;
}

// connection and then tail, in a text of its final size: connection holds the password.
std::string joined(const std::string &connection, const std::string &tail) {
  std::string j;
  j.reserve(connection.size() + tail.size());
  j += connection;
  j += tail;
  return j;
}

// Atomic unless --no-atomic, for a path that is a regular file or not there yet; a pipe, a
// device or standard output is written in place.
bool atomic_for(const options &o, const std::string &path) {
  if (o.no_atomic || path == "-") return false;
  struct stat st;
  return stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The document of a login test or a listing: the connection, and database when given.
std::string listing_config(const std::string &connection, const std::string &database) {
  return joined(connection,
                (database.empty() ? "" : ",\"database\":" + json_quote(database)) + "}");
}

std::string json_list(const std::vector<std::string> &items) {
  std::string j = "[";
  for (size_t i = 0; i < items.size(); i++) j += (i ? "," : "") + json_quote(items[i]);
  return j + "]";
}

// The whole document of one dump: the connection, what names the databases and the output
// (members), and the options. out_path is the file (or "-", standard output) whose name gives
// the compression; empty for a folder, whose files take --compress alone. The connection (which
// holds the password) is copied once, into the whole document.
std::string dump_config(const options &o, const std::string &connection, const std::string &members,
                        const std::string &out_path, bool atomic) {
  std::string j = members;
  std::string format = compress_of(o, out_path);
  if (format != "none") j += ",\"compress\":\"" + format + "\"";
  if (o.compress_level) j += ",\"compress_level\":" + std::to_string(o.compress_level);
  if (atomic) j += ",\"atomic\":true";
  if (!o.tables.empty()) j += ",\"tables\":" + json_list(o.tables);
  j += std::string(",\"include_data\":") + (o.no_data ? "false" : "true");
  j += std::string(",\"include_schema\":") + (o.no_create_info ? "false" : "true");
  j += std::string(",\"include_drop\":") + (o.add_drop_table ? "true" : "false");
  if (o.skip_triggers) j += ",\"include_triggers\":false";
  if (o.skip_routines) j += ",\"include_routines\":false";
  if (o.skip_events) j += ",\"include_events\":false";
  if (o.history) j += ",\"include_history\":true";
  if (o.strip_definers) j += ",\"strip_definers\":true";
  if (o.rows_per_insert > 0) j += ",\"rows_per_insert\":" + std::to_string(o.rows_per_insert);
  if (o.threads > 0) j += ",\"threads\":" + std::to_string(o.threads);
  if (o.lock_nontransactional) j += ",\"lock_nontransactional\":true";
  // On with --databases and --all-databases, unless turned off.
  bool many = o.many || o.all_databases;
  if (o.create_database == 1 || (o.create_database < 0 && many)) j += ",\"create_database\":true";
  if (!o.ignore_tables.empty()) j += ",\"exclude_tables\":" + json_list(o.ignore_tables);
  if (!o.where.empty()) j += ",\"where\":" + json_quote(o.where);
  if (o.insert_ignore) j += ",\"insert_mode\":\"ignore\"";
  if (o.replace) j += ",\"insert_mode\":\"replace\"";
  if (o.source_data) j += ",\"replication_coordinates\":" + std::to_string(o.source_data);
  return joined(connection, j + "}");
}

// The output members of a document: a file ("-": standard output) or a folder.
std::string output_members(const std::string &out_path, bool folder) {
  if (folder) return ",\"out_dir\":" + json_quote(out_path);
  return ",\"out_path\":" + json_quote(out_path == "-" ? "/dev/stdout" : out_path);
}

dump_job dump_job_of(const options &o, const std::string &connection, const std::string &database,
                     const std::string &out_path) {
  dump_job j;
  j.database = database;
  j.out_path = out_path == "-" ? "standard output" : out_path;
  j.atomic = atomic_for(o, out_path);
  j.config = dump_config(o, connection,
                         ",\"database\":" + json_quote(database) + output_members(out_path, false),
                         out_path, j.atomic);
  return j;
}

// The one dump of --databases or --all-databases: every database in one snapshot, into one
// file (or standard output), or into a folder with a file each.
dump_job many_job_of(const options &o, const std::string &connection, bool folder) {
  dump_job j;
  std::string members =
      o.all_databases ? ",\"all_databases\":true" : ",\"databases\":" + json_list(o.databases);
  if (o.include_mysql) members += ",\"include_mysql\":true";
  if (!o.ignore_databases.empty())
    members += ",\"exclude_databases\":" + json_list(o.ignore_databases);
  members += output_members(o.out_path, folder);
  j.database = o.all_databases ? "every database" : "the databases";
  j.out_path = o.out_path == "-" ? "standard output" : o.out_path;
  j.atomic = folder ? !o.no_atomic : atomic_for(o, o.out_path);
  j.folder = folder;
  j.config = dump_config(o, connection, members, folder ? "" : o.out_path, j.atomic);
  return j;
}

// Prints a failed reply's error and gives the failure status.
int fail_reply(const json_reply &r, const char *raw) {
  std::string err = in_option_words(r.str(r.member(0, "error"), raw));
  fprintf(stderr, "%s: %s\n", PROG, terminal_safe(err).c_str());
  return EXIT_FAILED;
}

int run_sync(const options &o, const std::string &config) {
  const char *raw = o.what == TEST_LOGIN       ? mdump_test_connection(config.c_str())
                    : o.what == LIST_DATABASES ? mdump_list_databases(config.c_str())
                                               : mdump_list_tables(config.c_str());
  json_reply r;
  if (!r.parse(raw)) {
    fprintf(stderr, "%s: unreadable reply: %s\n", PROG, terminal_safe(raw).c_str());
    return EXIT_FAILED;
  }
  if (!r.truth(r.member(0, "ok"))) return fail_reply(r, raw);
  if (o.what == TEST_LOGIN) {
    std::string version = terminal_safe(r.str(r.member(0, "server_version")));
    if (r.truth(r.member(0, "encrypted")))
      printf("login ok: server %s, encrypted with %s, %s\n", version.c_str(),
             terminal_safe(r.str(r.member(0, "tls_protocol"))).c_str(),
             terminal_safe(r.str(r.member(0, "tls_cipher"))).c_str());
    else
      printf("login ok: server %s, not encrypted\n", version.c_str());
  } else if (o.what == LIST_DATABASES) {
    for (int e : r.elements(r.member(0, "databases")))
      printf("%s\n", terminal_safe(r.str(e)).c_str());
  } else {
    for (int e : r.elements(r.member(0, "tables")))
      printf("%s\t%lld\t%lld\n", terminal_safe(r.str(r.member(e, "name"))).c_str(),
             static_cast<long long>(r.num(r.member(e, "rows"))),
             static_cast<long long>(r.num(r.member(e, "data_bytes"))));
  }
  return EXIT_OK;
}

// Sum of the server's row estimates over the tables this dump writes; -1 when unknown.
int64_t estimate_rows(const options &o, const std::string &config) {
  json_reply r;
  if (!r.parse(mdump_list_tables(config.c_str())) || !r.truth(r.member(0, "ok"))) return -1;
  // Patterns select on the server's side: their tables are not known here.
  for (const std::string &t : o.tables)
    if (t.find_first_of("%\\") != std::string::npos) return -1;
  int64_t total = 0;
  for (int e : r.elements(r.member(0, "tables"))) {
    std::string name = r.str(r.member(e, "name"));
    bool wanted = o.tables.empty();
    for (const std::string &t : o.tables) wanted = wanted || t == name;
    if (wanted) total += r.num(r.member(e, "rows"));
  }
  return total;
}

// The accounts and grants into path, written as every dump is (atomically unless
// --no-atomic), always plain SQL.
dump_job accounts_job_of(const options &o, const std::string &connection, const std::string &path) {
  dump_job j;
  j.accounts = true;
  j.out_path = path;
  j.atomic = atomic_for(o, path);
  j.config = connection + ",\"users\":true,\"out_path\":" + json_quote(path) +
             (j.atomic ? ",\"atomic\":true}" : "}");
  return j;
}

// The path of name in folder, which may be given with a "/" at its end.
std::string in_folder(const std::string &folder, const std::string &name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

int run_many(const options &o, const std::string &connection, progress_mode mode) {
  bool many = o.many || o.all_databases;
  bool folder = !many || output_is_folder(o.out_path);  // --users alone: a file
  bool ready = true;
  if (many && folder && mkdir(o.out_path.c_str(), 0700) != 0 && errno != EEXIST) {
    char cause[4096 + 256];  // a path and the words around it
    output_failure_cause(o.out_path.c_str(), errno, cause, sizeof cause);
    fprintf(stderr, "%s: cannot create folder%s\n", PROG, terminal_safe(cause).c_str());
    ready = false;
  }
  // The accounts first, in a file that no database's file can be: a database's name makes
  // an "@" only as the start of four hexadecimal digits.
  int users_status = EXIT_OK;
  if (ready && o.users) {
    std::string path = many && folder ? in_folder(o.out_path, ACCOUNTS_FILE) : o.out_path;
    dump_job job = accounts_job_of(o, connection, path);
    users_status = run_dump(&job, mode, -1);
    if (users_status == EXIT_CANCELLED) return users_status;
  }
  // The databases are dumped though the accounts failed; the exit status tells of both.
  int status = ready ? EXIT_OK : EXIT_FAILED;
  if (ready && many) {
    dump_job job = many_job_of(o, connection, folder);
    status = run_dump(&job, mode, -1);
  }
  if (status == EXIT_OK) status = users_status;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  int rc = parse_args(argc, argv, &o);
  if (rc >= 0) return rc;

  // The password: asked on the terminal, else from the command line, else from the
  // environment, else from a file.
  std::string password = o.password;
  const char *env = getenv("MDUMP_PASSWORD");
  if (o.ask_password) {
    if (!read_password("Enter password: ", &password)) {
      fprintf(stderr, "%s: no terminal to ask the password on\n", PROG);
      return EXIT_USAGE;
    }
  } else if (env && !o.password_from_args) {
    password = env;
  }
  explicit_bzero(o.password.data(), o.password.size());

  progress_mode mode = o.quiet                                     ? progress_mode::none
                       : o.force_progress || isatty(STDERR_FILENO) ? progress_mode::refresh
                                                                   : progress_mode::plain;
  std::string connection;
  if (!connection_config(o, password, &connection)) {
    rc = EXIT_USAGE;
  } else if (o.what == RESTORE) {
    rc = run_restores(o, connection, mode);
  } else if (o.what == DUMP && (o.many || o.all_databases || o.users)) {
    rc = run_many(o, connection, mode);
  } else if (o.what == DUMP) {
    dump_job job = dump_job_of(o, connection, o.database, o.out_path);
    std::string listing = listing_config(connection, o.database);
    int64_t est = mode != progress_mode::none && !o.no_data ? estimate_rows(o, listing) : -1;
    explicit_bzero(listing.data(), listing.size());
    rc = run_dump(&job, mode, est);
  } else {
    std::string config = listing_config(connection, o.database);
    rc = run_sync(o, config);
    explicit_bzero(config.data(), config.size());
  }
  // The documents held the password: leave no copy behind in this process's memory.
  explicit_bzero(connection.data(), connection.size());
  explicit_bzero(password.data(), password.size());
  return rc;
}
