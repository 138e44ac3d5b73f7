#!/usr/bin/env python3
"""Headers from the yespower era (-testactivationheight=yespower@N on
regtest): nodes mine and sync across the activation height, and a peer that
sends a header whose double-SHA-256 hash meets the target but whose yespower
hash does not is disconnected, while a header that meets the target only by
yespower is stored."""

import io

from test_framework.messages import CBlockHeader, msg_headers
from test_framework.p2p import P2PInterface
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, segwit_address

ADDRESS = segwit_address("qdrt", 0, bytes(20))
ACTIVATION = 5
ARGS = [f"-testactivationheight=yespower@{ACTIVATION}"]


def target_of(bits):
    return (bits & 0x7FFFFF) << (8 * ((bits >> 24) - 3))


class YespowerHeadersTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 3

    def setup_nodes(self):
        self.add_nodes(self.num_nodes)
        for node in self.nodes:
            node.start_and_wait(ARGS + ["-debug=net"])
        self.connect_nodes(1, 0)

    def header_on(self, node, nonce):
        tip = CBlockHeader()
        tip.read_header(io.BytesIO(bytes.fromhex(node.getblockheader(node.getbestblockhash(), False))))
        return CBlockHeader(version=tip.version, prev_block=tip.hash, merkle_root=0x1234, time_=tip.time + 1,
                            bits=tip.bits, nonce=nonce)

    def meets_by_yespower(self, header):
        """The judge is a third node with the same rules: submitheader checks the proof of work."""
        try:
            self.nodes[2].submitheader(header.serialize_header().hex())
            return True
        except Exception as e:
            assert "high-hash" in str(e), e
            return False

    def run_test(self):
        node0, node1, judge = self.nodes
        self.log("Mine across the activation height; the other node syncs and checks every header")
        node0.generatetoaddress(ACTIVATION + 5, ADDRESS)
        self.sync_blocks([node0, node1])
        assert_equal(node1.getblockcount(), ACTIVATION + 5)
        for height in range(1, ACTIVATION + 6):
            judge.submitheader(node0.getblockheader(node0.getblockhash(height), False))

        self.log("Find a nonce that passes double SHA-256 but fails yespower, and one the other way round")
        target = target_of(self.header_on(node1, 0).bits)
        sha_only = yespower_only = None
        nonce = 0
        while sha_only is None or yespower_only is None:
            header = self.header_on(node1, nonce)
            by_sha = header.hash <= target
            if (by_sha and sha_only is None) or (not by_sha and yespower_only is None):
                by_yespower = self.meets_by_yespower(header)
                if by_sha and not by_yespower:
                    sha_only = header
                elif not by_sha and by_yespower:
                    yespower_only = header
            nonce += 1

        self.log("The header that meets the target only by yespower is stored")
        peer = node1.add_p2p_connection(P2PInterface())
        peer.send_message(msg_headers([yespower_only]))
        peer.sync_with_ping()
        assert_equal(node1.getblockheader(yespower_only.hash_hex)["height"], ACTIVATION + 6)

        self.log("The header that meets it only by double SHA-256 costs the peer its connection")
        with node1.assert_debug_log(["Misbehaving: peer=", "invalid header received"]):
            peer.send_message(msg_headers([sha_only]))
            peer.wait_for_disconnect()
        assert node1.getblockcount() == ACTIVATION + 5


if __name__ == "__main__":
    YespowerHeadersTest().main()
