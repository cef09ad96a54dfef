"""The five synchronous calls from Python's ctypes, against the real server when one is set.

Environment: MDUMP_LIBRARY (the .so), MDUMP_TEST_* (the server). Without a server the
server-side checks are skipped, unless MDUMP_TEST_REQUIRE_SERVER=1, which makes that a failure.
"""

import ctypes
import json
import os
import subprocess
import sys
import unittest


def load():
    lib = ctypes.CDLL(os.environ["MDUMP_LIBRARY"])
    for name in ("mdump_version", "mdump_last_error"):
        getattr(lib, name).restype = ctypes.c_char_p
        getattr(lib, name).argtypes = []
    for name in ("mdump_test_connection", "mdump_list_databases", "mdump_list_tables"):
        getattr(lib, name).restype = ctypes.c_char_p
        getattr(lib, name).argtypes = [ctypes.c_char_p]
    return lib


LIB = load()
PORT = os.environ.get("MDUMP_TEST_PORT", "")
HAVE_SERVER = PORT != ""


def call(name, doc):
    """Calls a synchronous function with a document (dict, or None) and parses its reply."""
    text = None if doc is None else json.dumps(doc).encode()
    return json.loads(getattr(LIB, name)(text).decode("utf-8"))


def sql(statements):
    env = os.environ
    subprocess.run(
        ["mariadb", "--no-defaults", "--default-character-set=utf8mb4",
         "-h" + env.get("MDUMP_TEST_HOST", "127.0.0.1"), "-P" + PORT,
         "-u" + env["MDUMP_TEST_USER"], "-p" + env["MDUMP_TEST_PASSWORD"],
         *env.get("MDUMP_TEST_CLIENT_TLS", "").split()],
        input=statements.encode(), check=True)


class WithoutServer(unittest.TestCase):
    def test_version_and_refused_documents(self):
        self.assertEqual(LIB.mdump_version(), b"halvorne-mysqldump 1.0.0")
        self.assertEqual(call("mdump_test_connection", None),
                         {"ok": False, "error": "invalid config json"})
        self.assertEqual(call("mdump_list_tables", {"port": 1}),
                         {"ok": False, "error": "user required"})
        self.assertEqual(LIB.mdump_last_error(), b"user required")


@unittest.skipUnless(HAVE_SERVER or os.environ.get("MDUMP_TEST_REQUIRE_SERVER") == "1",
                     "no test server")
class WithServer(unittest.TestCase):
    DB = "ctypes_smoke_\u00e9"  # json.dumps sends it as a backslash u escape

    @classmethod
    def setUpClass(cls):
        if not HAVE_SERVER:
            raise AssertionError("MDUMP_TEST_REQUIRE_SERVER=1 but MDUMP_TEST_PORT is not set")
        sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s`;"
            "CREATE TABLE `%s`.t1 (i INT) ENGINE=MyISAM; INSERT INTO `%s`.t1 VALUES (1),(2);"
            % ((cls.DB,) * 4))

    @classmethod
    def tearDownClass(cls):
        if HAVE_SERVER:
            sql("DROP DATABASE IF EXISTS `%s`;" % cls.DB)

    def doc(self, **extra):
        d = {"host": os.environ.get("MDUMP_TEST_HOST", "127.0.0.1"), "port": int(PORT),
             "user": os.environ["MDUMP_TEST_USER"], "password": os.environ["MDUMP_TEST_PASSWORD"]}
        d.update(extra)
        return d

    def test_calls(self):
        reply = call("mdump_test_connection", self.doc())
        self.assertTrue(reply["ok"], reply)
        self.assertIn("MariaDB", reply["server_version"])

        reply = call("mdump_list_databases", self.doc())
        self.assertTrue(reply["ok"], reply)
        self.assertIn(self.DB, reply["databases"])

        reply = call("mdump_list_tables", self.doc(database=self.DB))
        self.assertEqual(reply["ok"], True, reply)
        self.assertEqual([t["name"] for t in reply["tables"]], ["t1"])
        self.assertEqual(reply["tables"][0]["rows"], 2)  # MyISAM keeps an exact count

        reply = call("mdump_test_connection", self.doc(password="wrong"))
        self.assertFalse(reply["ok"])
        self.assertIn("Access denied", reply["error"])
        self.assertEqual(LIB.mdump_last_error().decode(), reply["error"])


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
