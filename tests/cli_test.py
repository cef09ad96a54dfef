"""The command-line tool against the real server: dumps that restore, listings, a failed
login, the progress line on a terminal, and Ctrl-C during a dump."""
import errno
import fcntl
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import (CLI, SAMPLE_SQL, second_server_or_skip,  # noqa: E402
                            server_or_skip)

DB = "cli_test_src"


def fake_greeting(plugin):
    """A server's first packet, offering the login plugin with a fixed salt."""
    salt = bytes(range(1, 21))
    greeting = (b"\x0a" + b"8.0.99-fake\0" + b"\1\0\0\0" + salt[:8] + b"\0" + b"\xff\xf7" +
                b"\x2d" + b"\x02\0" + b"\x0f\x81" + b"\x15" + b"\0" * 10 + salt[8:] + b"\0" +
                plugin.encode() + b"\0")
    return len(greeting).to_bytes(3, "little") + b"\0" + greeting


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cli_test_")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.srv = server_or_skip(self)
        self.srv.sql(f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}")
        self.srv.sql(SAMPLE_SQL, DB)

    def tearDown(self):
        for db in (DB, "cli_test_dst"):
            self.srv.sql(f"DROP DATABASE IF EXISTS {db}")

    def cli(self, *args, password=None, **kw):
        env = dict(os.environ, MDUMP_PASSWORD=self.srv.password if password is None else password)
        kw.setdefault("text", True)
        return subprocess.run([CLI, "-h", self.srv.host, "-P", str(self.srv.port),
                               "-u", self.srv.user, *args],
                              env=env, capture_output=True, timeout=60, **kw)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_dump_restores_to_the_same_data(self):
        out = self.path("full.sql")
        run = self.cli("-r", out, DB)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"wrote {out}: 2 tables, 503 rows", run.stderr)
        self.assertEqual(run.stdout, "")
        self.srv.restore(out, "cli_test_dst")
        self.assertEqual(self.srv.table_contents("cli_test_dst"), self.srv.table_contents(DB))

    def test_threads_and_the_lock_for_tables_without_transactions(self):
        self.srv.sql("CREATE TABLE plain (id INT PRIMARY KEY, v INT) ENGINE=MyISAM;"
                     "INSERT INTO plain VALUES (1, 1), (2, 2)", DB)
        for args, note in ((["-j", "4"], True), (["--threads", "3", "--lock-nontransactional"], False)):
            with self.subTest(args=args):
                out = self.path("threads.sql")
                run = self.cli(*args, "-r", out, DB)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("rows, ", run.stderr)
                self.assertIn("connections", run.stderr)
                self.assertEqual("read outside the snapshot (no transactions): plain" in run.stderr,
                                 note, run.stderr)
                self.srv.restore(out, "cli_test_dst")
                self.assertEqual(self.srv.table_contents("cli_test_dst"),
                                 self.srv.table_contents(DB))
        # Three tables of few rows: three connections, and the tool says why not four.
        run = self.cli("-j", "4", "-r", self.path("few.sql"), DB)
        self.assertIn(" over 3 connections (only 3 pieces of work: 3 tables or views, none large"
                      " enough to read in ranges)", run.stderr)
        run = self.cli("-j", "17", "-r", self.path("x.sql"), DB)
        self.assertEqual(run.returncode, 2)
        self.assertIn("threads must be 1 to 16", run.stderr)

    def test_dump_options(self):
        # (arguments, CREATE TABLE expected, DROP TABLE expected, number of INSERTs or None)
        cases = [
            (["--no-data"], True, True, 0),
            (["--no-create-info"], False, False, None),
            (["--add-drop-table"], True, True, None),
            (["--skip-add-drop-table"], True, False, None),
            (["--skip-add-drop-table", "--add-drop-table"], True, True, None),
            (["--add-drop-table", "--no-create-info"], False, False, None),
            (["--rows-per-insert", "1"], True, True, 503),
            (["--rows-per-insert", "1000"], True, True, 2),
        ]
        for args, create, drop, inserts in cases:
            with self.subTest(args=args):
                out = self.path("opts.sql")
                run = self.cli(*args, "-r", out, DB)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                self.assertEqual("CREATE TABLE" in text, create)
                self.assertEqual("DROP TABLE" in text, drop)
                if inserts is not None:
                    self.assertEqual(text.count("INSERT INTO"), inserts)

    def test_filters_insert_modes_and_the_database_block(self):
        self.srv.sql("CREATE PROCEDURE p() SELECT 1;", DB)
        # (arguments before the database, after it, texts the file holds, texts it does not)
        cases = [
            (["--where", "k <= 2"], ["counts"],
             ["INSERT INTO `counts` VALUES\n(1,1000003),\n(2,2000006);\n"], ["(3,"]),
            (["-w", "k IN (7, 9)"], ["counts"], ["\n(7,7000021),\n(9,9000027);"], ["(8,"]),
            (["--ignore-table", f"{DB}.people"], [], ["`counts`"], ["`people`"]),
            (["--ignore-table", f"{DB}.p%"], [], ["`counts`"], ["`people`"]),
            ([], ["c%"], ["`counts`"], ["`people`"]),
            (["--insert-ignore"], [], ["INSERT IGNORE INTO `counts`"], ["\nINSERT INTO"]),
            (["--replace"], [], ["REPLACE INTO `people`"], ["INSERT"]),
            (["-d", "-t"], [], ["PROCEDURE `p`"], ["CREATE TABLE", "INSERT INTO"]),
            (["--create-database"], [],
             [f"\nCREATE DATABASE IF NOT EXISTS `{DB}` CHARACTER SET ", f"\nUSE `{DB}`;\n"], []),
            ([], [], ["\n-- Character set: ", "\n-- Collation: "], ["CREATE DATABASE"]),
        ]
        for before, after, present, absent in cases:
            with self.subTest(args=before + after):
                out = self.path("filters.sql")
                run = self.cli(*before, "-r", out, DB, *after)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for t in present:
                    self.assertIn(t, text)
                for t in absent:
                    self.assertNotIn(t, text)
        # What the library refuses, the tool reports; a server without a binary log has no
        # position for a replica.
        for args, text in ((["--where", "1; DROP TABLE counts"], "a statement end"),
                           (["--source-data=2"], "the server keeps no binary log")):
            with self.subTest(args=args):
                run = self.cli(*args, "-r", self.path("refused.sql"), DB)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(text, run.stderr)
        for args in (["--insert-ignore", "--replace"], ["--source-data=3"],
                     ["--ignore-table", "people"],
                     ["-d", "-t", "--skip-triggers", "--skip-routines", "--skip-events"]):
            with self.subTest(args=args):
                run = self.cli(*args, "-r", self.path("usage.sql"), DB)
                self.assertEqual(run.returncode, 2, run.stderr)

    def test_options_that_leave_kinds_out_or_take_history_in(self):
        self.srv.sql("CREATE TRIGGER counts_bi BEFORE INSERT ON counts FOR EACH ROW SET @x = 1;"
                     " CREATE PROCEDURE p() SELECT 1;"
                     " CREATE DEFINER='nobody'@'localhost' EVENT e ON SCHEDULE EVERY 1 DAY"
                     " DISABLE DO SELECT 1;"
                     " CREATE TABLE versioned (a INT) WITH SYSTEM VERSIONING;"
                     " INSERT INTO versioned VALUES (1); UPDATE versioned SET a = 2;", DB)
        # (arguments, texts the file holds, texts it does not hold)
        cases = [
            ([], ["TRIGGER counts_bi", "PROCEDURE `p`", "EVENT `e`", "DEFINER="],
             ["SYSTEM_VERSIONING_INSERT_HISTORY"]),
            (["--skip-triggers"], ["PROCEDURE `p`", "EVENT `e`"], ["TRIGGER"]),
            (["--skip-routines"], ["TRIGGER counts_bi", "EVENT `e`"], ["PROCEDURE"]),
            (["--skip-events"], ["TRIGGER counts_bi", "PROCEDURE `p`"], ["EVENT"]),
            (["--strip-definers"], ["EVENT `e`"], ["DEFINER="]),
            (["--history"], ["SYSTEM_VERSIONING_INSERT_HISTORY=1", "(1,'"], []),
        ]
        for args, present, absent in cases:
            with self.subTest(args=args):
                out = self.path("kinds.sql")
                run = self.cli(*args, "-r", out, DB)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for t in present:
                    self.assertIn(t, text)
                for t in absent:
                    self.assertNotIn(t, text)

    def test_trailing_table_names_dump_only_those(self):
        out = self.path("one.sql")
        run = self.cli("-r", out, DB, "counts")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("INSERT INTO `counts`", text)
        self.assertNotIn("`people`", text)
        run = self.cli("-r", self.path("missing.sql"), DB, "no_such_table")
        self.assertEqual(run.returncode, 1)
        self.assertIn("dump failed:", run.stderr)
        self.assertIn("no_such_table", run.stderr)

    def test_listings_and_login(self):
        run = self.cli("--list-databases")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(DB, run.stdout.split("\n"))
        run = self.cli("--list-tables", DB)
        self.assertEqual(run.returncode, 0, run.stderr)
        names = [line.split("\t")[0] for line in run.stdout.split("\n") if line]
        self.assertEqual(names, ["counts", "people"])
        for line in filter(None, run.stdout.split("\n")):
            self.assertRegex(line, r"^\w+\t\d+\t\d+$")
        run = self.cli("--test-login")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^login ok: server \d+\.\d+")
        # A database that is not there is the server's refusal, not an empty list.
        run = self.cli("--list-tables", "cli_test_nosuch")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("Unknown database 'cli_test_nosuch'", run.stderr)
        self.assertEqual(run.stdout, "")

    def test_names_reach_the_terminal_escaped(self):
        # An escape that clears the screen, one that retitles it, a C1 control (CSI) and a
        # backslash; printable UTF-8 stays as it is.
        name = "bj\u00f8rn\x1b[2J\x1b]0;t\x07\u009b\\"
        shown = "bj\u00f8rn\\x1b[2J\\x1b]0;t\\x07\\xc2\\x9b\\\\"
        self.srv.sql(f"CREATE TABLE `{name}` (k INT PRIMARY KEY)", DB)
        listing = self.cli("--list-tables", DB)
        self.assertIn(shown + "\t", listing.stdout)
        failed = self.cli("-r", self.path("odd.sql"), DB, "no_such" + name)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("no_such" + shown, failed.stderr)
        for run in (listing, failed):
            self.assertNotIn("\x1b", run.stdout + run.stderr)
            self.assertNotIn("\u009b", run.stdout + run.stderr)

    def test_failures_exit_non_zero_with_the_error(self):
        run = self.cli("--test-login", password="wrong")
        self.assertEqual(run.returncode, 1)
        self.assertIn("Access denied", run.stderr)
        run = self.cli("-r", self.path("denied.sql"), DB, password="wrong")
        self.assertEqual(run.returncode, 1)
        self.assertIn("Access denied", run.stderr)
        self.assertFalse(os.path.exists(self.path("denied.sql")))
        # Usage errors: a flag given a value, a bad port, the password asked without a
        # terminal, the accounts' login told not to ask for the server's key.
        for args in (["--quiet=1", "cli_test_src"], ["-P", "0", "--test-login"],
                     ["-p", "--test-login"],
                     ["--server-public-key", self.path("no-such-key.pem"), "--test-login"],
                     ["--users", "--no-public-key-retrieval", "-r", self.path("users.sql")]):
            with self.subTest(args=args):
                run = self.cli(*args, start_new_session=True)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertTrue(run.stderr.startswith("halvorne-mysqldump-cli: "), run.stderr)


    def decompressed(self, path):
        """The SQL text of a dump file, through the zstd or gzip tool that its first bytes
        name."""
        with open(path, "rb") as f:
            head = f.read(4)
        tool = (["zstd", "-dc"] if head == b"\x28\xb5\x2f\xfd" else
                ["gunzip", "-c"] if head[:2] == b"\x1f\x8b" else ["cat"])
        with open(path, "rb") as f:
            return tool[0], subprocess.run(tool, stdin=f, capture_output=True, check=True).stdout

    def test_compression_by_file_name_or_option_and_standard_output(self):
        # (arguments, output file or None for standard output, the tool that reads it)
        cases = [
            (["-r", self.path("n.sql.zst")], "n.sql.zst", "zstd"),
            (["-r", self.path("n.sql.gz")], "n.sql.gz", "gunzip"),
            (["--compress", "zstd", "--compress-level", "9", "-r", self.path("o.sql")], "o.sql",
             "zstd"),
            (["--compress", "none", "-r", self.path("o.zst")], "o.zst", "cat"),
            (["--compress", "gzip", "--compress-level", "1", "-r", "-"], None, "gunzip"),
            (["-r", "-"], None, "cat"),
        ]
        for args, name, tool in cases:
            with self.subTest(args=args):
                run = self.cli(*args, DB, text=False)
                self.assertEqual(run.returncode, 0, run.stderr)
                path = self.path(name or "stdout.out")
                if name is None:
                    with open(path, "wb") as f:
                        f.write(run.stdout)
                    self.assertIn(b"wrote standard output: 2 tables, 503 rows", run.stderr)
                else:
                    self.assertEqual(run.stdout, b"")
                used, sql = self.decompressed(path)
                self.assertEqual(used, tool)
                with open(self.path("text.sql"), "wb") as f:
                    f.write(sql)
                self.srv.restore(self.path("text.sql"), "cli_test_dst")
                self.assertEqual(self.srv.table_contents("cli_test_dst"),
                                 self.srv.table_contents(DB))
        for args in (["--compress", "bzip2"], ["--compress-level", "12", "--compress", "gzip"],
                     ["--compress-level", "3"]):
            with self.subTest(args=args):
                run = self.cli("-r", self.path("bad.sql"), *args, DB)
                self.assertEqual(run.returncode, 2, run.stderr)

    def test_output_names_and_formats(self):
        open(self.path("a-file"), "w").close()
        # (arguments, exit status, the format of the file written or a text of the refusal)
        cases = [
            (["-r", self.path("n.SQL.GZ"), DB], 0, "gunzip"),
            (["-r", self.path("n.Zst"), DB], 0, "zstd"),
            (["-r", self.path("n.sql.Gz"), DB], 0, "gunzip"),
            (["-r", self.path("n.sql.gzip"), DB], 0, "cat"),
            (["-r", self.path("n.sql.xz"), DB], 2, "cannot write {path}: the tool writes no xz"),
            (["-r", self.path("n.SQL.XZ"), DB], 2, "writes no xz files"),
            (["-r", self.path("n.sql.bz2"), DB], 2, "writes no bzip2 files"),
            (["-r", self.path("n.sql.LZ4"), DB], 2, "writes no lz4 files"),
            (["-r", self.path("n.lzo"), DB], 2, "writes no lzop files"),
            (["--compress", "zstd", "-r", self.path("n.sql.xz"), DB], 2, "writes no xz files"),
            (["--users", "-r", self.path("u.sql.bz2")], 2, "writes no bzip2 files"),
            # Several databases go into one file unless -r names a folder (one that exists, or
            # a name ending in /): a folder is never made of a name that looks like a file.
            (["-B", DB, "-r", self.path("all.sql.gz")], 0, "gunzip"),
            (["-B", DB, "-r", self.path("all.SQL")], 0, "cat"),
            (["-B", DB, "-r", self.path("a-file")], 0, "cat"),
            (["-B", DB, "-r", self.path("backup.2027-01-02")], 0, "cat"),
            (["-B", DB, "-r", self.path("all.sql") + "/"], 0, "folder"),
            (["-B", DB, "-r", self.path("all.sql.xz")], 2, "writes no xz files"),
        ]
        for args, status, expected in cases:
            with self.subTest(args=args):
                path = next(a for a in args if a.startswith(self.tmp.name)).rstrip("/")
                run = self.cli(*args, text=False)
                err = run.stderr.decode(errors="replace")
                self.assertEqual(run.returncode, status, err)
                if status:
                    self.assertIn(expected.replace("{path}", path), err)
                    self.assertFalse(os.path.exists(path) and path != self.path("a-file"), path)
                elif expected == "folder":
                    self.assertEqual(os.listdir(path), [DB + ".sql"])
                    self.assertIn(f"wrote {path}/: ", err)
                    shutil.rmtree(path)
                else:
                    self.assertEqual(self.decompressed(path)[0], expected)
                    os.unlink(path)

    def test_messages_name_the_path_and_blame_the_folder_and_the_tools_options(self):
        missing = self.path("no-such-folder")
        enoent = os.strerror(errno.ENOENT)
        gone = f"{enoent} (the folder {missing} does not exist)"
        cases = [
            (["-r", f"{missing}/x.sql", DB], f"dump failed: cannot open output file {missing}/x.sql: {gone}"),
            (["--no-atomic", "-r", f"{missing}/x.sql", DB],
             f"cannot open output file {missing}/x.sql: {gone}"),
            (["--users", "-r", f"{missing}/u.sql"],
             f"accounts failed: cannot open output file {missing}/u.sql: {gone}"),
            (["-B", DB, "-r", f"{missing}/sub/"], f"cannot create folder {missing}/sub/: {gone}"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                run = self.cli(*args)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(text, run.stderr)
                self.assertFalse(os.path.exists(missing))
        # A read-only folder: a file system mounted read-only in a namespace of the tool's own
        # (root may write into any folder that is merely not writable by mode).
        ro = self.path("read-only")
        os.mkdir(ro)
        env = dict(os.environ, MDUMP_PASSWORD=self.srv.password)
        run = subprocess.run(["unshare", "-m", "sh", "-c",
                              'mount -t tmpfs -o ro none "$0" && exec "$@"', ro, CLI, "-h",
                              self.srv.host, "-P", str(self.srv.port), "-u", self.srv.user,
                              "-r", f"{ro}/x.sql", DB], env=env, capture_output=True, text=True)
        if "mount" not in run.stderr:
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn(f"cannot open output file {ro}/x.sql: {os.strerror(errno.EROFS)} "
                          f"(the folder {ro} may not be written)", run.stderr)
        # The library's refusal names the tool's option that leaves the kind out.
        self.srv.sql("CREATE PROCEDURE p() SELECT 1;"
                     " CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;", DB)
        self.srv.sql("DROP USER IF EXISTS cli_reader; CREATE USER cli_reader IDENTIFIED BY 'pw';"
                     f"GRANT SELECT, SHOW VIEW ON {DB}.* TO cli_reader")
        self.addCleanup(self.srv.sql, "DROP USER IF EXISTS cli_reader")
        for args, text in (([], "(--skip-routines leaves them out)"),
                           (["--skip-routines"], "(--skip-events leaves them out)"),
                           (["--skip-routines", "--skip-events"], None)):
            with self.subTest(args=args):
                run = subprocess.run([CLI, "--no-defaults", "-h", self.srv.host, "-P",
                                      str(self.srv.port), "-u", "cli_reader", *args, "-r",
                                      self.path("reader.sql"), DB],
                                     env=dict(os.environ, MDUMP_PASSWORD="pw"),
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 1 if text else 0, run.stderr)
                if text:
                    self.assertIn(text, run.stderr)
                    self.assertNotIn("include_", run.stderr)

    def test_a_reader_that_goes_away_fails_the_dump_without_a_signal(self):
        self.srv.sql("CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(100));"
                     "INSERT INTO big SELECT seq, REPEAT('v', 90) FROM seq_1_to_100000", DB)
        env = dict(os.environ, MDUMP_PASSWORD=self.srv.password)
        tool = subprocess.Popen([CLI, "-h", self.srv.host, "-P", str(self.srv.port), "-u",
                                 self.srv.user, "-q", "-r", "-", DB], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        tool.stdout.read(100)
        tool.stdout.close()
        err = tool.stderr.read().decode()
        tool.stderr.close()
        self.assertEqual(tool.wait(timeout=60), 1, err)
        self.assertIn("dump failed: output closed", err)

    def test_a_failed_dump_leaves_the_earlier_file_unless_no_atomic(self):
        out = self.path("earlier.sql")
        for args, kept in (([], True), (["--no-atomic"], False)):
            with self.subTest(args=args):
                with open(out, "w") as f:
                    f.write("earlier")
                os.chmod(out, 0o640)
                run = self.cli(*args, "-r", out, DB, "nosuch")
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)
                with open(out) as f:
                    text = f.read()
                if kept:
                    self.assertEqual(text, "earlier")
                    self.assertEqual(sorted(os.listdir(self.tmp.name)).count("earlier.sql"), 1)
                    self.assertFalse([n for n in os.listdir(self.tmp.name) if ".earlier" in n])
                else:
                    with self.assertRaises(AssertionError) as failed:
                        self.srv.restore(out, "cli_test_dst")
                    self.assertIn("incomplete dump: Table 'cli_test_src.nosuch' doesn't exist",
                                  str(failed.exception))

    def test_a_server_that_never_greets_ends_after_the_connect_timeout(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            port = silent.getsockname()[1]
            for args in (["--test-login"], ["-r", self.path("silent.sql"), DB],
                         ["--users", "-r", self.path("silent-users.sql")]):
                with self.subTest(args=args):
                    run = subprocess.run([CLI, "--no-defaults", "-P", str(port), "-u", "u",
                                          "--connect-timeout", "1", *args],
                                         capture_output=True, text=True, timeout=30)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertTrue(run.stderr.startswith("halvorne-mysqldump-cli: "))
                    self.assertIn("login timeout", run.stderr)
            self.assertFalse(os.path.exists(self.path("silent-users.sql")))

    def test_the_accounts_reads_are_bounded_by_the_connect_timeout_too(self):
        """A server that logs the tool in and then never answers: the accounts' first query
        fails once the connect timeout (here from an option file) has passed, as a listing's
        would, and no file is written."""
        path = self.path("stalled-users.sql")
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(20)

            def serve():
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(20)
                    conn.sendall(fake_greeting("mysql_native_password"))
                    conn.recv(65536)  # the login's response
                    conn.sendall(b"\x07\0\0\x02" + b"\0\0\0\x02\0\0\0")  # OK
                    while conn.recv(65536):  # silent until the tool hangs up
                        pass

            thread = threading.Thread(target=serve, daemon=True)
            thread.start()
            options = self.path("timeout.cnf")
            with open(options, "w") as f:
                f.write("[client]\nconnect-timeout = 1\n")
            os.chmod(options, 0o600)
            run = subprocess.run([CLI, f"--defaults-file={options}", "-P",
                                  str(listener.getsockname()[1]), "-u", "u", "--users", "-r",
                                  path], env=dict(os.environ, MDUMP_PASSWORD="pw"),
                                 capture_output=True, text=True, timeout=30)
            thread.join(30)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("accounts failed: read timeout", run.stderr)
        self.assertFalse(os.path.exists(path))

    def test_no_public_key_retrieval_refuses_to_ask_the_server_for_its_key(self):
        """A caching_sha2_password server that wants the full authentication: with the option
        the tool fails and the server never gets the key request (0x02)."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(20)
            got = []

            def serve():
                conn, _ = listener.accept()
                with conn:
                    conn.sendall(fake_greeting("caching_sha2_password"))
                    conn.settimeout(10)
                    data = b""
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                        if len(got) == 0 and len(data) >= 4:
                            n = int.from_bytes(data[:3], "little")
                            if len(data) >= 4 + n:
                                got.append(data[4:4 + n])
                                data = data[4 + n:]
                                conn.sendall(b"\x02\0\0\x02\x01\x04")  # full authentication
                    got.append(data)  # whatever came after the response

            thread = threading.Thread(target=serve, daemon=True)
            thread.start()
            run = subprocess.run([CLI, "-h", "127.0.0.1", "-P", str(listener.getsockname()[1]),
                                  "-u", "u",
                                  "--no-public-key-retrieval", "--test-login"],
                                 env=dict(os.environ, MDUMP_PASSWORD="pw"), capture_output=True,
                                 text=True, timeout=30)
            thread.join(30)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("server public key required", run.stderr)
        self.assertEqual(len(got), 2)
        self.assertNotIn(b"\x01\0\0\x03\x02", got[1])  # no key request went out


class HabitsTest(unittest.TestCase):
    """The habits administrators bring from the ecosystem's dump tools, as a table of command
    lines: the password on the command line, the default user, standard output, DROP TABLE
    by default, -q, and the texts of the header and the counts."""

    def setUp(self):
        self.srv = server_or_skip(self)
        self.tmp = tempfile.TemporaryDirectory(prefix="cli_habits_")
        self.addCleanup(self.tmp.cleanup)
        self.srv.sql(f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}")
        self.srv.sql(SAMPLE_SQL + "CREATE VIEW big_counts AS SELECT k FROM counts WHERE v > 9;",
                     DB)
        self.addCleanup(self.srv.sql, f"DROP DATABASE IF EXISTS {DB}")
        self.me = pwd.getpwuid(os.getuid()).pw_name

    def run_cli(self, args, env_password=None, user=True, stdout=subprocess.PIPE, **kw):
        env = dict(os.environ)
        env.pop("MDUMP_PASSWORD", None)
        if env_password is not None:
            env["MDUMP_PASSWORD"] = env_password
        cmd = [CLI, "--no-defaults", "-h", self.srv.host, "-P", str(self.srv.port)]
        cmd += ["-u", self.srv.user] if user else []
        return subprocess.run(cmd + [a.replace("{tmp}", self.tmp.name) for a in args], env=env,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=60,
                              start_new_session=True, **kw)

    def test_command_lines(self):
        pw = self.srv.password
        warned = "a password on the command line can be seen by other users"
        # (arguments, MDUMP_PASSWORD, with -u, exit status, texts in standard error, texts
        # never in standard error or output, files that must not exist afterwards)
        cases = [
            (["-p" + pw, "--test-login"], None, True, 0, [warned], [pw], []),
            (["--password=" + pw, "--test-login"], None, True, 0, [warned], [pw], []),
            (["--pass=" + pw, "--test-login"], None, True, 0, [warned], [pw], []),
            (["-qp" + pw, "--test-login"], None, True, 0, [warned], [pw], []),
            # The command line's password wins over the environment's.
            (["-p" + pw, "--test-login"], "wrong", True, 0, [warned], [pw], []),
            (["-phunter2", "--test-login"], None, True, 1, ["Access denied"],
             ["hunter2", "unter2", "resolve"], []),
            (["-prsecret", "-r", "{tmp}/x.sql", DB], None, True, 1, ["Access denied"],
             ["rsecret"], ["secret", "rsecret", "{tmp}/x.sql"]),
            (["--password=Top#Secret", "--test-login"], None, True, 1, ["Access denied"],
             ["Top#Secret", "unknown option"], []),
            (["--pasword=Top#Secret", "--test-login"], None, True, 2,
             ["unknown option --pasword (see --help)"], ["Top#Secret"], []),
            (["--p=Top#Secret", "--test-login"], None, True, 2, ["ambiguous option --p "],
             ["Top#Secret"], []),
            (["--quiet=Top#Secret", "--test-login"], None, True, 2,
             ["option --quiet takes no value"], ["Top#Secret"], []),
            (["-Zp" + pw, "--test-login"], None, True, 2, ["unknown option -Z "], [pw], []),
            # -p alone asks, and what follows it is an option of its own.
            (["-p", "-h", "nosuchhost", "--test-login"], pw, True, 2,
             ["no terminal to ask the password on"], ["nosuchhost"], []),
            # No -u: the login name of the user running the tool.
            (["--test-login"], "wrong", False, 1, [f"Access denied for user '{self.me}'"], [],
             []),
            # -q: nothing but errors.
            (["-q", "-r", "{tmp}/q.sql", DB], pw, True, 0, [], ["wrote", "progress"], []),
            (["-q", "-r", "{tmp}/q.sql", "nosuchdb"], pw, True, 1, ["dump failed:"],
             ["wrote"], []),
            # Counts: a view is no table.
            (["-r", "{tmp}/c.sql", DB], pw, True, 0,
             ["[2/2 tables, 1/1 view]", ": 2 tables, 1 view, 503 rows"], [], []),
            (["-r", "{tmp}/c.sql", DB, "counts"], pw, True, 0, [": 1 table, 500 rows"], [],
             []),
        ]
        for args, env_pw, user, status, said, unsaid, absent in cases:
            with self.subTest(args=args, env=env_pw):
                run = self.run_cli(args, env_pw, user, cwd=self.tmp.name)
                err = run.stderr.decode(errors="replace")
                out = run.stdout.decode(errors="replace")
                self.assertEqual(run.returncode, status, err)
                for text in said:
                    self.assertIn(text, err)
                for text in unsaid:
                    self.assertNotIn(text, err + out)
                if status == 0 and not said:
                    self.assertNotIn("warning", err)
                for name in absent:
                    self.assertFalse(os.path.exists(os.path.join(
                        self.tmp.name, name.replace("{tmp}/", ""))), name)

    def test_the_password_is_gone_from_the_process_arguments(self):
        # A server that never greets keeps the tool waiting while its arguments are read.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            for arg in ("-pTopSecret1", "--password=TopSecret1"):
                with self.subTest(arg=arg):
                    proc = subprocess.Popen(
                        [CLI, "--no-defaults", "-P", str(silent.getsockname()[1]), "-u", "u",
                         "--connect-timeout", "5", arg, "--test-login"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        cmdline = b""
                        for _ in range(100):
                            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                                cmdline = f.read()
                            if b"TopSecret1" not in cmdline and b"--test-login" in cmdline:
                                break
                            time.sleep(0.05)
                        self.assertNotIn(b"TopSecret1", cmdline)
                        self.assertIn(arg.replace("TopSecret1", "xxxxxxxxxx").encode(),
                                      cmdline.split(b"\0"))
                    finally:
                        proc.kill()
                        proc.communicate()

    def test_minus_p_alone_asks_on_the_terminal(self):
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = dict(os.environ)
        env.pop("MDUMP_PASSWORD", None)
        proc = subprocess.Popen([CLI, "--no-defaults", "-h", self.srv.host, "-P",
                                 str(self.srv.port), "-u", self.srv.user, "-p", "--test-login"],
                                env=env, stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=own_terminal)
        os.close(slave)
        seen = b""
        while b"Enter password: " not in seen:
            ready, _, _ = select.select([master], [], [], 20)
            self.assertTrue(ready, seen)
            seen += os.read(master, 100)
        os.write(master, self.srv.password.encode() + b"\n")
        out, err = proc.communicate(timeout=30)
        try:
            while select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 100)
        except OSError:
            pass
        os.close(master)
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.startswith(b"login ok"), out)
        self.assertNotIn(self.srv.password.encode(), seen + err)  # no echo

    def test_standard_output_without_r_unless_it_is_a_terminal(self):
        run = self.run_cli([DB], self.srv.password)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"wrote standard output: 2 tables, 1 view, 503 rows", run.stderr)
        path = os.path.join(self.tmp.name, "piped.sql")
        with open(path, "wb") as f:
            f.write(run.stdout)
        # DROP TABLE by default: the dump restores over the tables it made.
        self.assertIn(b"DROP TABLE IF EXISTS `counts`", run.stdout)
        self.srv.restore(path, "cli_test_dst")
        self.addCleanup(self.srv.sql, "DROP DATABASE IF EXISTS cli_test_dst")
        with open(path, "rb") as f:
            self.srv.sql(None, "cli_test_dst", stdin=f)
        self.assertEqual(self.srv.table_contents("cli_test_dst"), self.srv.table_contents(DB))
        # The header names the server as VERSION() does.
        version = self.srv.sql("SELECT VERSION()").strip()
        self.assertIn(f"\n-- Server: {version}\n".encode(), run.stdout)
        master, slave = pty.openpty()
        run = self.run_cli([DB], self.srv.password, stdout=slave)
        os.close(slave)
        os.close(master)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(b"standard output is a terminal; give -r FILE", run.stderr)


class SocketTest(unittest.TestCase):
    """The tool over the server's Unix socket, as a Debian root uses it: the account named
    after the operating-system user, known to the server by the peer of the socket."""

    def setUp(self):
        self.srv = server_or_skip(self)
        self.me = pwd.getpwuid(os.geteuid()).pw_name
        account = f"'{self.me}'@'localhost'"
        self.srv.sql(f"CREATE USER IF NOT EXISTS {account} IDENTIFIED VIA unix_socket;"
                     f"ALTER USER {account} IDENTIFIED VIA unix_socket;"
                     f"GRANT ALL PRIVILEGES ON *.* TO {account};"
                     f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}")
        self.srv.sql(SAMPLE_SQL, DB)
        self.tmp = tempfile.TemporaryDirectory(prefix="cli_test_socket_")

    def tearDown(self):
        self.srv.sql(f"DROP DATABASE IF EXISTS {DB}; DROP DATABASE IF EXISTS cli_test_dst")
        self.tmp.cleanup()

    def cli(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "MDUMP_PASSWORD"}
        return subprocess.run([CLI, "--no-defaults", *args], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_peer_account_dumps_lists_and_writes_the_accounts(self):
        out = os.path.join(self.tmp.name, "sock.sql")
        for args in (["-S", self.srv.socket], ["--socket", self.srv.socket, "-h", "localhost"]):
            with self.subTest(args=args):
                run = self.cli(*args, "-u", self.me, "-r", out, DB)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.srv.restore(out, "cli_test_dst")
                self.assertEqual(self.srv.table_contents("cli_test_dst"),
                                 self.srv.table_contents(DB))
        users = os.path.join(self.tmp.name, "users.sql")
        run = self.cli("-S", self.srv.socket, "-u", self.me, "--users", "-r", users)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(users) as f:
            self.assertIn(f"CREATE USER IF NOT EXISTS `{self.me}`@`localhost`", f.read())

    def test_an_address_means_tcp_whatever_the_socket(self):
        # Over TCP the peer account is not the one the server finds.
        run = self.cli("-S", "/tmp/no-such-dir/sock", "-h", "127.0.0.1", "-P",
                       str(self.srv.port), "-u", "no_such_account_here", "--test-login")
        self.assertEqual(run.returncode, 1)
        self.assertIn("Access denied for user 'no_such_account_here'@'127.0.0.1'", run.stderr)
        run = self.cli("-S", "/tmp/no-such-dir/sock", "-u", self.me, "--test-login")
        self.assertEqual(run.returncode, 1)
        self.assertIn("connect failed to /tmp/no-such-dir/sock: No such file or directory",
                      run.stderr)


class LockedTableTest(unittest.TestCase):
    """A dump held up by a table locked from another connection: the worker waits inside a
    receive, which lets the tests look at it while it runs and cancel it there. The table's
    name holds an escape sequence that would retitle a terminal, shown escaped."""

    TABLE = "counts\x1b]0;pwned\x07"
    SHOWN = r"counts\x1b]0;pwned\x07"

    def setUp(self):
        self.srv = server_or_skip(self)
        self.db = "cli_test_lock"
        self.srv.sql(f"DROP DATABASE IF EXISTS {self.db}; CREATE DATABASE {self.db}")
        # The server's row estimate is brought up to date: the progress line shows it.
        self.srv.sql(SAMPLE_SQL + f"RENAME TABLE counts TO `{self.TABLE}`;"
                     f"ANALYZE TABLE `{self.TABLE}`;", self.db)
        self.tmp = tempfile.TemporaryDirectory(prefix="cli_test_lock_")
        self.out = os.path.join(self.tmp.name, "locked.sql")
        self.locker = subprocess.Popen(self.srv.client_args(self.db), stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, text=True)
        self.locker.stdin.write(f"LOCK TABLES `{self.TABLE}` WRITE;\nSELECT 'locked';\n"
                                "SELECT SLEEP(60);\n")
        self.locker.stdin.flush()
        self.wait_for(lambda: "counts" in self.srv.sql(
            "SHOW OPEN TABLES WHERE In_use > 0", self.db), "the lock")

    def tearDown(self):
        self.release()
        self.srv.sql(f"DROP DATABASE IF EXISTS {self.db}")
        self.tmp.cleanup()

    def release(self):
        """Ends the locking session on the server (a killed client would leave it sleeping
        with the lock for a while), then the client itself."""
        if self.locker.poll() is None:
            ids = self.srv.sql("SELECT ID FROM information_schema.PROCESSLIST WHERE DB='"
                               + self.db + "' AND INFO LIKE 'SELECT SLEEP(60)%'").split()
            for conn_id in ids:
                self.srv.sql(f"KILL {int(conn_id)}")
            try:
                self.locker.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.locker.kill()
                self.locker.wait()
        if not self.locker.stdin.closed:
            self.locker.stdin.close()

    def wait_for(self, cond, what, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            if cond():
                return
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}")

    def dump_waits_on_lock(self):
        rows = self.srv.sql("SELECT STATE FROM information_schema.PROCESSLIST "
                            "WHERE DB='cli_test_lock' AND STATE LIKE '%metadata lock%'")
        return rows.strip() != ""

    def start(self, *args, what=None, **kw):
        """Starts the tool with args; what it dumps: the locked table into self.out unless
        what says otherwise."""
        env = dict(os.environ, MDUMP_PASSWORD=self.srv.password)
        what = what or ["-r", self.out, self.db, self.TABLE]
        return subprocess.Popen([CLI, "-h", self.srv.host, "-P", str(self.srv.port), "-u",
                                 self.srv.user, *args, *what], env=env, **kw)

    def interrupt(self, *args, what=None, sig=signal.SIGINT, status=130, ready=None):
        """Ctrl-C (or sig) while the dump waits on the lock (and once ready() holds, when
        given); the tool's standard error. The wait inside the receive is cut short by the
        cancel: no need to free the lock."""
        proc = self.start(*args, what=what, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
        self.wait_for(self.dump_waits_on_lock, "the dump to wait on the lock")
        if ready:
            self.wait_for(ready, "the run to be ready for the signal")
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, status, err)
        return err

    def read_while_locked(self, proc, stream, until):
        """Collects what proc writes to stream (a file descriptor) until the text holds
        until, then frees the lock and collects the rest; returns it all."""
        shown = b""

        def read_some():
            nonlocal shown
            while select.select([stream], [], [], 0)[0]:
                try:
                    chunk = os.read(stream, 4096)
                except OSError:
                    return
                if not chunk:
                    return
                shown += chunk

        self.wait_for(self.dump_waits_on_lock, "the dump to wait on the lock")
        self.wait_for(lambda: read_some() or until in shown, repr(until), seconds=60)
        self.release()
        end = time.time() + 30
        while proc.poll() is None and time.time() < end:
            read_some()
            time.sleep(0.05)
        read_some()
        os.close(stream)
        self.assertEqual(proc.wait(timeout=5), 0, shown)
        return shown.decode(errors="replace")

    def test_ctrl_c_cancels_a_waiting_dump(self):
        err = self.interrupt()
        self.assertIn("interrupted, cancelling the dump", err)
        # Written atomically: the cancelled dump leaves no file (and no temporary one) behind.
        self.assertIn(f"dump cancelled; {self.out} is as it was", err)
        self.assertEqual(os.listdir(os.path.dirname(self.out)), [])

    def test_hang_up_and_terminate_cancel_like_ctrl_c(self):
        # A dropped remote login (SIGHUP) and SIGTERM end the dump as Ctrl-C does: cancelled,
        # no temporary file left, 128 plus the signal's number for SIGHUP.
        for sig, status in ((signal.SIGHUP, 129), (signal.SIGTERM, 130)):
            with self.subTest(sig=sig):
                err = self.interrupt(sig=sig, status=status)
                self.assertIn(f"dump cancelled; {self.out} is as it was", err)
                self.assertEqual(os.listdir(os.path.dirname(self.out)), [])

    def test_ctrl_c_cancels_every_dump_of_a_run(self):
        other = "cli_test_lock_other"
        self.srv.sql(f"DROP DATABASE IF EXISTS {other}; CREATE DATABASE {other}")
        self.addCleanup(self.srv.sql, f"DROP DATABASE IF EXISTS {other}")
        # One snapshot for both, a file each: the database written before the cancel keeps its
        # file; written atomically, the cancelled one is not there (nor its temporary file); in
        # place, its incomplete part is.
        for args, left, files in (([], "; the one being written is as it was", [f"{other}.sql"]),
                                  (["--no-atomic"], " and the incomplete one",
                                   [f"{other}.sql", f"{self.db}.sql"])):
            with self.subTest(args=args):
                folder = os.path.join(self.tmp.name, "run" + "".join(args)) + "/"

                def other_written(path=os.path.join(folder, f"{other}.sql")):
                    # The other database's file complete: it was written before the wait.
                    try:
                        with open(path, "rb") as f:
                            return f.read().endswith(b"SET TIME_ZONE=@OLD_TIME_ZONE;\n")
                    except OSError:
                        return False

                err = self.interrupt("--no-defaults", *args, ready=other_written,
                                     what=["-r", folder, "--databases", other, self.db])
                self.assertIn("interrupted, cancelling the dump", err)
                self.assertIn(f"dump cancelled; {folder} holds the databases written before"
                              f"{left}\n", err)
                self.assertEqual(sorted(os.listdir(folder)), sorted(files))

    def test_progress_line_on_a_terminal(self):
        master, slave = pty.openpty()
        # A wide terminal: the line is cut to the terminal's width.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
        proc = self.start(stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        text = self.read_while_locked(proc, master, self.SHOWN.encode())
        # Tables done of total and the current table while it waits, the name escaped (with
        # the server's row estimate where it gave one).
        self.assertRegex(text, r"\r\[0/1 table\] " + re.escape(self.SHOWN) +
                         r"  0(/~\d+ rows \(0%\)| rows)")
        self.assertNotIn("\x1b]", text)
        self.assertIn("elapsed", text)
        self.assertIn(f"wrote {self.out}: 1 table, 500 rows", text)

    def test_progress_line_fits_a_narrow_terminal_in_whole_fields(self):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 32, 0, 0))
        proc = self.start(stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        text = self.read_while_locked(proc, master, b" rows")
        fields = [r"\[\d+/\d+ tables?\]( \S+)?", r"\d+(/~\d+)? rows( \(\d+%\))?",
                  r"~\d+:\d\d left", r"\d+(\.\d)? (B|KiB|MiB)( at \d+(\.\d)? (B|KiB|MiB)/s)?",
                  r"\d+:\d\d elapsed"]
        lines = re.findall(r"\r([^\r]*?)\x1b\[K", text)
        self.assertTrue(any(" rows" in line for line in lines), text)
        for line in filter(None, lines):
            self.assertLessEqual(len(line), 31, line)
            for part in line.split("  "):
                self.assertTrue(any(re.fullmatch(f, part) for f in fields), (part, line))

    def run_with_stderr_a_pipe(self, *args, until):
        reader, writer = os.pipe()
        proc = self.start(*args, stdout=subprocess.DEVNULL, stderr=writer)
        os.close(writer)
        text = self.read_while_locked(proc, reader, until)
        self.assertNotIn("\x1b]", text)
        return text

    def test_logs_get_a_plain_line_every_ten_seconds(self):
        text = self.run_with_stderr_a_pipe(until=b"progress: ")
        lines = text.split("\n")
        # A line after ten seconds, while the dump waits; a last one at the end. The row
        # estimate is the server's: a busy server may answer the locked table without one.
        self.assertRegex(lines[0], r"^halvorne-mysqldump-cli: progress: \[0/1 table\] "
                         + re.escape(self.SHOWN) + r"  0(/~\d+)? rows .* elapsed$")
        self.assertRegex(lines[-3], r"^halvorne-mysqldump-cli: progress: \[1/1 table\]"
                         r" .* 500(/~\d+ rows \(100%\)| rows )")
        self.assertIn(f"wrote {self.out}: 1 table, 500 rows", lines[-2])
        self.assertNotIn("\r", text)

    def test_progress_option_forces_the_refreshing_line(self):
        text = self.run_with_stderr_a_pipe("--progress", until=b"\r[0/1 table]")
        self.assertIn("\x1b[K", text)
        self.assertNotIn("progress: ", text)


class CliTlsTest(unittest.TestCase):
    """The --ssl options against the second server, which takes only TLS over TCP, and the
    first one, which offers none."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="cli_tls_test_")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.srv = second_server_or_skip(self)
        self.ca = os.path.join(self.srv.tls_dir, "ca.pem")
        self.srv.sql(f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}")
        self.srv.sql(SAMPLE_SQL, DB)

    def tearDown(self):
        for db in (DB, "cli_test_dst"):
            self.srv.sql(f"DROP DATABASE IF EXISTS {db}")

    def cli(self, *args, srv=None, user=None, files=None):
        srv = srv or self.srv
        env = dict(os.environ, MDUMP_PASSWORD=srv.password if user is None else "")
        head = [CLI]
        if files is None:
            head.append("--no-defaults")
        else:
            path = os.path.join(self.tmp.name, "tls.cnf")
            with open(path, "w") as f:
                f.write(files)
            head += ["--defaults-file", path]
        return subprocess.run(head + ["-h", srv.host, "-P", str(srv.port), "-u",
                                      user or srv.user, *args],
                              env=env, capture_output=True, text=True, timeout=60)

    def test_login_says_whether_and_how_it_is_encrypted(self):
        # The cipher's name: "TLS-..." under TLS 1.2, "TLS1-3-..." under 1.3 (mbed TLS 3.x).
        encrypted = r"^login ok: server \S+, encrypted with TLSv1\.[23], TLS\S+\n$"
        for args in ([], ["--ssl"], ["--ssl-mode", "REQUIRED"], ["--ssl-ca", self.ca],
                     ["--ssl-capath", self.srv.tls_dir],
                     ["--ssl-mode", "verify_identity", "--ssl-ca", self.ca]):
            run = self.cli(*args, "--test-login")
            self.assertEqual(run.returncode, 0, (args, run.stderr))
            self.assertRegex(run.stdout, encrypted)
        first = server_or_skip(self)
        run = self.cli("--test-login", srv=first)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^login ok: server \S+, not encrypted\n$")

    def test_failures_name_their_cause(self):
        other = os.path.join(self.srv.tls_dir, "other-ca.pem")
        first = server_or_skip(self)
        for args, srv, code, text in [
                (["--ssl-ca", other], None, 1,
                 "server certificate verify failed: The certificate is not correctly signed"),
                (["--ssl-mode", "VERIFY_IDENTITY", "--ssl-ca", self.ca, "-h", "127.1"], None, 1,
                 "server name mismatch: 127.1"),
                (["--skip-ssl"], None, 1, "Access denied"),
                (["--ssl"], first, 1, "TLS required but the server does not offer it"),
                (["--ssl-mode", "sometimes"], None, 2, "--ssl-mode takes DISABLED, PREFERRED"),
        ]:
            run = self.cli(*args, "--test-login", srv=srv)
            self.assertEqual(run.returncode, code, (args, run.stderr))
            self.assertIn(text, run.stderr)

    def test_option_files_and_a_parallel_dump_over_verified_tls(self):
        group = f"[client]\nssl-mode=VERIFY_IDENTITY\nssl-ca={self.ca}\n"
        out = os.path.join(self.tmp.name, "tls.sql")
        run = self.cli("-j", "4", "-r", out, DB, files=group)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.srv.restore(out, "cli_test_dst")
        self.assertEqual(self.srv.table_contents("cli_test_dst"), self.srv.table_contents(DB))
        run = self.cli("--test-login", files="[client]\nssl=0\n")
        self.assertEqual(run.returncode, 1)
        self.assertIn("Access denied", run.stderr)

    def test_client_certificate_for_an_account_that_requires_one(self):
        cert = ["--ssl-cert", os.path.join(self.srv.tls_dir, "client.pem"),
                "--ssl-key", os.path.join(self.srv.tls_dir, "client-key.pem")]
        run = self.cli("--test-login", user="mdump_x509")
        self.assertEqual(run.returncode, 1)
        self.assertIn("Access denied", run.stderr)
        run = self.cli(*cert, "--list-databases", user="mdump_x509")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(DB, run.stdout.split("\n"))
        users = os.path.join(self.tmp.name, "users.sql")
        run = self.cli(*cert, "--ssl-ca", self.ca, "--users", "-r", users, user="mdump_x509")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(users) as f:
            self.assertIn("REQUIRE X509", f.read())


if __name__ == "__main__":
    unittest.main()
