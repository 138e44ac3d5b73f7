#!/usr/bin/env python3
"""The node's peer files: peers.dat, anchors.dat and the -asmap file.

A peers.dat whose counts claim more than the node ever writes is refused at
once, naming the file, and is left as it is; it once made the start allocate
about four times the file's size while SIGTERM went unheard. An anchors.dat
that cannot be read is named in a warning and left alone, also by the clean
stop, which once wrote new anchors over it; the start goes on; a directory
there once ended the start with a library's exception. Too
large an asmap file is named as too large, and a peers.dat that cannot be
replaced at shutdown is named with the reason. A failed write (a full disk)
of the ban list or peers.dat, as the node runs, starts or stops, ends it
through its fatal-error path with status 1, naming the file and the cause,
and leaves the old file as it was."""

import hashlib
import os
import signal
import stat
import struct
import time

from test_framework.authproxy import JSONRPCException
from test_framework.messages import ser_compact_size
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import TestFailure, assert_equal
from test_framework.write_fault import WriteFault

REGTEST_MAGIC = bytes.fromhex("fabfb5da")
ADDR_V2_VERSION = (1 << 29) | 220000
BUCKET_MARKER_BIT = 1 << 30


def address_record():
    """One new-table record: 1.2.3.4:8333 heard from 250.1.1.1."""
    return (struct.pack("<II", ADDR_V2_VERSION, 1_700_000_000) + ser_compact_size(1) + bytes([1, 4, 1, 2, 3, 4])
            + struct.pack(">H", 8333) + bytes([1, 4, 250, 1, 1, 1]) + struct.pack("<qi", 0, 0))


def write_crafted_peers(path, bucket_count, first_list_count, size):
    """A peers.dat of one address whose bucket count and first list's count are
    as given, padded with zeros (each one an index of that address) to size
    bytes; sparse, so it takes no room on the disk."""
    head = (REGTEST_MAGIC + bytes([4, 36]) + bytes(32) + struct.pack("<iii", 1, 0, bucket_count ^ BUCKET_MARKER_BIT)
            + address_record() + struct.pack("<i", first_list_count))
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


class PeerFilesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        self.add_nodes(1)

    def run_test(self):
        node = self.nodes[0]
        node.start_and_wait()
        node.stop()
        self.peers_with_huge_counts(node)
        self.peers_with_a_tail(node)
        self.anchors_that_cannot_be_read(node)
        self.asmap_too_large(node)
        self.peers_not_replaceable_at_shutdown(node)
        self.failed_writes(node)

    def peers_with_huge_counts(self, node):
        peers = os.path.join(node.chaindir, "peers.dat")
        saved = os.path.join(self.tmpdir, "peers.dat.saved")
        os.rename(peers, saved)
        size = 256 << 20
        rows = [
            (1 << 30, 0x7fffffff, "Corrupt AddrMan serialization: bucket count=1073741824, should be in [0, 1024]"),
            (1024, 0x7fffffff, "Corrupt AddrMan serialization: bucket 0 lists 2147483647 entries, should be at most 64"),
        ]
        for bucket_count, list_count, reason in rows:
            self.log(f"peers.dat of {size} bytes with {bucket_count} buckets and {list_count} entries")
            write_crafted_peers(peers, bucket_count, list_count, size)
            before = open(peers, "rb").read(4096)
            start = time.monotonic()
            stderr = node.assert_start_raises_init_error([], f"Invalid or corrupt peers.dat ({reason}).", timeout=20)
            if f'"{peers}"' not in stderr:
                raise TestFailure(f"peers.dat is not named: {stderr!r}")
            elapsed = time.monotonic() - start
            if elapsed > 10 * self.timeout_factor:
                raise TestFailure(f"the refusal took {elapsed:.1f}s")
            # Refused, not replaced.
            assert_equal(os.path.getsize(peers), size)
            assert_equal(open(peers, "rb").read(4096), before)

        self.log("SIGTERM during the read of such a file ends the node within seconds")
        write_crafted_peers(peers, 1 << 30, 0x7fffffff, 1 << 30)
        node.start()
        time.sleep(0.5)
        start = time.monotonic()
        if node.running:
            node.process.send_signal(signal.SIGTERM)
        try:
            status = node.process.wait(timeout=10 * self.timeout_factor)
        except Exception:
            node.kill()
            raise TestFailure("the node did not end within 10s of SIGTERM")
        node.process = None
        if status not in (0, 1):
            raise TestFailure(f"the node ended with status {status}")
        self.log(f"ended with status {status} after {time.monotonic() - start:.1f}s")
        os.remove(peers)
        os.rename(saved, peers)

    def peers_with_a_tail(self, node):
        peers = os.path.join(node.chaindir, "peers.dat")
        size = os.path.getsize(peers)
        head = open(peers, "rb").read()
        for tail in (14, 3 << 30):
            self.log(f"a valid peers.dat with {tail} bytes after its checksum loads; the tail is not read")
            with open(peers, "r+b") as f:
                f.truncate(size + tail)
            with node.assert_debug_log(["Loaded 0 addresses from peers.dat"], timeout=20):
                node.start_and_wait()
            node.stop()
            # The stop writes the file afresh, without the tail.
            assert_equal(open(peers, "rb").read(4), head[:4])
            assert_equal(os.path.getsize(peers), size)

    def anchors_that_cannot_be_read(self, node):
        anchors = os.path.join(node.chaindir, "anchors.dat")

        # One anchor: the record without its source and counters.
        body = REGTEST_MAGIC + ser_compact_size(1) + address_record()[:-18]

        def damaged():
            with open(anchors, "wb") as f:
                f.write(body + bytes(32))

        def valid_with_tail(size):
            def make():
                with open(anchors, "wb") as f:
                    f.write(body + hashlib.sha256(hashlib.sha256(body).digest()).digest())
                    f.truncate(size)
            return make

        def unreadable():
            damaged()
            os.chmod(anchors, 0)

        def too_large():
            damaged()
            os.truncate(anchors, 1 << 40)

        kept = "The file is left as it is."
        # (name, how to make it, texts the warning must hold, whether it stays)
        rows = [
            ("an empty directory", lambda: os.mkdir(anchors), ["Is a directory (21)", kept], True),
            ("a directory with a file", lambda: os.makedirs(os.path.join(anchors, "sub")),
             ["Is a directory (21)", kept], True),
            ("a FIFO", lambda: os.mkfifo(anchors), ["Not a regular file", kept], True),
            ("a link to /dev/zero", lambda: os.symlink("/dev/zero", anchors), ["Not a regular file", kept], True),
            ("1 TiB", too_large, ["File is too large (over 65536 bytes)", kept], True),
            ("valid with a 100 MiB tail", valid_with_tail(100 << 20), ["File is too large (over 65536 bytes)", kept],
             True),
            ("valid with a 3 GiB tail", valid_with_tail(3 << 30), ["File is too large (over 65536 bytes)", kept],
             True),
            ("damaged", damaged, ["is damaged (Checksum mismatch, data corrupted). The file is removed: it only "
                                  "names peers to try first, and the next clean stop writes it afresh."], False),
        ]
        if os.geteuid() != 0:  # root reads files whatever their mode
            rows.append(("unreadable", unreadable, ["Permission denied (13)", kept], True))
        for name, make, texts, stays in rows:
            self.log(f"anchors.dat {name}")
            if os.path.lexists(anchors):
                os.remove(anchors)  # the one each clean stop writes
            make()
            before = self.fingerprint(anchors)
            try:
                with node.assert_debug_log(["No anchors are tried: "] + texts + [anchors, "Done loading"],
                                           timeout=20):
                    node.start_and_wait()
                assert_equal(node.getblockcount(), 0)
                assert_equal(os.path.lexists(anchors), stays)
                if stays:
                    with node.assert_debug_log([f'Anchors are not saved: "{anchors}" could not be read at the start '
                                                "and is kept."]):
                        node.stop()
                    # What could not be read is not replaced by the stop.
                    assert_equal(self.fingerprint(anchors), before)
                else:
                    node.stop()
                    assert os.path.isfile(anchors)
            finally:
                if os.path.isdir(anchors) and not os.path.islink(anchors):
                    for root, dirs, _ in os.walk(anchors, topdown=False):
                        for d in dirs:
                            os.rmdir(os.path.join(root, d))
                    os.rmdir(anchors)
                elif os.path.lexists(anchors):
                    os.remove(anchors)

    @staticmethod
    def fingerprint(path):
        """The kind, mode, size and link target of path, and its first bytes when it is a regular file."""
        st = os.lstat(path)
        target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
        head = None
        if stat.S_ISREG(st.st_mode) and st.st_mode & stat.S_IRUSR:
            with open(path, "rb") as f:
                head = f.read(4096)
        return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_size, target, head

    def asmap_too_large(self, node):
        path = os.path.join(self.tmpdir, "huge.map")
        with open(path, "wb") as f:
            f.truncate(1 << 29)
        self.log(f"-asmap of {1 << 29} bytes")
        node.assert_start_raises_init_error(
            [f"-asmap={path}"], f'Could not open asmap file "{path}": File is too large (over 536870911 bytes)',
            timeout=10)
        os.remove(path)

    def peers_not_replaceable_at_shutdown(self, node):
        peers = os.path.join(node.chaindir, "peers.dat")
        node.start_and_wait()
        os.remove(peers)
        os.makedirs(os.path.join(peers, "sub"))
        self.log("peers.dat a directory at shutdown")
        with node.assert_debug_log([f'SerializeFileDB: Rename-into-place failed: cannot replace "{peers}": ']):
            node.stop(expected_status=1, expected_stderr=None)
        assert f"Cannot write {peers}: " in node.read_stderr()
        assert os.path.isdir(peers)
        os.rmdir(os.path.join(peers, "sub"))
        os.rmdir(peers)

    @staticmethod
    def unwritten_ban(call, *args):
        """The call that changed the list answers that it could not be written."""
        try:
            call(*args)
        except JSONRPCException as e:
            assert_equal(e.error["message"], "Error: The ban list could not be written (see debug.log); the node is stopping")
            return
        raise TestFailure("a ban list that could not be written was answered as written")

    def failed_writes(self, node):
        fault = WriteFault(self.build_dir, self.tmpdir)
        banlist = os.path.join(node.chaindir, "banlist.json")
        peers = os.path.join(node.chaindir, "peers.dat")
        # (what, part of the path (the temporary name too), what makes the node write, the file)
        cases = [
            ("a ban set", "/banlist.json", lambda: self.unwritten_ban(node.setban, "1.2.3.4", "add"), banlist),
            ("the bans cleared", "/banlist.json", lambda: self.unwritten_ban(node.clearbanned), banlist),
            ("the periodic peers.dat", "/peers.", lambda: node.mockscheduler(900), peers),
            ("peers.dat at the stop", "/peers.", lambda: node.rpc.stop(), peers),
        ]
        for what, text, trigger, path in cases:
            self.log(f"a full disk for {what}")
            node.start_and_wait(env=fault.env())
            before = self.fingerprint(path)
            fault.arm("from", 1, text)
            try:
                trigger()
            except (JSONRPCException, OSError):
                pass  # the node may stop before it answers
            node.wait_until_stopped(expected_status=1, expected_stderr=None, timeout=30)
            assert fault.count() > 0, what
            expected = ("Error: A fatal internal error occurred, see debug.log for details: "
                        f"Cannot write {path}: No space left on device (28)")
            if expected not in node.read_stderr():
                raise TestFailure(f"{what}: expected {expected!r} on stderr, got {node.read_stderr()!r}")
            assert_equal(self.fingerprint(path), before)
            fault.disarm()

        self.log("a full disk as a missing peers.dat is created at the start")
        os.remove(peers)
        fault.arm("from", 1, "/peers.")
        node.assert_start_raises_init_error(env=fault.env(),
                                            expected_msg=f"Cannot write {peers}: No space left on device (28)")
        assert not os.path.exists(peers)
        fault.disarm()
        node.start_and_wait()
        assert os.path.isfile(peers)
        node.stop()


if __name__ == "__main__":
    PeerFilesTest().main()
