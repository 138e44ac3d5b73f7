#!/usr/bin/env python3
"""Headers and blocks that arrive while invalidateblock takes blocks off, and
a branch known only by its header, keep the block tree consistent, with its
check run at every step.

A header that comes by submitheader or from a peer, a block by submitblock
and a block mined on the tip by generatetoaddress, each on a block the call
has not reached yet, are marked invalid with the block below them, and the
node keeps running; reconsiderblock takes the marks back. The best header is
the header with the most work that is not invalid, also when it has no data:
getblockchaininfo counts it, and invalidating the tip's branch above a
headers-only sibling leaves the node running."""

from test_framework.authproxy import JSONRPCException
from test_framework.messages import CBlock, CBlockHeader, COutPoint, CTransaction, CTxIn, CTxOut, msg_headers
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, segwit_address

REGTEST_TARGET = 0x7FFFFF << (8 * (0x20 - 3))
BLOCKS = 600
# The call takes this many blocks off; the arrivals land on a block far below
# the tip, which the call reaches well after they came.
TAKEN_OFF = 500
PARENT_DEPTH = 400
OTHER_ADDRESS = segwit_address("qdrt", 0, bytes(20))


def coinbase_block(prev, height, time_, salt):
    """A solved block on prev holding only a coinbase; salt tells blocks apart."""
    number = height.to_bytes((height.bit_length() + 8) // 8, "little")
    coinbase = CTransaction(vin=[CTxIn(COutPoint(), bytes([len(number)]) + number + bytes([1, salt]))],
                            vout=[CTxOut(0, b"\x51")])
    block = CBlock(CBlockHeader(4, prev, 0, time_), [coinbase])
    block.merkle_root = block.calc_merkle_root()
    while block.hash >= REGTEST_TARGET:
        block.nonce += 1
    return block


def status_of(node, blockhash):
    for tip in node.getchaintips():
        if tip["hash"] == blockhash:
            return tip["status"]
    return None


class InvalidateArrivalsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        # The test's peer may send headers of little work, far below the tip.
        self.extra_args = [["-checkblockindex=1", "-whitelist=noban@127.0.0.1"]]

    def run_test(self):
        node = self.nodes[0]
        self.headers_only_sibling(node)
        self.arrivals_during_the_call(node)

    def headers_only_sibling(self, node):
        self.log("A headers-only sibling of the invalidated block becomes the best header")
        node.generatetoaddress(101, OP_TRUE_ADDRESS)
        sibling = node.generateblock(OTHER_ADDRESS, [], False)
        first, _ = node.generatetoaddress(2, OP_TRUE_ADDRESS)
        node.submitheader(sibling["hex"][:160])
        assert_equal(node.getblockchaininfo()["headers"], 103)
        node.invalidateblock(first)
        info = node.getblockchaininfo()
        assert_equal((info["blocks"], info["headers"]), (101, 102))
        assert_equal(status_of(node, sibling["hash"]), "headers-only")
        node.reconsiderblock(first)
        assert_equal(node.getblockchaininfo()["headers"], 103)

    def arrivals_during_the_call(self, node):
        # A wallet follows every block taken off, which makes the call slow
        # enough for a peer's message to land in its middle.
        node.createwallet("w")
        hashes = node.generatetoaddress(BLOCKS, node.wallet_rpc("w").getnewaddress())
        top = node.getblockcount()
        target = node.getblockhash(top - TAKEN_OFF + 1)
        salts = iter(range(1, 256))

        class ByPeer:
            """Connected before the call, so that only the header goes out during it."""
            def __init__(self):
                self.peer = None

            def prepare(self):
                self.peer = node.add_p2p_connection(P2PInterface())

            def __call__(self, parent):
                child = outer.child(node, parent, next(salts))
                self.peer.send_message(msg_headers([child]))
                # Known, or refused (too late) with the peer sent away.
                outer.wait_until(lambda: not self.peer.is_connected or child.hash_hex in
                                 (t["hash"] for t in node.getchaintips()), what="the header to be processed")
                node.disconnect_p2ps()

        outer = self
        arrivals = [
            ("submitheader", lambda parent: node.submitheader(self.child(node, parent, next(salts)).serialize().hex())),
            ("submitblock", lambda parent: node.submitblock(self.child(node, parent, next(salts)).serialize().hex())),
            ("a peer's header", ByPeer()),
            ("generatetoaddress", lambda parent: node.generatetoaddress(1, OTHER_ADDRESS)),
        ]
        for what, send in arrivals:
            self.log(f"{what} during invalidateblock, on a block the call has not reached yet")
            for attempt in range(10):
                parent = node.getblockhash(top - PARENT_DEPTH)
                tips_before = {t["hash"] for t in node.getchaintips()}
                if hasattr(send, "prepare"):
                    send.prepare()
                start = len(node.debug_log_bytes())
                call = node.call_in_background("invalidateblock", target)
                node.wait_for_log(f"height={top - 5} ", start=start)
                try:
                    send(parent)
                except JSONRPCException as e:
                    # Too late: the block below was marked already.
                    self.log(f"refused ({e})")
                call.join()
                assert call.error is None, call.error
                assert_equal(node.getblockheader(target)["confirmations"], -1)
                new = [t for t in node.getchaintips() if t["hash"] not in tips_before and t["status"] != "active"]
                for tip in new:
                    assert_equal(tip["status"], "invalid")
                node.reconsiderblock(target)
                assert_equal(node.getbestblockhash(), hashes[-1])
                if new:
                    break
            else:
                raise AssertionError(f"{what} never arrived during the call")
            self.log(f"marked with the block below it, at attempt {attempt + 1}")

    def child(self, node, parent, salt):
        header = node.getblockheader(parent)
        return coinbase_block(int(parent, 16), header["height"] + 1, header["time"] + 1, salt)


if __name__ == "__main__":
    InvalidateArrivalsTest().main()
