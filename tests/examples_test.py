"""The README's minimal C and Python hosts, run as written against the real server."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import BUILD_DIR, LIBRARY, SAMPLE_SQL, SOURCE_DIR, server_or_skip  # noqa

DB = "examples_test_src"


class ExamplesTest(unittest.TestCase):
    def setUp(self):
        self.srv = server_or_skip(self)
        self.srv.sql(f"DROP DATABASE IF EXISTS {DB}; CREATE DATABASE {DB}")
        self.srv.sql(SAMPLE_SQL, DB)
        self.tmp = tempfile.TemporaryDirectory(prefix="examples_test_")

    def tearDown(self):
        self.srv.sql(f"DROP DATABASE IF EXISTS {DB}; DROP DATABASE IF EXISTS examples_test_dst")
        self.tmp.cleanup()

    def run_host(self, command, out_path):
        config = json.dumps({"host": self.srv.host, "port": self.srv.port, "user": self.srv.user,
                             "password": self.srv.password, "database": DB,
                             "out_path": out_path})
        run = subprocess.run(command, input=config, capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, MDUMP_LIBRARY=LIBRARY))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        lines = run.stdout.strip().split("\n")
        self.assertEqual(lines[0], "halvorne-mysqldump 1.0.0")
        result = json.loads(lines[-1])
        self.assertEqual(result["ok"], True, result)
        self.assertEqual(result["out_path"], out_path)
        self.assertEqual((result["tables"], result["rows"]), (2, 503))
        self.assertEqual(result["bytes"], os.path.getsize(out_path))
        self.srv.restore(out_path, "examples_test_dst")
        self.assertEqual(self.srv.table_contents("examples_test_dst"),
                         self.srv.table_contents(DB))
        return lines

    def test_c_host(self):
        lines = self.run_host([os.path.join(BUILD_DIR, "examples", "minimal_host")],
                              os.path.join(self.tmp.name, "c.sql"))
        for line in lines[1:-1]:
            self.assertTrue(json.loads(line)["state"] in (1, 2), line)

    def test_python_host(self):
        lines = self.run_host([sys.executable, os.path.join(SOURCE_DIR, "examples",
                                                            "minimal_host.py")],
                              os.path.join(self.tmp.name, "py.sql"))
        self.assertIn("counts: about", "\n".join(lines))


class ReadmeShowsTheExamplesTest(unittest.TestCase):
    def test_the_readme_shows_each_example_as_the_file_that_runs(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for lang, name in (("c", "minimal_host.c"), ("python", "minimal_host.py")):
            with self.subTest(name):
                with open(os.path.join(SOURCE_DIR, "examples", name), encoding="utf-8") as f:
                    self.assertIn(f"```{lang}\n{f.read()}```\n", readme)


if __name__ == "__main__":
    unittest.main()
