"""Shared helpers of the script tests: where the build is, the real test server, and running
SQL through the mariadb client."""
import os
import subprocess
import unittest

SOURCE_DIR = os.environ.get("MDUMP_SOURCE_DIR", os.path.dirname(os.path.dirname(__file__)))
BUILD_DIR = os.environ.get("MDUMP_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
LIBRARY = os.environ.get("MDUMP_LIBRARY", os.path.join(BUILD_DIR, "halvorne-mysqldump.so"))
CLI = os.path.join(BUILD_DIR, "tools", "halvorne-mysqldump-cli")


class Server:
    def __init__(self, env=os.environ):
        self.host = env.get("MDUMP_TEST_HOST", "127.0.0.1")
        self.port = int(env["MDUMP_TEST_PORT"])
        self.user = env["MDUMP_TEST_USER"]
        self.password = env["MDUMP_TEST_PASSWORD"]
        self.socket = env.get("MDUMP_TEST_SOCKET")
        # The mariadb client's TLS arguments for this server over TCP (none without TLS).
        self.client_tls = env.get("MDUMP_TEST_CLIENT_TLS", "").strip('"').split()

    def client_args(self, database=None):
        args = ["mariadb", "--no-defaults", "--batch", "--skip-column-names",
                "--default-character-set=utf8mb4", "-h", self.host, "-P", str(self.port),
                "-u", self.user, "-p" + self.password, *self.client_tls]
        return args + ([database] if database else [])

    def sql(self, statements, database=None, stdin=None):
        """Runs SQL text (or the file object stdin); returns the tab-separated output, with
        bytes that are not UTF-8 kept as surrogate escapes."""
        run = subprocess.run(self.client_args(database), stdin=stdin,
                             input=None if stdin else statements.encode(),
                             capture_output=True, check=False)
        if run.returncode != 0:
            raise AssertionError(f"SQL failed: {run.stderr.decode(errors='replace')}\n"
                                 f"{(statements or '')[:300]}")
        return run.stdout.decode(errors="surrogateescape")

    def table_contents(self, database):
        """Every table's rows in primary-key order, as the mariadb client prints them, so two
        databases can be compared."""
        names = self.sql("SHOW FULL TABLES WHERE Table_type='BASE TABLE'", database).split("\n")
        out = {}
        for line in filter(None, names):
            name = line.split("\t")[0]
            out[name] = self.sql(f"SELECT * FROM `{name}` ORDER BY 1", database)
        return out

    def restore(self, path, database):
        """Loads a dump file into a fresh database."""
        self.sql(f"DROP DATABASE IF EXISTS `{database}`; CREATE DATABASE `{database}`")
        with open(path, "rb") as f:
            self.sql(None, database, stdin=f)


class SecondServer:
    """A throwaway server of a test's own (for restores that must not meet the first one's
    data or accounts), started in folder and stopped again by stop()."""

    SCRIPT = os.path.join(SOURCE_DIR, "tests", "server", "mariadb-test-server")

    def __init__(self, folder):
        self.folder = folder
        subprocess.run([self.SCRIPT, "start", folder], check=True, capture_output=True)
        env = {}
        with open(os.path.join(folder, "env")) as f:
            for line in f:
                key, _, value = line.removeprefix("export ").strip().partition("=")
                env[key] = value
        self.server = Server(env)

    def stop(self):
        subprocess.run([self.SCRIPT, "stop", self.folder], check=False, capture_output=True)


def server_or_skip(case):
    """The real server of MDUMP_TEST_*; skips the test without one, fails instead in CI."""
    if "MDUMP_TEST_PORT" not in os.environ:
        if os.environ.get("MDUMP_TEST_REQUIRE_SERVER") == "1":
            case.fail("MDUMP_TEST_* variables not set")
        raise unittest.SkipTest("no test server: run tests/server/mariadb-test-server")
    return Server()


def second_server_or_skip(case):
    """The second real server of MDUMP_TEST2_* (TLS only over TCP, its certificates in
    tls_dir); skips without one, fails instead in CI."""
    if "MDUMP_TEST2_PORT" not in os.environ:
        if os.environ.get("MDUMP_TEST_REQUIRE_SERVER") == "1":
            case.fail("MDUMP_TEST2_* variables not set")
        raise unittest.SkipTest("no second test server: scripts/test starts one")
    env = {k.replace("MDUMP_TEST2_", "MDUMP_TEST_"): v for k, v in os.environ.items()
           if k.startswith("MDUMP_TEST2_")}
    srv = Server(env)
    srv.tls_dir = env.get("MDUMP_TEST_TLS_DIR", "")
    return srv


# A small database with the kinds of values a dump must carry through unchanged.
SAMPLE_SQL = """
CREATE TABLE people (
  id INT PRIMARY KEY, name VARCHAR(64), note TEXT, born DATE, score DOUBLE, photo BLOB);
INSERT INTO people VALUES
  (1, 'Ann', 'quote '' and backslash \\\\ and\\nnewline', '1990-01-02', 1.5, X'00FF10'),
  (2, 'Bjørn', NULL, NULL, -0.25, NULL),
  (3, '', '', '2000-02-29', 0, X'');
CREATE TABLE counts (k INT PRIMARY KEY, v BIGINT);
INSERT INTO counts SELECT seq, seq * 1000003 FROM seq_1_to_500;
"""
