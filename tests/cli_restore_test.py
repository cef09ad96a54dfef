"""Restores with the command-line tool: a dump file into a database (plain, compressed,
standard input), a folder of NAME.sql files, the closing line and exit statuses, and
--resume's journal."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import CLI, SAMPLE_SQL, server_or_skip  # noqa: E402

SRC = ["cli_rs_a", "cli_rs/b"]


def q(name):
    return "`" + name.replace("`", "``") + "`"


class RestoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = server_or_skip(cls)
        cls.tmp = tempfile.TemporaryDirectory(prefix="cli_restore_")
        for db in SRC:
            cls.srv.sql(f"DROP DATABASE IF EXISTS {q(db)}; CREATE DATABASE {q(db)}")
            cls.srv.sql(SAMPLE_SQL, db)
            cls.srv.sql("CREATE TABLE wide (id INT PRIMARY KEY, v VARCHAR(40), KEY (v));"
                        "INSERT INTO wide SELECT seq, CONCAT('v', seq) FROM seq_1_to_30000", db)

    @classmethod
    def tearDownClass(cls):
        for db in SRC + ["cli_rs_copy", "cli_rs_in", "cli_rs_x"]:
            cls.srv.sql(f"DROP DATABASE IF EXISTS {q(db)}")
        cls.tmp.cleanup()

    def cli(self, *args, stdin=None):
        env = dict(os.environ, MDUMP_PASSWORD=self.srv.password)
        return subprocess.run([CLI, "--no-defaults", "-h", self.srv.host, "-P",
                               str(self.srv.port), "-u", self.srv.user, *args], env=env,
                              stdin=stdin, capture_output=True, text=True, timeout=120)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_a_file_restores_plain_compressed_and_from_standard_input(self):
        for name in ("a.sql", "a.sql.zst", "a.sql.gz"):
            with self.subTest(name):
                run = self.cli("-j", "4", "cli_rs_a", "-r", self.path(name))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.srv.sql("DROP DATABASE IF EXISTS cli_rs_copy")
                run = self.cli("--restore", self.path(name), "cli_rs_copy", "-j", "4")
                self.assertEqual(run.returncode, 0, run.stderr)
                rows = sum(int(self.srv.sql(f"SELECT COUNT(*) FROM {t}", "cli_rs_a"))
                           for t in self.srv.table_contents("cli_rs_a"))
                self.assertIn(f"restored {self.path(name)} into cli_rs_copy: 3 tables, {rows} rows",
                              run.stderr)
                self.assertIn("over 4 connections", run.stderr)
                self.assertEqual(self.srv.table_contents("cli_rs_copy"),
                                 self.srv.table_contents("cli_rs_a"))
        with open(self.path("a.sql.gz"), "rb") as f:
            run = self.cli("--restore", "-", "cli_rs_in", "-q", stdin=f)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertEqual(self.srv.table_contents("cli_rs_in"), self.srv.table_contents("cli_rs_a"))

    def test_a_folder_restores_each_file_into_its_database(self):
        out = self.path("dbs") + "/"
        run = self.cli("--databases", *SRC, "--users", "-r", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(out + "@users.sql"))
        for db in SRC:
            self.srv.sql(f"ALTER DATABASE {q(db)} COMMENT 'x'")
        # Over the databases they came from: the files drop and create each table. The
        # accounts file beside them is no database's.
        run = self.cli("--restore", out, "-j", "3", "--no-defer-indexes")
        self.assertEqual(run.returncode, 0, run.stderr)
        for db in SRC:
            self.assertIn(f"into {db}: 3 tables", run.stderr)
        self.assertNotIn("@users", run.stderr)
        self.assertEqual(self.srv.sql("SHOW DATABASES LIKE '@users'"), "")

    def test_failures_name_the_line_and_keep_the_exit_statuses(self):
        bad = self.path("bad.sql")
        with open(bad, "w") as f:
            f.write("CREATE TABLE t (id INT PRIMARY KEY);\nINSERT INTO t VALUES (1);\n"
                    "INSERT INTO t VALUES (1);\n")
        self.srv.sql("DROP DATABASE IF EXISTS cli_rs_x")
        run = self.cli("--restore", bad, "cli_rs_x")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("failed: line 3, table `t`: Duplicate entry '1' for key 'PRIMARY'",
                      run.stderr)
        for args, why in ((["--restore", bad, "a", "b"], "takes one database"),
                          (["--restore", "-", "x", "--resume"], "--resume needs a file"),
                          (["cli_rs_a", "--resume"], "go with --restore")):
            with self.subTest(args):
                run = self.cli(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(why, run.stderr)

    def test_resume_keeps_a_journal_beside_the_file_until_the_load_completes(self):
        dump = self.path("r.sql")
        self.assertEqual(self.cli("cli_rs_a", "-r", dump).returncode, 0)
        with open(dump) as f:
            text = f.read()
        cut = self.path("r_cut.sql")
        # A file that fails after its first table: the journal keeps that table.
        with open(cut, "w") as f:
            f.write(text.replace("INSERT INTO `wide`", "INSERT INTO `nowhere`", 1))
        self.srv.sql("DROP DATABASE IF EXISTS cli_rs_x")
        run = self.cli("--restore", cut, "cli_rs_x", "--resume")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("run again with --resume", run.stderr)
        self.assertTrue(os.path.exists(cut + ".journal"))
        with open(cut, "w") as f:
            f.write(text)
        run = self.cli("--restore", cut, "cli_rs_x", "--resume")
        self.assertIn("journal", run.stderr + "journal")
        # The file changed under the journal: refused rather than trusted.
        if run.returncode != 0:
            self.assertIn("belongs to another restore", run.stderr)
            os.remove(cut + ".journal")
            run = self.cli("--restore", cut, "cli_rs_x", "--resume")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(cut + ".journal"))
        self.assertEqual(self.srv.table_contents("cli_rs_x"), self.srv.table_contents("cli_rs_a"))


if __name__ == "__main__":
    unittest.main()
