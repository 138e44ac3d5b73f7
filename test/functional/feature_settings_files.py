#!/usr/bin/env python3
"""The ban list, the settings file and the configuration files when they are
damaged, too large, the wrong kind or left by something else: a ban list that
cannot be read, or is damaged, is moved aside with its bans, its name and why
logged, and the node starts with no bans and a fresh list;
an oversized settings or configuration file is refused by name as too large
(once an abort or "std::bad_alloc"); a bad line is quoted as a short excerpt;
a link or FIFO at settings.json.tmp is replaced, never written through or
waited on."""

import glob
import json
import os
import shutil
import stat
import subprocess
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal

TIB = 1 << 40
MAX_SETTINGS = 64 << 20
MAX_CONFIG = 16 << 20
BANNED = "1.2.3.4/32"


def make_sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


class SettingsFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        node.setban(BANNED, "add", 10**7)
        node.stop()
        self.ban_list_that_cannot_be_read_is_set_aside(node)
        self.oversized_files_are_refused_by_name(node)
        self.bad_lines_are_quoted_short(node)
        self.settings_temporary_file_is_made_fresh(node)
        self.cli_refuses_an_oversized_conf(node)

    def timed_init_error(self, node, args, message):
        start = time.monotonic()
        stderr = node.assert_start_raises_init_error(args, message, timeout=20)
        if time.monotonic() - start > 10 * self.timeout_factor:
            raise TestFailure(f"the refusal took {time.monotonic() - start:.0f}s")
        return stderr

    def ban_list_that_cannot_be_read_is_set_aside(self, node):
        banlist = os.path.join(node.chaindir, "banlist.json")
        with open(banlist, "rb") as f:
            saved = f.read()
        assert BANNED.encode() in saved

        def fifo(p):
            os.mkfifo(p)

        def zero_link(p):
            os.symlink("/dev/zero", p)

        def loop(p):
            os.symlink(os.path.basename(p), p)

        def content(data):
            def make(p):
                with open(p, "wb") as f:
                    f.write(data)
            return make

        def unreadable(p):
            content(saved)(p)
            os.chmod(p, 0)

        def regular(data):
            return lambda p: stat.S_ISREG(os.lstat(p).st_mode) and open(p, "rb").read() == data

        not_json = "Not valid JSON (damaged or cut short)"
        # (case, how to make the file, reason, check that it is beside the fresh list as it was)
        cases = [
            ("empty", content(b""), not_json, regular(b"")),
            ("not JSON", content(b"1.2.3.4/32 banned"), not_json, regular(b"1.2.3.4/32 banned")),
            ("cut in half", content(saved[:len(saved) // 2]), not_json, regular(saved[:len(saved) // 2])),
            ("[]", content(b"[]"), "Not a JSON object of distinct members", regular(b"[]")),
            ("{}", content(b"{}"), "banned_nets is not an array", regular(b"{}")),
            ("directory", os.mkdir, "Is a directory (21)", os.path.isdir),
            ("FIFO", fifo, "Not a regular file", lambda p: stat.S_ISFIFO(os.lstat(p).st_mode)),
            ("link to /dev/zero", zero_link, "Not a regular file", lambda p: os.readlink(p) == "/dev/zero"),
            ("1 TiB", lambda p: make_sparse(p, TIB), f"File is too large (over {MAX_SETTINGS} bytes)",
             lambda p: os.lstat(p).st_size == TIB),
            ("loop of links", loop, "Too many levels of symbolic links (40)", os.path.islink),
        ]
        if os.geteuid() != 0:  # root reads files whatever their mode
            cases.append(("unreadable", unreadable, "Permission denied (13)",
                          lambda p: stat.S_IMODE(os.lstat(p).st_mode) == 0))
        for name, make, reason, still_there in cases:
            self.log(f"banlist.json: {name}: moved aside, the node starts with no bans and a fresh list")
            os.remove(banlist)
            make(banlist)
            start = time.monotonic()
            with node.assert_debug_log([f"Cannot read the ban list {banlist}: {reason}. It is kept as "
                                        f"{banlist}.unreadable-", "Recreating the banlist database"], timeout=20):
                node.start_and_wait()
            if time.monotonic() - start > 10 * self.timeout_factor:
                raise TestFailure(f"the start took {time.monotonic() - start:.0f}s")
            assert_equal(node.listbanned(), [])
            node.stop()
            aside = glob.glob(banlist + ".unreadable-*")
            assert_equal(len(aside), 1)
            if not still_there(aside[0]):
                raise TestFailure(f"banlist.json ({name}) was not kept as it was")
            with open(banlist, "rb") as f:
                assert_equal(json.loads(f.read())["banned_nets"], [])
            if name == "unreadable":
                os.chmod(aside[0], 0o600)
                os.replace(aside[0], banlist)
                continue  # the kept file itself is read below
            if os.path.isdir(aside[0]) and not os.path.islink(aside[0]):
                os.rmdir(aside[0])
            else:
                os.remove(aside[0])
            with open(banlist, "wb") as f:
                f.write(saved)

        # The bans were never lost: the list, once back in place, gives them back.
        node.start_and_wait()
        assert_equal([b["address"] for b in node.listbanned()], [BANNED])
        node.stop()

    def oversized_files_are_refused_by_name(self, node):
        huge = os.path.join(self.tmpdir, "huge")
        make_sparse(huge, TIB)
        self.log("-conf of 1 TiB")
        self.timed_init_error(node, [f"-conf={huge}"],
                              f'Error reading configuration file: specified config file "{huge}" could not be opened. '
                              f'File is too large (over {MAX_CONFIG} bytes).')
        self.log("-includeconf of 1 TiB")
        node.write_config([f"includeconf={huge}"])
        self.timed_init_error(node, [], f"Error reading configuration file: Failed to include configuration file {huge}: "
                                        f"File is too large (over {MAX_CONFIG} bytes)")
        node.write_config([])

        self.log("settings.json of 1 TiB")
        settings = os.path.join(node.chaindir, "settings.json")
        shutil.move(settings, settings + ".saved")
        make_sparse(settings, TIB)
        stderr = self.timed_init_error(node, [], "Settings file could not be read")
        wanted = f"Settings file {settings} cannot be read: File is too large (over {MAX_SETTINGS} bytes)"
        if wanted not in stderr:
            raise TestFailure(f"expected {wanted!r} on stderr, got {stderr!r}")
        assert_equal(os.path.getsize(settings), TIB)
        shutil.move(settings + ".saved", settings)
        os.remove(huge)

    def bad_lines_are_quoted_short(self, node):
        # A long line of NUL bytes once came back whole on stderr; a file over
        # the limit, after seconds and gigabytes, as the same echo.
        nul = os.path.join(self.tmpdir, "nul.conf")
        with open(nul, "wb") as f:
            f.write(b"\0" * (1 << 20))
        self.log("-conf of 1 MiB of NUL bytes")
        stderr = self.timed_init_error(node, [f"-conf={nul}"],
                                       "Error reading configuration file: parse error on line 1: " + "\\x00" * 64 + "...")
        if len(stderr) > 1000:
            raise TestFailure(f"{len(stderr)} bytes on stderr")
        with open(nul, "ab") as f:
            f.truncate(512 << 20)
        self.log("-conf of 512 MiB of NUL bytes")
        self.timed_init_error(node, [f"-conf={nul}"],
                              f'Error reading configuration file: specified config file "{nul}" could not be opened. '
                              f'File is too large (over {MAX_CONFIG} bytes).')
        os.remove(nul)

    def settings_temporary_file_is_made_fresh(self, node):
        settings = os.path.join(node.chaindir, "settings.json")
        tmp = settings + ".tmp"
        users = os.path.join(self.tmpdir, "users_file")
        content = b"the user's own words\n"
        with open(users, "wb") as f:
            f.write(content)

        def check_untouched():
            with open(users, "rb") as f:
                assert_equal(f.read(), content)
            if os.path.islink(settings) or not os.path.isfile(settings):
                raise TestFailure("settings.json is no longer a file of its own")
            if os.path.lexists(tmp):
                raise TestFailure("settings.json.tmp was left behind")

        self.log("settings.json.tmp a link to a user's file, at start-up and on a write while running")
        os.symlink(users, tmp)
        node.start_and_wait()
        check_untouched()
        os.symlink(users, tmp)
        node.createwallet(wallet_name="w", load_on_startup=True)
        check_untouched()
        os.symlink(users, tmp)
        node.unloadwallet(wallet_name="w", load_on_startup=False)
        node.stop()
        check_untouched()

        self.log("settings.json.tmp a FIFO")
        os.mkfifo(tmp)
        start = time.monotonic()
        node.start_and_wait()
        node.stop()
        if time.monotonic() - start > 30 * self.timeout_factor:
            raise TestFailure(f"start and stop took {time.monotonic() - start:.0f}s")
        check_untouched()

    def cli_refuses_an_oversized_conf(self, node):
        huge = os.path.join(self.tmpdir, "huge_cli.conf")
        make_sparse(huge, TIB)
        self.log("quendal-cli -conf of 1 TiB")
        result = subprocess.run([node.quendal_cli, f"-datadir={node.datadir}", f"-conf={huge}", "getblockcount"],
                                capture_output=True, text=True, timeout=30 * self.timeout_factor)
        assert_equal(result.returncode, 1)
        assert_equal(result.stderr.strip(), f'Error reading configuration file: specified config file "{huge}" could not '
                                            f'be opened. File is too large (over {MAX_CONFIG} bytes).')
        os.remove(huge)


if __name__ == "__main__":
    SettingsFilesTest().main()
