#!/usr/bin/env python3
"""Damaged database and index files, and files in the way of the ones the node
writes: each ends the start within seconds with a message that names the file
and says why (a huge CURRENT or manifest is refused before it is read, not
read whole past SIGTERM; so is a huge database log; a rebuild is advised
only where it can help), a link to nothing is named as one, and a database log
of nothing but zeros is named when it is dropped. A database that lost its
CURRENT is refused as it is, never made anew over its tables. With the files
back, the node starts on its chain."""

import os
import re
import shutil
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, TestFailure

GIB = 1 << 30


class DatabaseFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def manifest(self, db):
        with open(os.path.join(db, "CURRENT"), encoding="utf8") as f:
            return os.path.join(db, f.read().strip())

    def log_text(self):
        return self.nodes[0].debug_log_bytes().decode("utf8", errors="replace")

    def refused(self, args, stderr_text=None, log_text=None):
        """The start fails within seconds; stderr and debug.log hold the texts."""
        node = self.nodes[0]
        if os.path.exists(node.debug_log_path):
            os.remove(node.debug_log_path)
        started = time.monotonic()
        stderr = node.assert_start_raises_init_error(args, timeout=30)
        took = time.monotonic() - started
        if took > 20:
            raise TestFailure(f"the start took {took:.1f}s to fail")
        if stderr_text is not None and stderr_text not in stderr:
            raise TestFailure(f"expected {stderr_text!r} on stderr, got {stderr!r}")
        if log_text is not None and not re.search(log_text, self.log_text()):
            raise TestFailure(f"no line of debug.log matches {log_text!r}")
        return stderr

    def run_test(self):
        node = self.nodes[0]
        args = ["-txindex", "-blockfilterindex"]
        node.start_and_wait(args)
        node.generatetoaddress(10, OP_TRUE_ADDRESS)
        self.wait_until(lambda: all(i["synced"] for i in node.getindexinfo().values()), what="indexes synced")
        node.stop()

        chain = node.chaindir
        blocks = os.path.join(chain, "blocks")
        chainstate = os.path.join(chain, "chainstate")
        block_index = os.path.join(blocks, "index")
        indexes = os.path.join(chain, "indexes")
        txindex = os.path.join(indexes, "txindex")
        saved = os.path.join(self.tmpdir, "saved")
        shutil.copytree(chain, saved, symlinks=True)

        def restore():
            if os.path.isdir(indexes):
                os.chmod(indexes, 0o755)
            for name in os.listdir(chain):
                path = os.path.join(chain, name)
                if name != "debug.log":
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path)
                    else:
                        os.remove(path)
            for name in os.listdir(saved):
                src, dst = os.path.join(saved, name), os.path.join(chain, name)
                if os.path.isdir(src):
                    shutil.copytree(src, dst, symlinks=True)
                elif name != "debug.log":
                    shutil.copy2(src, dst)

        def sparse(path, size):
            with open(path, "r+b") as f:
                f.truncate(size)

        def in_place_of(path, make):
            os.remove(path) if os.path.isfile(path) else shutil.rmtree(path)
            make(path)

        def regular_file(path):
            with open(path, "w", encoding="utf8") as f:
                f.write("not a directory\n")

        def link_to_nothing(path):
            os.symlink(os.path.join(self.tmpdir, "nothing"), path)

        def log_of(db):
            return next(os.path.join(db, n) for n in sorted(os.listdir(db)) if n.endswith(".log"))

        def zeros(path):
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                f.truncate(0)
                f.truncate(size)

        rows = [
            ("a 1 GiB chainstate/CURRENT",
             lambda: sparse(os.path.join(chainstate, "CURRENT"), GIB), None,
             re.escape(f"{os.path.join(chainstate, 'CURRENT')}: File is too large (over 4096 bytes); it must hold "
                       "one line naming the manifest")),
            ("a 1 GiB blocks/index/CURRENT",
             lambda: sparse(os.path.join(block_index, "CURRENT"), GIB), None,
             re.escape(f"{os.path.join(block_index, 'CURRENT')}: File is too large (over 4096 bytes)")),
            ("a 100 GiB chainstate manifest",
             lambda: sparse(self.manifest(chainstate), 100 * GIB), None,
             re.escape(f"{self.manifest(chainstate)}: File is too large (over 1073741824 bytes) for a database "
                       "manifest")),
            ("a 100 GiB txindex manifest",
             lambda: sparse(self.manifest(txindex), 100 * GIB),
             f"Error opening index database: Fatal LevelDB error: IO error: {self.manifest(txindex)}: File is too "
             "large (over 1073741824 bytes) for a database manifest", None),
            ("a cut txindex manifest",
             lambda: sparse(self.manifest(txindex), 20),
             "Error opening index database: Fatal LevelDB error: Corruption: ", re.escape(f"(database {txindex})")),
            # The database's own error on the next line; a rebuild is offered.
            ("a cut chainstate manifest",
             lambda: sparse(self.manifest(chainstate), 20),
             "Error opening coins database.\nFatal LevelDB error: Corruption: ", None),
            ("a cut blocks/index manifest",
             lambda: sparse(self.manifest(block_index), 20),
             "Error opening block database.\nFatal LevelDB error: Corruption: ", None),
            ("blocks/index a regular file",
             lambda: in_place_of(block_index, regular_file),
             f"Failed to initialize ChainstateManager: Cannot create database directory {block_index}: Not a "
             "directory (20)", None),
            ("indexes a regular file",
             lambda: in_place_of(indexes, regular_file),
             f"Error opening index database: Cannot create database directory {indexes}: Not a directory (20)", None),
            ("indexes/txindex a regular file",
             lambda: in_place_of(txindex, regular_file),
             f"Error opening index database: Cannot create database directory {txindex}: Not a directory (20)", None),
            ("rev00000.dat a directory",
             lambda: in_place_of(os.path.join(blocks, "rev00000.dat"), os.mkdir),
             f"Cannot read undo file {os.path.join(blocks, 'rev00000.dat')}: Is a directory (21)", None),
            ("blk00000.dat of zeros",
             lambda: zeros(os.path.join(blocks, "blk00000.dat")), None,
             r"Block magic mismatch for FlatFilePos\(nFile=0, nPos=[0-9]+\) in "
             + re.escape(os.path.join(blocks, "blk00000.dat")) + ": [0-9a-f]{8} versus expected"),
            ("a 1 TiB chainstate log",
             lambda: sparse(log_of(chainstate), 1 << 40), None,
             re.escape(f"{log_of(chainstate)}: File is too large (over 4294967296 bytes) for a database log")),
            ("a 1 TiB txindex log",
             lambda: sparse(log_of(txindex), 1 << 40),
             f"Error opening index database: Fatal LevelDB error: IO error: {log_of(txindex)}: File is too large "
             "(over 4294967296 bytes) for a database log", None),
            ("blocks a link to nothing",
             lambda: in_place_of(blocks, link_to_nothing), f'Cannot access "{blocks}": Is a link to nothing', None),
            ("blocks/index a link to nothing",
             lambda: in_place_of(block_index, link_to_nothing),
             f"Failed to initialize ChainstateManager: Cannot create database directory {block_index}: Is a link "
             "to nothing", None),
            ("indexes/txindex a link to nothing",
             lambda: in_place_of(txindex, link_to_nothing),
             f"Error opening index database: Cannot create database directory {txindex}: Is a link to nothing", None),
            ("the block filter database a link to nothing",
             lambda: in_place_of(os.path.join(indexes, "blockfilter", "basic", "db"), link_to_nothing),
             "Error opening index database: Cannot create database directory "
             f"{os.path.join(indexes, 'blockfilter', 'basic', 'db')}: Is a link to nothing", None),
            ("blk00000.dat a link to nothing",
             lambda: in_place_of(os.path.join(blocks, "blk00000.dat"), link_to_nothing), None,
             re.escape(f"Unable to open file {os.path.join(blocks, 'blk00000.dat')}: Is a link to nothing")),
            ("rev00000.dat a link to nothing",
             lambda: in_place_of(os.path.join(blocks, "rev00000.dat"), link_to_nothing),
             f"Cannot read undo file {os.path.join(blocks, 'rev00000.dat')}: Is a link to nothing", None),
            ("fltr00000.dat a link to nothing",
             lambda: in_place_of(os.path.join(indexes, "blockfilter", "basic", "fltr00000.dat"), link_to_nothing),
             "Cannot write block filter file "
             f"{os.path.join(indexes, 'blockfilter', 'basic', 'fltr00000.dat')}: Is a link to nothing", None),
            ("fltr00000.dat a FIFO",
             lambda: in_place_of(os.path.join(indexes, "blockfilter", "basic", "fltr00000.dat"), os.mkfifo),
             "Cannot write block filter file "
             f"{os.path.join(indexes, 'blockfilter', 'basic', 'fltr00000.dat')}: Not a regular file", None),
        ]
        if os.geteuid() != 0:
            # Root reads and writes whatever the mode says.
            blk = os.path.join(blocks, "blk00000.dat")
            rows += [
                ("blk00000.dat at mode 444", lambda: os.chmod(blk, 0o444),
                 f"Cannot write block file {blk}: Permission denied (13)", None),
                ("indexes at mode 000", lambda: os.chmod(indexes, 0),
                 f"Error opening index database: Cannot create database directory {txindex}: Permission denied (13)",
                 None),
            ]
        try:
            for what, damage, stderr_text, log_text in rows:
                self.log(what)
                damage()
                self.refused(args, stderr_text, log_text)
                restore()
            if os.geteuid() == 0:
                self.log("skipping CURRENT at mode 000: root reads whatever the mode says")
            for db, name in ([] if os.geteuid() == 0 else [(chainstate, "coins"), (block_index, "block")]):
                current = os.path.join(db, "CURRENT")
                self.log(f"{current} at mode 000: named, and no rebuild offered")
                os.chmod(current, 0)
                stderr = self.refused(args, f"Error opening {name} database.\nFatal LevelDB error: IO error: {current}: "
                                            "Permission denied")
                if "reindex" in stderr:
                    raise TestFailure(f"a rebuild was advised for a file that cannot be read: {stderr!r}")
                restore()

            # A database without its CURRENT is refused with its files as they were.
            lost = [
                ("chainstate", chainstate, os.remove, None),
                ("blocks/index", block_index, link_to_nothing, None),
                ("indexes/txindex", txindex, os.remove, "Error opening index database: Fatal LevelDB error: "),
            ]
            for name, db, damage, stderr_prefix in lost:
                self.log(f"{name}/CURRENT {'removed' if damage is os.remove else 'a link to nothing'}")
                current = os.path.join(db, "CURRENT")
                os.remove(current)
                before = sorted(os.listdir(db))
                if damage is not os.remove:
                    damage(current)
                reason = "No such file, though the database holds " if damage is os.remove else "Is a link to nothing"
                self.refused(args, stderr_prefix and stderr_prefix + current, re.escape(f"{current}: {reason}"))
                after = sorted(n for n in os.listdir(db) if n != "CURRENT")
                if after != before:
                    raise TestFailure(f"{name}: {before} became {after}")
                restore()

            # A log of zeros is no damage LevelDB reports: it is dropped, by name.
            log = next(os.path.join(chainstate, n) for n in sorted(os.listdir(chainstate)) if n.endswith(".log"))
            self.log(f"chainstate/{os.path.basename(log)} of zeros")
            zeros(log)
            sparse(log, 100 << 20)
            if os.path.exists(node.debug_log_path):
                os.remove(node.debug_log_path)
            node.start(args)
            self.wait_until(lambda: f"Database log {log} holds nothing but zeros" in self.log_text(),
                            what="the warning about the log of zeros")
            node.kill()
        finally:
            node.kill()
            restore()

        node.start_and_wait(args)
        assert node.getblockcount() == 10
        node.stop()


if __name__ == "__main__":
    DatabaseFilesTest().main()
