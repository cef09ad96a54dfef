"""A host process that brings its own my_close and my_read_row (here a preloaded library whose
versions abort): the library's own calls stay inside it, so a dump still works."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import BUILD_DIR, CLI, SAMPLE_SQL, server_or_skip  # noqa: E402

DB = "interposer_test_src"
INTERPOSER = os.path.join(BUILD_DIR, "tests", "abort_interposer.so")


class InterposerTest(unittest.TestCase):
    def test_dump_with_aborting_my_close_and_my_read_row_preloaded(self):
        srv = server_or_skip(self)
        srv.sql(f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}")
        self.addCleanup(srv.sql, f"DROP DATABASE IF EXISTS {DB}; "
                                 "DROP DATABASE IF EXISTS interposer_test_dst")
        srv.sql(SAMPLE_SQL, DB)
        with tempfile.TemporaryDirectory(prefix="interposer_test_") as tmp:
            out = os.path.join(tmp, "dump.sql")
            env = dict(os.environ, LD_PRELOAD=INTERPOSER, MDUMP_PASSWORD=srv.password)
            args = [CLI, "-h", srv.host, "-P", str(srv.port), "-u", srv.user]
            run = subprocess.run(args + ["-r", out, DB], env=env, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            srv.restore(out, "interposer_test_dst")
            self.assertEqual(srv.table_contents("interposer_test_dst"), srv.table_contents(DB))
            run = subprocess.run(args + ["--list-tables", DB], env=env, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
        # The preloaded names do take over the process's own lookups: a call by name aborts.
        probe = subprocess.run([sys.executable, "-c",
                                "import ctypes; ctypes.CDLL(None).my_close(None)"],
                               env=dict(os.environ, LD_PRELOAD=INTERPOSER), capture_output=True)
        self.assertEqual(probe.returncode, -6)


if __name__ == "__main__":
    unittest.main()
