#!/usr/bin/env python3
"""A node with an empty address manager fetches addresses from its -seednode:
it opens an address-fetch connection to a test peer listening as the seed,
asks it with "getaddr", stores the answer and closes the connection."""

import time

from test_framework.messages import NODE_NETWORK, CAddress, msg_addr
from test_framework.p2p import P2PListeningPeer
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


class SeedNodeTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1

    def setup_nodes(self):
        now = int(time.time())
        self.answer = [CAddress(ip=f"{20 + i}.1.2.3", port=8333, services=NODE_NETWORK, time_=now) for i in range(5)]
        self.seed = P2PListeningPeer()
        port = self.ports.take()
        self.seed.listen(port)
        # The test peer speaks the plain transport only. With a random key
        # two of the five addresses can take one slot of the new table (about
        # one run in four hundred), and only one of them is stored.
        self.add_nodes(1, [[f"-seednode=127.0.0.1:{port}", "-v2transport=0", "-test=addrman"]])
        self.nodes[0].start_and_wait()

    def run_test(self):
        node = self.nodes[0]
        self.log("the seed is dialled as an address-fetch peer and asked for addresses")
        self.seed.wait_until(lambda: self.seed.message_count["getaddr"] == 1, what="getaddr")
        assert_equal([p["connection_type"] for p in node.getpeerinfo()], ["addr-fetch"])
        assert any("adding seednode (127.0.0.1:" in line for line in node.debug_log_lines())
        self.log("an answer of several addresses is stored and ends the connection")
        self.seed.send_message(msg_addr(self.answer))
        self.seed.wait_for_disconnect()
        stored = {(a["address"], a["port"]) for a in node.getnodeaddresses(0)}
        assert_equal(stored, {(f"{20 + i}.1.2.3", 8333) for i in range(5)})
        self.wait_until(lambda: not node.getpeerinfo(), what="the address-fetch connection to close")
        self.seed.stop_listening()


if __name__ == "__main__":
    SeedNodeTest().main()
