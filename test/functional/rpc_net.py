#!/usr/bin/env python3
"""Test the network-state commands on a running regtest node without peers:
getnetworkinfo with the five networks and the proxies of -proxy and -onion,
getnettotals, getconnectioncount and setnetworkactive."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal


class NetTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1", "-proxy=127.0.0.1:9050", "-onion=127.0.0.2:9051"]]

    def run_test(self):
        node = self.nodes[0]
        info = node.getnetworkinfo()
        assert_equal(info["protocolversion"], 70016)
        assert_equal((info["connections"], info["connections_in"], info["connections_out"]), (0, 0, 0))
        assert_equal(info["networkactive"], True)
        assert_equal(info["warnings"], [])
        proxies = {n["name"]: (n["proxy"], n["reachable"], n["limited"]) for n in info["networks"]}
        assert_equal(list(proxies), ["ipv4", "ipv6", "onion", "i2p", "cjdns"])
        assert_equal(proxies["ipv4"], ("127.0.0.1:9050", True, False))
        assert_equal(proxies["ipv6"], ("127.0.0.1:9050", True, False))
        assert_equal(proxies["onion"], ("127.0.0.2:9051", True, False))
        assert_equal(proxies["i2p"][0], "")

        totals = node.getnettotals()
        assert_equal(totals["totalbytessent"], 0)
        assert_equal(totals["uploadtarget"], {"timeframe": 86400, "target": 0, "target_reached": False,
                                              "serve_historical_blocks": True, "bytes_left_in_cycle": 0,
                                              "time_left_in_cycle": 0})

        assert_equal(node.getconnectioncount(), 0)
        assert_equal(node.setnetworkactive(False), False)
        assert_equal(node.getnetworkinfo()["networkactive"], False)
        assert_equal(node.setnetworkactive(True), True)


if __name__ == "__main__":
    NetTest().main()
