"""Several databases and the accounts with the command-line tool: dumped from one real server
into a folder, restored into a second one of the test's own and compared there; a restored
account logs in."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import CLI, SAMPLE_SQL, SecondServer, server_or_skip  # noqa: E402

# Database names as the files are named after them: odd bytes in a name stay inside DIR.
DBS = {"cli_many_a": "cli_many_a.sql", "cli_many/b@c": "cli_many@002fb@0040c.sql"}


def q(name):
    return "`" + name.replace("`", "``") + "`"


class ManyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = server_or_skip(cls)
        cls.tmp = tempfile.TemporaryDirectory(prefix="cli_many_")
        cls.second = SecondServer(os.path.join(cls.tmp.name, "second"))
        cls.dst = cls.second.server

    @classmethod
    def tearDownClass(cls):
        cls.second.stop()
        cls.tmp.cleanup()

    def setUp(self):
        for db in DBS:
            self.srv.sql(f"DROP DATABASE IF EXISTS {q(db)}; CREATE DATABASE {q(db)}")
            self.srv.sql(SAMPLE_SQL, db)
        self.srv.sql("INSERT INTO counts VALUES (1000, 7)", "cli_many/b@c")

    def tearDown(self):
        for db in DBS:
            self.srv.sql(f"DROP DATABASE IF EXISTS {q(db)}")
        self.srv.sql("DROP USER IF EXISTS cli_many_u@'%'; DROP ROLE IF EXISTS cli_many_role")

    def cli(self, srv, *args):
        env = dict(os.environ, MDUMP_PASSWORD=srv.password)
        return subprocess.run([CLI, "--no-defaults", "-h", srv.host, "-P", str(srv.port), "-u",
                               srv.user, *args], env=env, capture_output=True, text=True,
                              timeout=120)

    def folder(self, name):
        path = os.path.join(self.tmp.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def restore_and_compare(self, path, db):
        self.dst.restore(path, db)
        self.assertEqual(self.dst.table_contents(db), self.srv.table_contents(db), db)

    def test_databases_each_into_its_file_restore_in_a_second_server(self):
        out = self.folder("dbs")
        run = self.cli(self.srv, "--databases", *DBS, "-r", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted(DBS.values()))
        for db, file in DBS.items():
            self.assertIn(f": {db}: wrote {out}/{file}: 2 tables", run.stderr)
            self.restore_and_compare(os.path.join(out, file), db)
        self.assertIn("2 of 2 databases dumped", run.stderr)

    def test_compressed_files_carry_their_suffix_and_restore(self):
        for fmt, suffix, tool in (("zstd", ".sql.zst", ["zstd", "-dc"]),
                                  ("gzip", ".sql.gz", ["gunzip", "-c"])):
            with self.subTest(fmt):
                out = self.folder("packed_" + fmt)
                run = self.cli(self.srv, "--compress", fmt, "--databases", *DBS, "-r", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                files = {db: name.replace(".sql", suffix) for db, name in DBS.items()}
                self.assertEqual(sorted(os.listdir(out)), sorted(files.values()))
                for db, file in files.items():
                    plain = os.path.join(self.tmp.name, f"{fmt}.sql")
                    with open(os.path.join(out, file), "rb") as f, open(plain, "wb") as sql:
                        subprocess.run(tool, stdin=f, stdout=sql, check=True)
                    self.restore_and_compare(plain, db)

    def test_a_compression_level_reaches_every_file_or_is_refused(self):
        # --compress alone gives a folder's files their format, whatever the folder is called.
        # gzip writes the level into its header's XFL byte (RFC 1952): 4 fastest, 2 best.
        files = sorted(name + ".gz" for name in DBS.values())
        for level, xfl in ((1, 4), (9, 2)):
            with self.subTest(level=level):
                out = self.folder(f"level{level}.zst")
                run = self.cli(self.srv, "--compress", "gzip", "--compress-level", str(level),
                               "--databases", *DBS, "-r", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(os.listdir(out)), files)
                for name in files:
                    path = os.path.join(out, name)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(10)[8], xfl, name)
                    subprocess.run(["gunzip", "-t", path], check=True)
        # A level for files written plain is refused, not dropped: a folder's files without
        # --compress (its name, a folder's by its "/", says nothing of them), and the
        # accounts file.
        for args, why in (
                (["--databases", "cli_many_a", "-r", "named.gz/"], "with a folder"),
                (["-A", "-r", "named.zst/"], "with a folder"),
                (["--users", "-r", "users.sql"], "the accounts file is plain SQL")):
            for level in ("5", "15"):
                with self.subTest(args=args, level=level):
                    where = self.folder("refused")
                    run = self.cli(self.srv, *args[:-1], os.path.join(where, args[-1]),
                                   "--compress-level", level)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(f"--compress-level {level} needs a compressed format: {why}",
                                  run.stderr)
                    self.assertEqual(os.listdir(where), [])

    def test_a_compressed_accounts_file_is_refused(self):
        # The accounts file is written plain: a name or --compress that says otherwise is
        # refused before anything is written.
        for args in ((["-r", "users.sql.gz"]), (["-r", "users.sql.zst"]),
                     (["--compress", "zstd", "-r", "users.sql"]),
                     (["--compress", "gzip", "-r", "users.sql"])):
            with self.subTest(args=args):
                where = self.folder("refused_users")
                run = self.cli(self.srv, "--users", *args[:-1], os.path.join(where, args[-1]))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("--users writes the accounts file as plain SQL", run.stderr)
                self.assertEqual(os.listdir(where), [])

    def test_a_failed_database_fails_the_run_and_the_others_are_written(self):
        out = self.folder("some_fail")
        run = self.cli(self.srv, "--databases", "cli_many_a", "cli_many_missing", "-r", out)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(": cli_many_missing: failed: ", run.stderr)
        self.assertIn("1 of 2 databases dumped, 1 failed", run.stderr)
        self.restore_and_compare(os.path.join(out, "cli_many_a.sql"), "cli_many_a")

    def test_all_databases_leaves_out_the_servers_own(self):
        # The second server holds only what the tests put there.
        for db in ("cli_all_x", "cli_all_y"):
            self.dst.sql(f"DROP DATABASE IF EXISTS {db}; CREATE DATABASE {db}")
            self.dst.sql(SAMPLE_SQL, db)
        listed = set(filter(None, self.dst.sql("SHOW DATABASES").split("\n")))
        users = listed - {"information_schema", "performance_schema", "sys", "mysql"}
        self.assertTrue({"cli_all_x", "cli_all_y", "mysql"} <= listed)
        for args, expected in ((["--all-databases"], users), (["-A", "--include-mysql"],
                                                              users | {"mysql"})):
            with self.subTest(args=args):
                out = self.folder("all" + str(len(args)))
                run = self.cli(self.dst, *args, "-r", out)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(os.listdir(out)), sorted(d + ".sql" for d in expected))
        self.dst.restore(os.path.join(out, "cli_all_y.sql"), "cli_all_y_again")
        self.assertEqual(self.dst.table_contents("cli_all_y_again"),
                         self.dst.table_contents("cli_all_y"))

    def test_users_restore_into_a_second_server_and_log_in(self):
        self.srv.sql("DROP USER IF EXISTS cli_many_u@'%'; DROP ROLE IF EXISTS cli_many_role;"
                     "CREATE ROLE cli_many_role;"
                     "GRANT SELECT ON cli_many_a.* TO cli_many_role;"
                     "CREATE USER cli_many_u@'%' IDENTIFIED BY 'cli-many-pw';"
                     "GRANT SELECT, INSERT ON `cli_many/b@c`.* TO cli_many_u@'%';"
                     "GRANT cli_many_role TO cli_many_u@'%';"
                     "SET DEFAULT ROLE cli_many_role FOR cli_many_u@'%'")
        out = self.folder("users")
        run = self.cli(self.srv, "--users", "--databases", "cli_many_a", "-r", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["@users.sql", "cli_many_a.sql"])
        path = os.path.join(out, "@users.sql")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            text = f.read()
        self.assertIn("CREATE USER IF NOT EXISTS `cli_many_u`@`%`", text)
        self.assertIn("CREATE ROLE IF NOT EXISTS `cli_many_role`", text)
        # The hash, never the password.
        self.assertNotIn("cli-many-pw", text)
        hash_ = self.srv.sql("SELECT authentication_string FROM mysql.user "
                             "WHERE User = 'cli_many_u'").strip()
        self.assertIn(f"IDENTIFIED BY PASSWORD '{hash_}'", text)
        self.assertNotIn("mariadb.sys", text)
        # Restored as the second server's root (grants such as PROXY need it), twice: the
        # second run finds the accounts there and changes nothing.
        for _ in range(2):
            with open(path, "rb") as f:
                subprocess.run(["mariadb", "--no-defaults", "-uroot", "--socket",
                                self.dst.socket], stdin=f, check=True)
        self.restore_and_compare(os.path.join(out, "cli_many_a.sql"), "cli_many_a")
        login = subprocess.run(
            ["mariadb", "--no-defaults", "--batch", "--skip-column-names", "-h", self.dst.host,
             "-P", str(self.dst.port), "-u", "cli_many_u", "-pcli-many-pw", *self.dst.client_tls,
             "-e",
             "SHOW GRANTS; SELECT COUNT(*) FROM cli_many_a.counts"],
            capture_output=True, text=True)
        self.assertEqual(login.returncode, 0, login.stderr)
        self.assertEqual(sorted(login.stdout.split("\n")[:-2]),
                         sorted(filter(None, self.srv.sql(
                             "SHOW GRANTS FOR cli_many_u@'%'; SHOW GRANTS FOR cli_many_role")
                             .split("\n"))))
        self.assertEqual(login.stdout.split("\n")[-2], "500")

    def test_a_database_named_users_keeps_its_file_beside_the_accounts(self):
        # No database's file can be named like the accounts file: "@" starts a name's
        # four-digit escape, so a database called users keeps users.sql to itself.
        self.dst.sql("DROP DATABASE IF EXISTS users; CREATE DATABASE users")
        self.dst.sql(SAMPLE_SQL, "users")
        try:
            out = self.folder("users_db")
            run = self.cli(self.dst, "--all-databases", "--users", "-r", out)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("@users.sql", os.listdir(out))
            self.assertIn("users.sql", os.listdir(out))
            with open(os.path.join(out, "@users.sql")) as f:
                accounts = f.read()
            self.assertIn(f"CREATE USER IF NOT EXISTS `{self.dst.user}`@`%`", accounts)
            self.assertNotIn("INSERT INTO", accounts)
            self.dst.restore(os.path.join(out, "users.sql"), "users_again")
            self.assertEqual(self.dst.table_contents("users_again"),
                             self.dst.table_contents("users"))
        finally:
            self.dst.sql("DROP DATABASE IF EXISTS users; DROP DATABASE IF EXISTS users_again")

    def test_users_alone_into_a_file(self):
        path = os.path.join(self.tmp.name, "only-users.sql")
        run = self.cli(self.srv, "--users", "-r", path)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"wrote {path}: ", run.stderr)
        with open(path) as f:
            self.assertIn(f"CREATE USER IF NOT EXISTS `{self.srv.user}`@`%`", f.read())

    def test_usage_errors(self):
        for args in (["--databases", "-r", self.tmp.name], ["--all-databases", "x", "-r", "d"],
                     ["--include-mysql", "--databases", "x", "-r", "d"],
                     ["--databases", "x"], ["--users", "db", "-r", "f"],
                     ["--all-databases", "--databases", "x", "-r", "d"],
                     ["--users", "--test-login"]):
            with self.subTest(args=args):
                run = self.cli(self.srv, *args)
                self.assertEqual(run.returncode, 2, run.stderr)


if __name__ == "__main__":
    unittest.main()
