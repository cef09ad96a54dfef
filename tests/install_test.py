"""cmake --install gives the library, its two headers, the tool and a pkg-config file with
which a host builds; the library exports the nineteen interface functions and nothing else."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import BUILD_DIR, SOURCE_DIR  # noqa: E402

EXPORTS = sorted([
    "mdump_version", "mdump_last_error", "mdump_test_connection", "mdump_list_databases",
    "mdump_list_tables", "mdump_start", "mdump_status", "mdump_progress", "mdump_result",
    "mdump_cancel", "mdump_free",
    "my_connect", "my_close", "my_query", "my_read_meta", "my_read_row", "my_meta_free",
    "my_type_is_numeric", "my_type_is_binary"])


class InstallTest(unittest.TestCase):
    def test_install_and_build_a_host_with_pkg_config(self):
        with tempfile.TemporaryDirectory(prefix="install_test_") as tmp:
            prefix = os.path.join(tmp, "prefix")
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           check=True, capture_output=True)
            pcs = [os.path.join(d, f) for d, _, fs in os.walk(prefix) for f in fs
                   if f == "halvorne-mysqldump.pc"]
            self.assertEqual(len(pcs), 1)
            for header in ("mysqldump.h", "mysql_client.h"):
                self.assertTrue(os.path.isfile(
                    os.path.join(prefix, "include", "halvorne-mysqldump", header)))
            # Moved after installing: the pkg-config file finds its prefix by its own place.
            moved = os.path.join(tmp, "moved")
            shutil.move(prefix, moved)
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pcs[0].replace(prefix, moved)))
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "halvorne-mysqldump"],
                                   env=env, check=True, capture_output=True, text=True).stdout
            host = os.path.join(tmp, "host")
            subprocess.run(["cc", "-Wall", "-Werror", os.path.join(SOURCE_DIR, "examples",
                                                                  "minimal_host.c"),
                            "-o", host, *flags.split()], check=True)
            run = subprocess.run([host], input="{}", capture_output=True, text=True,
                                 env={"PATH": os.environ.get("PATH", "")})
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stdout, "halvorne-mysqldump 1.0.0\n")
            self.assertEqual(run.stderr, "start failed: user, database and out_path required\n")
            tool = os.path.join(moved, "bin", "halvorne-mysqldump-cli")
            run = subprocess.run([tool, "--version"], capture_output=True, text=True)
            self.assertEqual(run.stdout, "halvorne-mysqldump 1.0.0\n")

            libs = [os.path.join(d, f) for d, _, fs in os.walk(moved) for f in fs
                    if f == "halvorne-mysqldump.so"]
            nm = subprocess.run(["nm", "-D", "--defined-only", libs[0]], check=True,
                                capture_output=True, text=True).stdout
            exported = sorted(line.split()[-1] for line in nm.split("\n")
                              if line.strip() and line.split()[1] in "TtWwDdBbRrVvi")
            # Every exported name carries the library's one version node.
            self.assertEqual([n.partition("@@")[0] for n in exported], EXPORTS)
            self.assertEqual({n.partition("@@")[2] for n in exported},
                             {"HALVORNE_MYSQLDUMP_1.0"})


if __name__ == "__main__":
    unittest.main()
