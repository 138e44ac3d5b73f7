#!/usr/bin/env python3
"""Test the memory pool of a running node: a transaction sent with
sendrawtransaction shows in the pool commands and REST, savemempool writes
the pool file, and a restart with -persistmempool keeps the transaction while
-persistmempool=0 neither loads nor writes the file; importmempool and
savemempool name the file and the reason when they fail, and so does the
stop, which then exits with status 1; the submission
commands (sendrawtransaction, testmempoolaccept, submitpackage) answer their
errors."""

import hashlib
import os
import struct
import urllib.request

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error
from test_framework.write_fault import WriteFault

OP_TRUE = b"\x51"
OP_TRUE_P2WSH = b"\x00\x20" + hashlib.sha256(OP_TRUE).digest()


def compact_size(n):
    return bytes([n]) if n < 253 else b"\xfd" + struct.pack("<H", n)


def spend_op_true(prev_txid, value, fee):
    """A version-2 transaction spending output 0 of prev_txid (paid to the
    OP_TRUE witness script) into one such output, in hexadecimal."""
    tx = struct.pack("<i", 2) + b"\x00\x01"  # version, segwit marker and flag
    tx += compact_size(1) + bytes.fromhex(prev_txid)[::-1] + struct.pack("<I", 0) + compact_size(0)
    tx += struct.pack("<I", 0xFFFFFFFD)
    tx += compact_size(1) + struct.pack("<q", value - fee) + compact_size(len(OP_TRUE_P2WSH)) + OP_TRUE_P2WSH
    tx += compact_size(1) + compact_size(len(OP_TRUE)) + OP_TRUE  # the witness: the script itself
    tx += struct.pack("<I", 0)
    return tx.hex()


class MempoolPersistTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1", "-rest"]]

    def rest(self, path):
        node = self.nodes[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{node.rpc_port}{path}", timeout=30) as reply:
            return reply.read().decode()

    def run_test(self):
        node = self.nodes[0]
        hashes = node.generatetoaddress(101, OP_TRUE_ADDRESS)
        coinbase = node.getblock(hashes[0])["tx"][0]
        value = 50 * 100_000_000

        info = node.getmempoolinfo()
        assert_equal(info["loaded"], True)
        assert_equal(info["size"], 0)

        txid = node.sendrawtransaction(spend_op_true(coinbase, value, 10_000))
        # Sending it again answers with its txid.
        assert_equal(node.sendrawtransaction(spend_op_true(coinbase, value, 10_000)), txid)
        assert_equal(node.getrawmempool(), [txid])
        entry = node.getmempoolentry(txid)
        assert_equal(entry["fees"]["base"], entry["fees"]["chunk"])
        assert_equal(node.getmempoolinfo()["unbroadcastcount"], 1)
        assert_equal(node.getmininginfo()["pooledtx"], 1)
        assert_equal(self.rest("/rest/mempool/contents.json?verbose=false"), '["' + txid + '"]\n')

        saved = node.savemempool()["filename"]
        assert saved.endswith(os.path.join("regtest", "mempool.dat")), saved
        assert os.path.exists(saved)

        self.log("A restart loads the pool file")
        self.restart_node(0)
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="pool file loaded")
        assert_equal(node.getrawmempool(), [txid])
        assert_equal(node.getmempoolinfo()["unbroadcastcount"], 1)

        self.log("-persistmempool=0 neither loads nor writes the file")
        self.restart_node(0, ["-persistmempool=0"])
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="pool load step ran")
        assert_equal(node.getrawmempool(), [])
        self.restart_node(0)
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="pool file loaded")
        assert_equal(node.getrawmempool(), [txid])

        self.log("importmempool of a file it cannot use fails, naming it and why, and keeps the pool; "
                 "of the saved one changes nothing")
        cut = os.path.join(self.tmpdir, "cut.dat")
        with open(saved, "rb") as f, open(cut, "wb") as out:
            # Inside the first transaction, past the header, the key and the count.
            out.write(f.read()[:63])
        for path, reason in ((saved + ".missing", "cannot open {}: No such file or directory (2)"),
                             (self.tmpdir, "cannot open {}: Is a directory (21)"),
                             (cut, "cannot read {}: Unexpected end of file")):
            assert_raises_rpc_error(-1, "Unable to import mempool file: " + reason.format(path), node.importmempool, path)
        assert_equal(node.importmempool(saved), {})
        assert_equal(node.getrawmempool(), [txid])

        self.log("savemempool that cannot write says which file and why, and leaves no temporary file")
        # Only the pool's own file is made to fail: a limit on every write of
        # the process would also fail a flush of the chain state that falls in
        # the window, which stops the node.
        fault = WriteFault(self.build_dir, self.tmpdir)
        node.stop()
        node.start_and_wait(["-rpcdoccheck=1", "-rest"], env=fault.env())
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="pool file loaded")
        temp = saved + ".new"
        os.mkdir(temp)
        assert_raises_rpc_error(-1, f"Unable to dump mempool to disk: cannot create {temp}: Is a directory (21)",
                                node.savemempool)
        os.rmdir(temp)
        before = open(saved, "rb").read()
        fault.arm("from", 1, temp)
        try:
            assert_raises_rpc_error(-1, f"Unable to dump mempool to disk: cannot write {temp}: "
                                    "No space left on device (28)", node.savemempool)
        finally:
            fault.disarm()
        assert not os.path.lexists(temp)
        assert_equal(open(saved, "rb").read(), before)
        assert_equal(node.savemempool()["filename"], saved)

        self.log("A pool file that cannot be written at the stop ends it with status 1, naming the file and why")
        node.stop()
        node.start_and_wait(["-rpcdoccheck=1", "-rest"], env=fault.env())
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="pool file loaded")
        before = open(saved, "rb").read()
        fault.arm("from", 1, "/mempool.dat")
        node.stop(expected_status=1, expected_stderr=None)
        expected = ("Error: A fatal internal error occurred, see debug.log for details: Failed to dump mempool: "
                    f"cannot write {temp}: No space left on device (28)")
        assert expected in node.read_stderr(), node.read_stderr()
        assert_equal(open(saved, "rb").read(), before)
        fault.disarm()
        node.start_and_wait(["-rpcdoccheck=1", "-rest"])
        self.wait_until(lambda: node.getmempoolinfo()["loaded"], what="pool file loaded")
        assert_equal(node.getrawmempool(), [txid])

        self.log("Submission errors")
        assert_raises_rpc_error(-25, None, node.sendrawtransaction, spend_op_true("ab" * 32, value, 10_000))
        assert_raises_rpc_error(-25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)",
                                node.sendrawtransaction, spend_op_true(node.getblock(hashes[1])["tx"][0], value, 10**8))
        assert_raises_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                                node.sendrawtransaction, "00")
        tested = node.testmempoolaccept([spend_op_true(node.getblock(hashes[1])["tx"][0], value, 10_000)])
        assert_equal(tested[0]["allowed"], True)
        assert_equal(node.getrawmempool(), [txid])

        self.log("submitpackage: a parent with its child, and the topology and size errors")
        parent_hex = spend_op_true(node.getblock(hashes[1])["tx"][0], value, 1_000)
        parent_txid = node.testmempoolaccept([parent_hex])[0]["txid"]
        child_hex = spend_op_true(parent_txid, value - 1_000, 20_000)
        result = node.submitpackage([parent_hex, child_hex])
        assert_equal(result["package_msg"], "success")
        assert_equal(len(result["tx-results"]), 2)
        assert_equal(result["replaced-transactions"], [])
        assert parent_txid in node.getrawmempool()
        # Two unrelated transactions are no child with its parents.
        unrelated = spend_op_true(node.getblock(hashes[2])["tx"][0], value, 1_000)
        assert_raises_rpc_error(-25, "package topology disallowed. not child-with-parents or parents depend on each other.",
                                node.submitpackage, [unrelated, spend_op_true("cd" * 32, value, 1_000)])
        assert_raises_rpc_error(-8, "Array must contain between 1 and 25 transactions.", node.submitpackage, [])

        self.log("A pool size below the cluster limit stops start-up")
        node.stop()
        node.assert_start_raises_init_error(["-maxmempool=1"], "-maxmempool must be at least")


if __name__ == "__main__":
    MempoolPersistTest().main()
