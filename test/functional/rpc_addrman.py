#!/usr/bin/env python3
"""Test the address-manager commands on a running regtest node:
addpeeraddress of routable and unroutable addresses, into the new and the
tried table; getaddrmaninfo's counts per network; getrawaddrman's
"bucket/position" keys; getnodeaddresses by network; and the tables surviving a restart through peers.dat."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

PORT = 18444  # the regtest default port


class AddrmanTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        empty = {"new": 0, "tried": 0, "total": 0}
        info = node.getaddrmaninfo()
        assert_equal(list(info), ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"])
        assert all(v == empty for v in info.values())
        assert_equal(node.getrawaddrman(), {"new": {}, "tried": {}})

        assert_equal(node.addpeeraddress("1.2.3.4", PORT), {"success": True})
        assert_equal(node.addpeeraddress("1.2.3.4", PORT), {"error": "failed-adding-to-new", "success": False})
        assert_equal(node.addpeeraddress("127.0.0.1", PORT), {"error": "failed-adding-to-new", "success": False})
        assert_equal(node.addpeeraddress("5.6.7.8", PORT, True), {"success": True})
        assert_equal(node.addpeeraddress("2a00:1450::1", 8338), {"success": True})
        assert_raises_rpc_error(-30, "Invalid IP address", node.addpeeraddress, "localhost", PORT)
        assert_raises_rpc_error(-1, "JSON integer out of range", node.addpeeraddress, "1.2.3.4", 65536)

        info = node.getaddrmaninfo()
        assert_equal(info["ipv4"], {"new": 1, "tried": 1, "total": 2})
        assert_equal(info["ipv6"], {"new": 1, "tried": 0, "total": 1})
        assert_equal(info["all_networks"], {"new": 2, "tried": 1, "total": 3})

        raw = node.getrawaddrman()
        assert_equal(sorted(e["address"] for e in raw["new"].values()), ["1.2.3.4", "2a00:1450::1"])
        assert_equal([e["address"] for e in raw["tried"].values()], ["5.6.7.8"])
        for table, buckets in (("new", 1024), ("tried", 256)):
            for key, entry in raw[table].items():
                bucket, position = (int(x) for x in key.split("/"))
                assert 0 <= bucket < buckets and 0 <= position < 64, key
                assert_equal(entry["source"], entry["address"])
                assert_equal(entry["services"], 9)
                assert "mapped_as" not in entry
        assert_equal(raw["new"][next(k for k, e in raw["new"].items() if e["address"] == "2a00:1450::1")]["network"],
                     "ipv6")

        assert_equal(sorted(a["address"] for a in node.getnodeaddresses(0)), ["1.2.3.4", "2a00:1450::1", "5.6.7.8"])
        assert_equal([a["network"] for a in node.getnodeaddresses(0, "IPv6")], ["ipv6"])
        assert_equal(len(node.getnodeaddresses()), 1)
        assert_raises_rpc_error(-8, "Network not recognized: tor", node.getnodeaddresses, 1, "tor")
        assert_raises_rpc_error(-8, "Address count out of range", node.getnodeaddresses, -1)
        assert_equal(node.getrawaddrman(), raw)

        self.restart_node(0)
        assert_equal(node.getrawaddrman(), raw)


if __name__ == "__main__":
    AddrmanTest().main()
