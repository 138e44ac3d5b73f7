#!/usr/bin/env python3
"""Start-up refusals: each row ends the node with exit status 1 and a clear
line after "Error: " on stderr, before or after the sanity checks."""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal
from test_framework.write_fault import WriteFault


class InitErrorsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        conf_dir = os.path.join(self.tmpdir, "conf_is_a_directory")
        os.mkdir(conf_dir)
        missing_dir = os.path.join(self.tmpdir, "missing")
        a_file = os.path.join(self.tmpdir, "a_file")
        with open(a_file, "w", encoding="utf8") as f:
            f.write("not a directory\n")

        def conf_lines(*lines):
            return lambda node: node.write_config(list(lines))

        # (arguments, text expected after "Error: ", set-up before the start)
        rows = [
            (["-foo"], "Error parsing command line arguments: Invalid parameter -foo", None),
            (["foo"], "Command line contains unexpected token 'foo', see quendald -h for a list of options.", None),
            (["-ipcbind=unix"], "Error parsing command line arguments: Invalid parameter -ipcbind=unix", None),
            (["-daemon"], "-daemon is not supported on this operating system", None),
            (["-daemonwait"], "-daemon is not supported on this operating system", None),
            (["-testnet4"], "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. "
                            "Can use at most one.", None),
            ([], "Error reading configuration file: parse error on line ", conf_lines("this line has no equals sign")),
            ([f"-conf={conf_dir}"], f'Error reading configuration file: Config file "{conf_dir}" is a directory.', None),
            ([f"-datadir={missing_dir}"], f'Specified data directory "{missing_dir}" does not exist.', None),
            # There, but not a directory: named with the reason, not said to be missing.
            ([f"-datadir={a_file}"], f'Cannot access "{a_file}": Not a directory', None),
            ([f"-blocksdir={missing_dir}"], f'Specified blocks directory "{missing_dir}" does not exist.', None),
            ([f"-blocksdir={a_file}"], f'Cannot access "{a_file}": Not a directory', None),
            (["-blocksdir=/dev/zero"], 'Cannot access "/dev/zero": Not a directory', None),
            # A network-only option in the top section only.
            ([], "Config setting for -rpcport only applied on regtest network when in [regtest] section.",
             lambda node: self.write_top_section_option(node)),
            ([], "Settings file could not be read", self.write_bad_settings),
            # A relative include says where it was looked for.
            ([], "Error reading configuration file: Failed to include configuration file absent.conf (looked for "
                 f"{os.path.join(node.datadir, 'absent.conf')}): No such file or directory (2)",
             conf_lines("includeconf=absent.conf")),
            ([f"-pid={missing_dir}/sub/quendald.pid"], "Unable to create the PID file", None),
            (["-asmap=absent.map"], f'Could not find asmap file "{os.path.join(node.chaindir, "absent.map")}"', None),
        ]
        if os.geteuid() != 0:  # root reads files whatever their mode
            unreadable = os.path.join(self.tmpdir, "unreadable.conf")
            with open(unreadable, "w", encoding="utf8") as f:
                f.write("regtest=1\n")
            os.chmod(unreadable, 0)
            rows.append(([f"-conf={unreadable}"],
                         f'Error reading configuration file: specified config file "{unreadable}" could not be opened. '
                         'Permission denied (13).', None))
        for args, message, prepare in rows:
            self.log(f"refusal: {args} -> {message!r}")
            if prepare:
                prepare(node)
            node.assert_start_raises_init_error(args, message)
            node.write_config([])
            settings = os.path.join(node.chaindir, "settings.json")
            if os.path.exists(settings):
                os.remove(settings)

        # After every refusal the node still starts on its directory.
        node.start_and_wait()
        node.stop()

        self.low_disk_space(node)
        self.files_that_are_not_regular(node)
        self.names_quoted_as_excerpts(node)
        self.home_that_cannot_be_looked_at(node)
        self.home_that_is_no_directory(node)
        self.home_of_another_user(node)

    def names_quoted_as_excerpts(self, node):
        """Configuration lines that both programs refuse, each with the same
        text: a name the system cannot look at, or a chain that is not one,
        quoted as an excerpt with its control bytes escaped (a megabyte once
        reached the terminal raw); a chain= inside a network section."""
        loop = os.path.join(self.tmpdir, "loop.conf")
        os.symlink(loop, loop)
        long_component = "\x1b" + "y" * 300
        huge = "y" * (1 << 20)
        deep = "/".join(["y" * 200] * 25)

        def top_section(line):
            node.write_config([])
            with open(node.config_path, encoding="utf8") as f:
                text = f.read()
            with open(node.config_path, "w", encoding="utf8") as f:
                f.write(line + "\n" + text)

        # (the lines added to the regtest section, a line for the top section, arguments, the message)
        rows = [
            ([f"includeconf={long_component}"], None, [],
             f'Cannot access "{node.datadir}/\\x1b{"y" * 300}": File name too long'),
            ([f"includeconf={huge}"], None, [],
             f'Cannot access "{os.path.join(node.datadir, huge)[:4096]}...": File name too long'),
            ([f"includeconf={deep}"], None, [],
             f'Cannot access "{os.path.join(node.datadir, deep)[:4096]}...": File name too long'),
            ([f"includeconf={loop}"], None, [], f'Cannot access "{loop}": Too many levels of symbolic links'),
            ([], "chain=\x1b]0;\x07" + huge, ["-regtest=0"], "Unknown chain \\x1b]0;\\x07" + "y" * 59 + "...."),
            (["chain=main"], None, [], "Error reading configuration file: chain cannot be set in a network section "
                                       "([regtest]); set it at the top of the configuration file or on the command "
                                       "line"),
        ]
        for lines, top_line, args, message in rows:
            self.log(f"both programs refuse {(lines or [top_line])[0][:40]!r}")
            node.write_config(lines)
            if top_line:
                top_section(top_line)
            node.assert_start_raises_init_error(args, message, exact=True)
            cli = subprocess.run([node.quendal_cli, f"-datadir={node.datadir}"] + args + ["getblockcount"],
                                 capture_output=True, text=True, timeout=60 * node.timeout_factor)
            assert_equal((cli.returncode, cli.stderr.strip().removeprefix("Error: ")), (1, message))
        node.write_config([])
        os.remove(loop)

    def low_disk_space(self, node):
        """Too little room at the start is said once, with one prefix: the stop
        that follows has nothing to write and no second error to add."""
        self.log("refusal: 40 MiB free for the blocks")
        # The blocks directory: few writes go there, and each is counted.
        blocks = os.path.join(node.chaindir, "blocks")
        fault = WriteFault(self.build_dir, self.tmpdir)
        fault.arm("free", 40 << 20, blocks)
        node.assert_start_raises_init_error([], f'Disk space is low for "{blocks}"', exact=True, env=fault.env())

    def files_that_are_not_regular(self, node):
        """A file read whole at start-up that is a directory, a FIFO, a device or
        cannot be opened ends the start at once, naming the path and why: a FIFO
        no longer holds the start past SIGTERM, nor a directory's size abort it."""
        base = os.path.join(self.tmpdir, "not_regular")
        os.makedirs(os.path.join(base, "dir"))
        fifo = os.path.join(base, "fifo")
        os.mkfifo(fifo)
        loop = os.path.join(base, "loop")
        os.symlink("loop", loop)
        kinds = [(os.path.join(base, "dir"), "Is a directory (21)"), (fifo, "Not a regular file"),
                 ("/dev/zero", "Not a regular file"), (loop, "Too many levels of symbolic links (40)")]
        if os.geteuid() != 0:  # root reads files whatever their mode; the loop fails for anyone
            unreadable = os.path.join(base, "unreadable")
            with open(unreadable, "wb") as f:
                f.write(b"\0")
            os.chmod(unreadable, 0)
            kinds.append((unreadable, "Permission denied (13)"))

        for path, reason in kinds:
            self.log(f"-asmap={path}: {reason}")
            node.assert_start_raises_init_error([f"-asmap={path}"], f'Could not open asmap file "{path}": {reason}',
                                                timeout=10)
            if path == loop:
                continue  # the configuration file's path is looked at before it is opened
            if not path.endswith("dir"):  # a directory has the text of its own
                node.assert_start_raises_init_error(
                    [f"-conf={path}"],
                    f'Error reading configuration file: specified config file "{path}" could not be opened. {reason}.',
                    timeout=10)
                node.write_config([f"includeconf={path}"])
                node.assert_start_raises_init_error(
                    [], f"Error reading configuration file: Failed to include configuration file {path}: {reason}",
                    timeout=10)
                node.write_config([])

        # The default configuration file is a FIFO: it is there, so it is not
        # passed over as a missing one would be.
        saved = os.path.join(base, "quendal.conf")
        shutil.move(node.config_path, saved)
        os.mkfifo(node.config_path)
        try:
            node.assert_start_raises_init_error(
                ["-regtest"], 'Error reading configuration file: specified config file '
                f'"{node.config_path}" could not be opened. Not a regular file.',
                timeout=10)
        finally:
            os.remove(node.config_path)
            shutil.move(saved, node.config_path)

        # Files of the data directory read at start-up.
        os.makedirs(os.path.join(node.chaindir, "blocks"), exist_ok=True)
        for name, message in [
            ("settings.json", "Settings file could not be read"),
            ("peers.dat", "Invalid or corrupt peers.dat (Cannot open {path}: {reason})"),
            (os.path.join("blocks", "xor.dat"), "Failed to initialize ChainstateManager: Cannot open XOR key file "
                                                "{path}: {reason}"),
        ]:
            path = os.path.join(node.chaindir, name)
            # The block files of the earlier starts need their key back.
            saved = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    saved = f.read()
                os.remove(path)
            for make, reason in [(os.mkfifo, "Not a regular file"), (os.mkdir, "Is a directory (21)")]:
                self.log(f"{name} made by {make.__name__}")
                make(path)
                try:
                    stderr = node.assert_start_raises_init_error([], message.format(path=path, reason=reason),
                                                                 timeout=10)
                    if name == "settings.json":
                        assert reason in stderr, stderr
                finally:
                    (os.rmdir if os.path.isdir(path) else os.remove)(path)
            if saved is not None:
                with open(path, "wb") as f:
                    f.write(saved)

    def home_that_cannot_be_looked_at(self, node):
        """A home whose .quendal is a link to itself fails every look at it, as
        root too; for an ordinary user so does a home without any permission.
        With -datadir the node starts; without, it names the path and stops."""
        loop_home = os.path.join(self.tmpdir, "loop_home")
        os.makedirs(loop_home)
        os.symlink(".quendal", os.path.join(loop_home, ".quendal"))
        homes = [loop_home]
        if os.geteuid() != 0:
            # Like another user's home: it can be seen, but not entered.
            locked_home = os.path.join(self.tmpdir, "locked_home")
            os.makedirs(locked_home)
            os.chmod(locked_home, 0)
            homes.append(locked_home)
        try:
            for home in homes:
                self.log(f"home {home} cannot be looked at")
                env = dict(os.environ, HOME=home)
                node.start_and_wait(env=env)
                assert node.getblockcount() == 0
                node.stop()
                conf = os.path.join(home, ".quendal", "quendal.conf")
                node.assert_start_raises_init_error(["-datadir=", "-regtest"], f'Cannot access "{conf}": ', env=env)
        finally:
            if len(homes) > 1:
                os.chmod(homes[1], 0o700)

        # A blocks directory whose network folder cannot be created is named too.
        loop_blocks = os.path.join(self.tmpdir, "loop_blocks")
        os.makedirs(loop_blocks)
        os.symlink("regtest", os.path.join(loop_blocks, "regtest"))
        node.assert_start_raises_init_error([f"-blocksdir={loop_blocks}"],
                                            f'Cannot access "{os.path.join(loop_blocks, "regtest", "blocks")}": ')

    def home_that_is_no_directory(self, node):
        """A home that is a regular file, a loop of links or a link to nothing:
        with -datadir the node starts and its log does not speak of the home,
        which it does not need; without, it names the home and the reason and
        stops, putting nothing in the current directory."""
        file_home = os.path.join(self.tmpdir, "file_home")
        with open(file_home, "w", encoding="utf8") as f:
            f.write("not a directory\n")
        loop_home = os.path.join(self.tmpdir, "loop_of_links_home")
        os.symlink("loop_of_links_home", loop_home)
        dangling_home = os.path.join(self.tmpdir, "dangling_home")
        os.symlink(os.path.join(self.tmpdir, "nothing_here"), dangling_home)
        had_local_default = os.path.exists(".quendal")
        for home, reason in ((file_home, "Not a directory"), (loop_home, "Too many levels of symbolic links"),
                             (dangling_home, "No such file or directory")):
            self.log(f"home {home}: {reason}")
            env = dict(os.environ, HOME=home)
            with node.assert_debug_log(["Using data directory"],
                                       unexpected_msgs=[f'Home directory "{home}"', "SHGetSpecialFolderPathW()",
                                                        "Default data directory .quendal"]):
                node.start_and_wait(env=env)
            node.stop()
            stderr = node.assert_start_raises_init_error(["-datadir=", "-regtest"], f'Cannot access "{home}": {reason}',
                                                         env=env)
            assert_equal(stderr, f'Error: Cannot access "{home}": {reason}')
        assert_equal(os.path.exists(".quendal"), had_local_default)

    def home_of_another_user(self, node):
        """Root starts the node as nobody with a home of root's that nobody can
        see but not enter, as a service started with another user's HOME."""
        setpriv = shutil.which("setpriv")
        if os.geteuid() != 0 or setpriv is None:
            self.log("not root or no setpriv: no run as another user")
            return
        nobody = pwd.getpwnam("nobody")
        as_nobody = [setpriv, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        if subprocess.run(as_nobody + [node.quendald, "-version"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.log("nobody cannot run the build's quendald: no run as another user")
            return
        # The test's own directories are root's only, and nobody could not even
        # see a home among them; both live in /tmp, which anyone may enter.
        home = tempfile.mkdtemp(prefix="quendal_root_home_", dir="/tmp")
        datadir = tempfile.mkdtemp(prefix="quendal_nobody_", dir="/tmp")
        env = dict(os.environ, HOME=home)
        self.log(f"as nobody, with root's {home} as home")
        try:
            os.chown(datadir, nobody.pw_uid, nobody.pw_gid)
            args = as_nobody + [node.quendald, "-regtest", f"-datadir={datadir}", f"-port={node.p2p_port}",
                                f"-rpcport={node.rpc_port}", "-listen=0", "-connect=0", "-dnsseed=0"]
            process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
            log = os.path.join(datadir, "regtest", "debug.log")
            deadline = time.monotonic() + 60 * node.timeout_factor
            while process.poll() is None and time.monotonic() < deadline:
                if os.path.exists(log) and "Done loading" in open(log, encoding="utf8", errors="replace").read():
                    break
                time.sleep(0.1)
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            _, stderr = process.communicate(timeout=60 * node.timeout_factor)
            assert process.returncode == 0, f"as nobody with -datadir: status {process.returncode}, {stderr!r}"

            result = subprocess.run(as_nobody + [node.quendald, "-regtest", "-datadir="], env=env, text=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60 * node.timeout_factor)
            conf = os.path.join(home, ".quendal", "quendal.conf")
            assert result.returncode == 1, result
            assert f'Error: Cannot access "{conf}": Permission denied' in result.stderr, result.stderr
        finally:
            shutil.rmtree(datadir, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)

    @staticmethod
    def write_top_section_option(node):
        node.write_config([])
        with open(node.config_path, encoding="utf8") as f:
            text = f.read()
        with open(node.config_path, "w", encoding="utf8") as f:
            f.write(f"rpcport={node.rpc_port}\n" + text.replace(f"rpcport={node.rpc_port}\n", ""))

    @staticmethod
    def write_bad_settings(node):
        os.makedirs(node.chaindir, exist_ok=True)
        with open(os.path.join(node.chaindir, "settings.json"), "w", encoding="utf8") as f:
            f.write("{ not json")


if __name__ == "__main__":
    InitErrorsTest().main()
