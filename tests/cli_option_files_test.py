"""The tool's option files against the real server: which files are read, in which order,
which groups and keys count, includes, and files that others may write or read. Each case
logs in (--test-login); which login the server saw shows which value won. The table runs with
the machine's own /etc/mysql in place and again, in a mount namespace of its own, with a
system file of the case's (or none) in its place."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import CLI, SAMPLE_SQL, server_or_skip  # noqa: E402


def can_replace_etc_mysql():
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /etc/mysql"],
                           capture_output=True)
    return os.path.isdir("/etc/mysql") and probe.returncode == 0


class OptionFilesTest(unittest.TestCase):
    def setUp(self):
        self.srv = server_or_skip(self)
        self.tmp = tempfile.TemporaryDirectory(prefix="cli_option_files_")
        self.good = f"user={self.srv.user}\npassword={self.srv.password}\nport={self.srv.port}\n"

    def tearDown(self):
        self.tmp.cleanup()

    def cases(self):
        srv, good = self.srv, self.good
        port = f"port={srv.port}\n"
        only = f"[client]\nuser=only_user\n{port}"
        # (name, {file: text}, extra arguments, expected: "ok", "denied USER" or "usage TEXT")
        # Files: system (/etc/mysql/my.cnf), home (~/.my.cnf), extra and only (given with
        # --defaults-extra-file / --defaults-file when present), inc.cnf and conf.d/*.cnf.
        return [
            ("home file alone", {"home": "[client]\n" + good}, [], "ok"),
            ("system file alone", {"system": "[client]\n" + good}, [], "ok"),
            ("home wins over system",
             {"system": "[client]\n" + good, "home": "[client]\nuser=from_home\n"}, [],
             "denied from_home"),
            ("extra file wins over home",
             {"home": "[client]\n" + good + "user=from_home\n",
              "extra": "[client]\nuser=from_extra\n"}, [], "denied from_extra"),
            ("command line wins over files",
             {"home": "[client]\n" + good + "user=from_home\n"}, ["-u", srv.user], "ok"),
            ("later line of a file wins",
             {"home": f"[client]\n{good}user=first\n[halvorne-mysqldump]\nuser={srv.user}\n"},
             [], "ok"),
            ("defaults-file reads that file only",
             {"home": "[client]\n" + good, "only": only}, [],
             "denied only_user"),
            ("no-defaults reads none",
             {"home": "[client]\n" + good}, ["--no-defaults", "-u", "nobody_here",
                                             "-P", str(srv.port)], "denied nobody_here"),
            # Any spelling of the file options that the option parser takes means what the
            # full name does, wherever it stands; an abbreviation of two names is refused.
            ("defaults-file=FILE",
             {"home": "[client]\n" + good, "f.cnf": only},
             ["--defaults-file={tmp}/f.cnf"], "denied only_user"),
            ("defaults-file abbreviated, FILE the next argument",
             {"home": "[client]\n" + good, "f.cnf": only},
             ["--defaults-fi", "{tmp}/f.cnf"], "denied only_user"),
            ("defaults-file abbreviated, =FILE",
             {"home": "[client]\n" + good, "f.cnf": only},
             ["--defaults-f={tmp}/f.cnf"], "denied only_user"),
            ("defaults-extra-file abbreviated",
             {"home": "[client]\n" + good + "user=from_home\n",
              "x.cnf": "[client]\nuser=from_extra\n"},
             ["--defaults-extra={tmp}/x.cnf"], "denied from_extra"),
            ("no-defaults abbreviated",
             {"home": "[client]\n" + good}, ["--no-defa", "-u", "nobody_here", "-P", str(srv.port)],
             "denied nobody_here"),
            ("an abbreviation of two options is refused",
             {"home": "[client]\n" + good, "f.cnf": only},
             ["--defaults={tmp}/f.cnf"], "usage ambiguous option --defaults ("),
            ("other programs' groups are left alone",
             {"home": f"[client]\n{good}[mysqldump]\nuser=dump_user\n[mysql]\nport=1\n"}, [],
             "ok"),
            ("client-server group counts",
             {"home": f"[client-server]\n{good}"}, [], "ok"),
            ("keys of other programs are ignored",
             {"home": "[client]\nquick\nquote-names\nmax_allowed_packet = 16M\n"
                      "default-character-set=utf8mb4\n" + good}, [], "ok"),
            ("dashes, underscores, loose- and spaces",
             {"home": f"[client]\n  user = {srv.user}  \nloose-password={srv.password}\n"
                      f"connect_timeout=5\nport = {srv.port} # the test server\n"}, [], "ok"),
            ("include and includedir are followed",
             {"home": "[client]\nuser=from_home\n!include {tmp}/inc.cnf\n"
                      "!includedir {tmp}/conf.d\n",
              "inc.cnf": f"[client]\npassword={srv.password}\n",
              "conf.d/b.cnf": f"[client]\nuser={srv.user}\n",
              "conf.d/a.cnf": f"[client]\n{port}user=a_loses_to_b\n",
              "conf.d/ignored.txt": "[client]\nuser=not_a_cnf_file\n"}, [], "ok"),
            ("a missing include is skipped",
             {"home": "[client]\n" + good + "!include {tmp}/no-such.cnf\n"}, [], "ok"),
            ("quoted values and escapes",
             {"home": f"[client]\nuser=\"{srv.user}\"\npassword='{srv.password}' # note\n"
                      f"{port}"}, [], "ok"),
            ("a file others can write is ignored",
             {"home": "[client]\n" + good + "user=from_home\n",
              "extra": "[client]\nuser=from_extra\n", "mode extra": 0o666}, [],
             "denied from_home", "others can write it"),
            ("a password others can read is used, with a warning",
             {"home": "[client]\n" + good, "mode home": 0o644}, [], "ok",
             "holds a password and others can read it"),
            ("MDUMP_PASSWORD wins over a file's password",
             {"home": "[client]\n" + good, "env": "wrong"}, [], "denied " + srv.user),
            ("a bare password asks on the terminal",
             {"home": "[client]\n" + good + "password\n"}, [], "usage no terminal"),
            ("a missing extra file is an error",
             {"home": "[client]\n" + good}, ["--defaults-extra-file", "{tmp}/nothing.cnf"],
             "usage cannot read option file"),
            ("an option before any group is an error",
             {"home": "user=x\n[client]\n" + good}, [], "usage .my.cnf:1: option before"),
            ("a bad port in a file is an error",
             {"home": "[client]\n" + good + "port=http\n"}, [], "usage bad port in"),
        ]

    def run_case(self, files, args, system_etc, host=("-h", "127.0.0.1")):
        """Lays out the case's files and logs in with them; system_etc: the folder to mount
        over /etc/mysql, or None to keep the machine's own."""
        root = tempfile.mkdtemp(dir=self.tmp.name)
        home = os.path.join(root, "home")
        os.makedirs(os.path.join(root, "conf.d"))
        os.makedirs(home)
        where = {"home": os.path.join(home, ".my.cnf"), "extra": os.path.join(root, "extra.cnf"),
                 "only": os.path.join(root, "only.cnf")}
        if system_etc:
            where["system"] = os.path.join(system_etc, "my.cnf")
        env = dict(os.environ, HOME=home)
        env.pop("MDUMP_PASSWORD", None)
        for name, text in files.items():
            if name.startswith("mode ") or name == "env":
                continue
            path = where.get(name, os.path.join(root, name))
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text.replace("{tmp}", root))
            os.chmod(path, files.get("mode " + name, 0o600))
        if "env" in files:
            env["MDUMP_PASSWORD"] = files["env"]
        cmd = [CLI, *host, "--test-login"]
        if "extra" in files:
            cmd += ["--defaults-extra-file", where["extra"]]
        if "only" in files:
            cmd += ["--defaults-file", where["only"]]
        cmd += [a.replace("{tmp}", root) for a in args]
        if system_etc:
            cmd = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/mysql && exec "$@"',
                   system_etc] + cmd
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60,
                              start_new_session=True)

    def check(self, run, expected, warning):
        kind, _, detail = expected.partition(" ")
        if kind == "ok":
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(run.stdout.startswith("login ok"), run.stdout)
        elif kind == "denied":
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn(f"Access denied for user '{detail}'", run.stderr)
        else:
            self.assertEqual(run.returncode, 2, run.stderr)
            self.assertIn(detail, run.stderr)
        if warning:
            self.assertIn("warning: ", run.stderr)
            self.assertIn(warning, run.stderr)
        elif kind != "usage":
            self.assertNotIn("warning", run.stderr)

    def test_with_the_machines_own_files(self):
        for name, files, args, expected, *warning in self.cases():
            if "system" in files:
                continue
            with self.subTest(name):
                self.check(self.run_case(files, args, None), expected,
                           warning[0] if warning else None)

    def test_with_a_system_file_of_our_own_or_none(self):
        if not can_replace_etc_mysql():
            self.skipTest("no mount namespace to replace /etc/mysql in")
        for name, files, args, expected, *warning in self.cases():
            with self.subTest(name):
                etc = tempfile.mkdtemp(dir=self.tmp.name)
                if "system" in files:
                    path = os.path.join(etc, "my.cnf")
                    with open(path, "w") as f:
                        f.write(files["system"])
                    os.chmod(path, 0o600)
                    files = {k: v for k, v in files.items() if k != "system"}
                self.check(self.run_case(files, args, etc), expected,
                           warning[0] if warning else None)
                shutil.rmtree(etc)

    def test_pipes_devices_folders_and_other_owners_are_ignored_with_the_reason(self):
        # Each is looked at before a byte is read: a named pipe no one writes to would hang the
        # tool, one that someone writes to (or a file another user owns) could send the login
        # elsewhere. The good home file still logs in.
        root = tempfile.mkdtemp(dir=self.tmp.name)
        conf = os.path.join(root, "conf.d")
        os.makedirs(os.path.join(conf, "folder.cnf"))
        os.mkfifo(os.path.join(conf, "pipe.cnf"), 0o600)
        extra_pipe = os.path.join(root, "extra.cnf")
        os.mkfifo(extra_pipe, 0o600)
        others = os.path.join(conf, "others.cnf")
        with open(os.open(others, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("[client]\nuser=from_another_user\n")
        owned = os.geteuid() == 0
        if owned:
            os.chown(others, 54321, 54321)
        home = os.path.join(root, "home")
        os.makedirs(home)
        with open(os.open(os.path.join(home, ".my.cnf"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(f"[client]\n{self.good}!includedir {conf}\n")
        env = dict(os.environ, HOME=home)
        env.pop("MDUMP_PASSWORD", None)
        for extra, reason in ((extra_pipe, "a named pipe, not a file"),
                              ("/dev/null", "a device, not a file")):
            with self.subTest(extra=extra):
                run = subprocess.run([CLI, "-h", "127.0.0.1", "--defaults-extra-file", extra,
                                      "--test-login"], env=env, capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("login ok"), run.stdout)
                for path, why in ((extra, reason),
                                  (os.path.join(conf, "pipe.cnf"), "a named pipe, not a file"),
                                  (os.path.join(conf, "folder.cnf"), "a folder, not a file")):
                    self.assertIn(f"ignoring option file {path}: {why}", run.stderr)
                if owned:
                    self.assertIn(f"ignoring option file {others}: owned by another user",
                                  run.stderr)

    def test_the_tools_group_takes_the_dump_options_under_their_long_names(self):
        # Each case dumps the sample database with the home file's lines in
        # [halvorne-mysqldump]: (lines, extra arguments, what the run says or does).
        srv = self.srv
        srv.sql("DROP DATABASE IF EXISTS cli_group_src; CREATE DATABASE cli_group_src")
        srv.sql(SAMPLE_SQL, "cli_group_src")
        self.addCleanup(srv.sql, "DROP DATABASE IF EXISTS cli_group_src")
        cases = [
            ("threads=2\ncompress=zstd\n", [], "zstd"),
            ("skip-add-drop-table\nno_data = 1\n", [], "no DROP, no INSERT"),
            ("skip-add-drop-table\n", ["--add-drop-table"], "DROP"),
            ("add-drop-table=off\nquiet\n", [], "no DROP, silent"),
            ("thread=8\n", [], "warning {home}:6: unknown option thread"),
            ("loose-no-such-option=1\nquiet\n", [], "silent"),
            ("test-login\n", [], "warning {home}:6: command-line option test-login"),
            ("threads=99\n", [], "usage bad threads in {home}:6: 99 (threads must be 1 to 16)"),
            ("quiet=maybe\n", [], "usage bad quiet in {home}:6: maybe"),
            ("compress\n", [], "usage {home}:6: compress needs a value"),
        ]
        for lines, args, expected in cases:
            with self.subTest(lines=lines, args=args):
                root = tempfile.mkdtemp(dir=self.tmp.name)
                home_file = os.path.join(root, ".my.cnf")
                with open(os.open(home_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                    f.write("[client]\n" + self.good + "[halvorne-mysqldump]\n" + lines)
                out = os.path.join(root, "dump.sql")
                env = dict(os.environ, HOME=root)
                env.pop("MDUMP_PASSWORD", None)
                run = subprocess.run([CLI, "-h", "127.0.0.1", *args, "-r", out, "cli_group_src"],
                                     env=env, capture_output=True, text=True, timeout=60)
                expected = expected.replace("{home}", home_file)
                if expected.startswith("usage "):
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(expected[6:], run.stderr)
                    continue
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(out, "rb") as f:
                    data = f.read()
                if expected == "zstd":
                    self.assertEqual(data[:4], b"\x28\xb5\x2f\xfd")
                    self.assertIn("2 connections", run.stderr)
                    continue
                text = data.decode("utf-8", "replace")
                self.assertEqual("DROP TABLE" in text, "no DROP" not in expected)
                self.assertEqual("INSERT INTO" in text, "no INSERT" not in expected)
                if expected.startswith("warning "):
                    self.assertIn(f"warning: {expected[8:]} in [halvorne-mysqldump], ignored",
                                  run.stderr)
                if "silent" in expected:
                    self.assertEqual(run.stderr, "")

    def test_debian_files_with_a_socket_line_keep_tcp_to_127_0_0_1(self):
        # The system file names a socket in [client-server], as Debian's does, and includes
        # folders of files for other programs: a login to 127.0.0.1 still goes over TCP.
        if not can_replace_etc_mysql():
            self.skipTest("no mount namespace to replace /etc/mysql in")
        etc = tempfile.mkdtemp(dir=self.tmp.name)
        os.makedirs(os.path.join(etc, "conf.d"))
        with open(os.path.join(etc, "my.cnf"), "w") as f:
            f.write("[client-server]\nsocket = /run/mysqld/no-such.sock\n"
                    f"!includedir {etc}/conf.d/\n")
        with open(os.path.join(etc, "conf.d", "mysqldump.cnf"), "w") as f:
            f.write("[mysqldump]\nquick\nquote-names\nmax_allowed_packet\t= 16M\n")
        run = self.run_case({"home": "[client]\n" + self.good}, [], etc)
        self.check(run, "ok", None)

    def test_a_socket_line_serves_a_login_without_a_host(self):
        # Debian's story: root, known by the socket's peer, with no host on the command line
        # and the socket named in the system file.
        if not can_replace_etc_mysql():
            self.skipTest("no mount namespace to replace /etc/mysql in")
        me = pwd.getpwuid(os.geteuid()).pw_name
        self.srv.sql(f"CREATE USER IF NOT EXISTS '{me}'@'localhost' IDENTIFIED VIA unix_socket;"
                     f"ALTER USER '{me}'@'localhost' IDENTIFIED VIA unix_socket")
        etc = tempfile.mkdtemp(dir=self.tmp.name)
        with open(os.path.join(etc, "my.cnf"), "w") as f:
            f.write(f"[client-server]\nsocket = {self.srv.socket}\n")
        run = self.run_case({}, ["-u", me], etc, host=())
        self.check(run, "ok", None)


if __name__ == "__main__":
    unittest.main()
