#!/usr/bin/env python3
"""The node's chain files when they are damaged, huge or the wrong kind: the
pool and fee files at shutdown, the pool file at start-up, the blocks
directory's key and a -loadblock file. The node never hangs, never replaces
what it could not read, names the file that is wrong and stops on SIGTERM
within seconds."""

import glob
import os
import signal
import stat
import struct
import time

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, TestFailure, assert_equal

# A mempool file header of format 1 (no key) followed by its transaction count.
V1_HEADER = struct.pack("<Q", 1)
TIB = 1 << 40


class ChainFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        node.generatetoaddress(5, OP_TRUE_ADDRESS)
        node.stop()
        self.fifos_at_the_temporary_files(node)
        self.unreadable_mempool_files_are_set_aside(node)
        self.damaged_pool_and_fee_files(node)
        self.huge_mempool_file(node)
        self.loadblock_of_a_huge_file_without_blocks(node)
        self.blocks_key_files(node)

    def path(self, node, name):
        return os.path.join(node.chaindir, name)

    def fifos_at_the_temporary_files(self, node):
        self.log("FIFOs at mempool.dat.new and fee_estimates.dat.new: the shutdown ends and flushes")
        node.start_and_wait()
        node.generatetoaddress(3, OP_TRUE_ADDRESS)
        height = node.getblockcount()
        temps = [self.path(node, "mempool.dat.new"), self.path(node, "fee_estimates.dat.new")]
        for temp in temps:
            os.mkfifo(temp)
        start = time.monotonic()
        with node.assert_debug_log(["Dumped mempool", "Shutdown done"], timeout=10):
            node.rpc.stop()
            node.wait_until_stopped(timeout=20)
        if time.monotonic() - start > 15 * self.timeout_factor:
            raise TestFailure(f"the shutdown took {time.monotonic() - start:.0f}s")
        for temp in temps:
            assert not os.path.lexists(temp), temp
        for name in ("mempool.dat", "fee_estimates.dat"):
            assert stat.S_ISREG(os.lstat(self.path(node, name)).st_mode), name
        # "Shutdown done" comes after the chain state was written; the restart starts at the same tip.
        node.start_and_wait()
        assert_equal(node.getblockcount(), height)
        node.stop()

    def unreadable_mempool_files_are_set_aside(self, node):
        mempool = self.path(node, "mempool.dat")
        kept = [f"Mempool file {mempool} could not be read; it is kept as {mempool}.unreadable-"]
        newer = struct.pack("<Q", 3) + b"\x08" + bytes(8) + bytes(8)
        # (name, how the file is made, what the log must show)
        cases = [
            ("newer version", lambda: self.write(mempool, newer),
             [f"Failed to deserialize mempool data on file {mempool}: version 3 is not one this node can read. "
              "Continuing anyway."]),
            ("directory", lambda: os.mkdir(mempool),
             [f"Failed to open mempool file {mempool}: Is a directory (21). Continuing anyway."]),
            ("FIFO", lambda: os.mkfifo(mempool),
             [f"Failed to open mempool file {mempool}: Not a regular file. Continuing anyway."]),
        ]
        if os.geteuid() != 0:  # root reads files whatever their mode
            def unreadable():
                self.write(mempool, b"")
                os.chmod(mempool, 0)
            cases.append(("mode 000", unreadable,
                          [f"Failed to open mempool file {mempool}: Permission denied (13). Continuing anyway."]))
        for name, make, messages in cases:
            self.log(f"mempool.dat that cannot be read ({name}) is moved aside as it was, and the stop saves the pool")
            self.remove(mempool)
            make()
            before = self.describe(mempool)
            with node.assert_debug_log(messages + kept, timeout=20):
                node.start_and_wait()
                self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="the load step")
            with node.assert_debug_log(["Dumped mempool"], timeout=10):
                node.stop()
            aside = glob.glob(mempool + ".unreadable-*")
            assert_equal(len(aside), 1)
            assert_equal(self.describe(aside[0]), before)
            self.remove(aside[0])
            assert stat.S_ISREG(os.lstat(mempool).st_mode)
            assert not os.path.lexists(mempool + ".new")
        self.remove(mempool)

    def damaged_pool_and_fee_files(self, node):
        """A fee_estimates.dat that is valid but for a huge tail, or too large
        to be the node's, is kept; a cut or damaged estimates file is replaced
        with a warning that says so; a mempool.dat with a huge tail loads and
        is replaced by the stop, a cut one is moved aside; the log names the
        file and says what is wrong, never the stream library's words."""
        mempool = self.path(node, "mempool.dat")
        estimates = self.path(node, "fee_estimates.dat")
        # Whole files of this node to start from.
        node.start_and_wait()
        node.stop()
        good = {name: open(self.path(node, name), "rb").read() for name in ("mempool.dat", "fee_estimates.dat")}
        tail = 3 << 30
        pool_aside = f"Mempool file {mempool} could not be read; it is kept as {mempool}.unreadable-"
        fee_kept = f"Fee estimates file {estimates} is kept: new estimates are not saved over it while it is there."
        replaced = "Continue anyway; the file is replaced when estimates are next saved, as new blocks rebuild what it held."
        # (name, file, its head, its size, what the log must show, what becomes of it: "kept" as it was,
        # "replaced" by a whole file of this node, or "aside": moved aside as it was, and replaced)
        cases = [
            ("mempool.dat valid with a 3 GiB tail", mempool, good["mempool.dat"], tail,
             [f"Mempool file {mempool} has {tail - len(good['mempool.dat'])} bytes after its records; they are not "
              "read."], "replaced"),
            ("mempool.dat cut short", mempool, good["mempool.dat"][:-1], None,
             [f"Failed to deserialize mempool data on file {mempool}: Unexpected end of file; 0 of 0 transactions "
              "were read, the file is unreadable from byte 26. Continuing anyway.", pool_aside], "aside"),
            ("fee_estimates.dat valid with a 3 GiB tail", estimates, good["fee_estimates.dat"], tail,
             [f"Failed to read fee estimates from {estimates}: File is too large (over 67108864 bytes). "
              "Continue anyway.", fee_kept], "kept"),
            ("fee_estimates.dat of 100 MiB zeros", estimates, b"", 100 << 20,
             [f"Failed to read fee estimates from {estimates}: File is too large (over 67108864 bytes). "
              "Continue anyway.", fee_kept], "kept"),
            ("fee_estimates.dat valid with a byte more", estimates, good["fee_estimates.dat"] + b"\x00", None,
             [f"Failed to read fee estimates from {estimates}: Unknown data follows the estimates. {replaced}"], "replaced"),
            ("fee_estimates.dat cut short", estimates, good["fee_estimates.dat"][:1000], None,
             [f"Failed to read fee estimates from {estimates}: Unexpected end of file. {replaced}"], "replaced"),
            ("fee_estimates.dat empty", estimates, b"", None,
             [f"Failed to read fee estimates from {estimates}: Unexpected end of file. {replaced}"], "replaced"),
            ("fee_estimates.dat of an old version", estimates, struct.pack("<ii", 149900, 0), None,
             [f"Failed to read fee estimates from {estimates}: Incompatible old fee estimation data. Version: 149900. "
              f"{replaced}"], "replaced"),
        ]
        for name, path, head, size, messages, outcome in cases:
            self.log(f"{name}: {outcome}, the log says why")
            self.write_sparse(path, head, size if size is not None else len(head))
            before = self.head_and_size(path)
            with node.assert_debug_log(messages, unexpected_msgs=["AutoFile::"], timeout=20):
                node.start_and_wait()
                self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="the load step")
            node.stop()
            if outcome == "kept":
                assert_equal(self.head_and_size(path), before)
                self.write(path, good[os.path.basename(path)])
                continue
            if outcome == "aside":
                aside = glob.glob(path + ".unreadable-*")
                assert_equal(len(aside), 1)
                assert_equal(self.head_and_size(aside[0]), before)
                os.remove(aside[0])
            # Replaced by a whole file of this node.
            assert_equal(open(path, "rb").read(4), good[os.path.basename(path)][:4])
            assert os.path.getsize(path) < 1 << 20
            if path == estimates:
                assert os.path.getsize(path) > 1000
            self.write(path, good[os.path.basename(path)])

    @staticmethod
    def head_and_size(path):
        with open(path, "rb") as f:
            return f.read(4096), os.path.getsize(path)

    def huge_mempool_file(self, node):
        mempool = self.path(node, "mempool.dat")
        # Each 26 zero bytes read as a record of its own: the load reads them
        # one at a time, and stops at once on SIGTERM, leaving the file.
        for count in (2**64 - 1, TIB // 32):
            self.log(f"a sparse 1 TiB mempool.dat claiming {count} transactions: the long load is logged and stops "
                     "on SIGTERM")
            self.write_sparse(mempool, V1_HEADER + struct.pack("<Q", count), TIB)
            with node.assert_debug_log([f"Loading {count} mempool transactions from file..."], timeout=20):
                node.start_and_wait()
            time.sleep(1)
            assert not node.getmempoolinfo()["loaded"]
            self.stop_by_sigterm_within_seconds(node)
            assert_equal(os.path.getsize(mempool), TIB)
            assert_equal(glob.glob(mempool + ".unreadable-*"), [])
        self.remove(mempool)

    def loadblock_of_a_huge_file_without_blocks(self, node):
        self.log("-loadblock of a sparse 1 TiB file without blocks stops on SIGTERM")
        huge = os.path.join(self.tmpdir, "no_blocks.dat")
        self.write_sparse(huge, b"", TIB)
        with node.assert_debug_log([f"Importing blocks file {huge}..."], timeout=20):
            node.start([f"-loadblock={huge}"])
        time.sleep(2)
        self.stop_by_sigterm_within_seconds(node)
        os.remove(huge)

    def blocks_key_files(self, node):
        key = os.path.join(node.chaindir, "blocks", "xor.dat")
        with open(key, "rb") as f:
            good = f.read()
        assert_equal(len(good), 8)
        for size in (0, 5, 17):
            self.log(f"a blocks key file of {size} bytes ends the start naming it")
            self.write(key, (good * 3)[:size])
            node.assert_start_raises_init_error(
                expected_msg=f"Failed to initialize ChainstateManager: XOR key file {key} is {size} bytes long; "
                             "it must be exactly 8 bytes")
            assert_equal(os.path.getsize(key), size)
        if os.geteuid() != 0:  # root writes into a read-only directory
            self.log("a missing key file in a read-only blocks directory ends the start naming it")
            os.remove(key)
            blocks = os.path.dirname(key)
            os.chmod(blocks, 0o555)
            try:
                node.assert_start_raises_init_error(
                    expected_msg=f"Failed to initialize ChainstateManager: Cannot create XOR key file {key}: "
                                 "Permission denied (13)")
            finally:
                os.chmod(blocks, 0o755)
        self.write(key, good)
        node.start_and_wait()
        node.stop()

    def stop_by_sigterm_within_seconds(self, node):
        start = time.monotonic()
        node.process.send_signal(signal.SIGTERM)
        node.wait_until_stopped(timeout=30)
        elapsed = time.monotonic() - start
        if elapsed > 10 * self.timeout_factor:
            raise TestFailure(f"the node took {elapsed:.0f}s to stop after SIGTERM")

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    @staticmethod
    def write_sparse(path, head, size):
        with open(path, "wb") as f:
            f.write(head)
            f.truncate(size)

    @staticmethod
    def remove(path):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)

    @staticmethod
    def describe(path):
        """The kind, mode and content of what stands at path."""
        st = os.lstat(path)
        content = None
        if stat.S_ISREG(st.st_mode) and os.access(path, os.R_OK):
            with open(path, "rb") as f:
                content = f.read()
        return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)


if __name__ == "__main__":
    ChainFilesTest().main()
