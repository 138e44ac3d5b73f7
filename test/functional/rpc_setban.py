#!/usr/bin/env python3
"""Test the ban-list commands on a running regtest node: relative and
absolute ban times under mock time, a huge relative time lasting until the
end of time, the subnet rules, expiry, bans surviving a restart through the
ban-list file, and clearbanned."""

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, assert_raises_rpc_error

NOW = 1_900_000_000
DAY = 86400
INT64_MAX = 2**63 - 1


class SetbanTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def bans(self):
        return [(b["address"], b["banned_until"]) for b in self.nodes[0].listbanned()]

    def run_test(self):
        node = self.nodes[0]
        self.times_and_subnets(node)
        self.restart(node)

    def times_and_subnets(self, node):
        node.setmocktime(NOW)
        node.setban("1.2.3.4", "add", 3600)
        node.setban("1.2.3.5", "add")
        node.setban("1.2.3.6", "add", NOW + 10, True)
        node.setban("1.2.3.7", "add", 2**62)
        node.setban("1.2.3.8", "add", INT64_MAX)  # saturates instead of overflowing
        assert_equal(self.bans(), [("1.2.3.4/32", NOW + 3600), ("1.2.3.5/32", NOW + DAY), ("1.2.3.6/32", NOW + 10),
                                   ("1.2.3.7/32", NOW + 2**62), ("1.2.3.8/32", INT64_MAX)])
        assert_equal(node.listbanned()[4]["time_remaining"], INT64_MAX - NOW)
        assert_raises_rpc_error(-8, "Error: Absolute timestamp is in the past", node.setban, "1.2.3.9", "add",
                                NOW - 1, True)

        node.setmocktime(NOW + 10)  # expires in this second: still listed with nothing left
        assert_equal(node.listbanned()[2]["time_remaining"], 0)
        node.setmocktime(NOW + 11)
        assert_equal([a for a, _ in self.bans()], ["1.2.3.4/32", "1.2.3.5/32", "1.2.3.7/32", "1.2.3.8/32"])
        node.clearbanned()
        assert_equal(node.listbanned(), [])

        node.setban("192.168.0.0/24", "add")
        assert_raises_rpc_error(-23, "Error: IP/Subnet already banned", node.setban, "192.168.0.6", "add")
        assert_raises_rpc_error(-30, "Error: Unban failed. Requested address/subnet was not previously manually "
                                "banned.", node.setban, "192.168.0.6", "remove")
        assert_raises_rpc_error(-30, "Error: Invalid IP/Subnet", node.setban, "localhost", "add")
        assert_raises_rpc_error(-1, "setban \"subnet\" \"command\"", node.setban, "192.168.0.6", "del")
        node.setban("192.168.0.0/24", "remove")
        assert_equal(node.listbanned(), [])
        node.setmocktime(0)

    def restart(self, node):
        node.setban("10.0.0.0/8", "add", 1000)
        node.setban("2a00::/16", "add")
        listed = [(b["address"], b["ban_created"], b["banned_until"]) for b in node.listbanned()]
        assert_equal([a for a, _, _ in listed], ["10.0.0.0/8", "2a00::/16"])
        self.restart_node(0)
        assert_equal([(b["address"], b["ban_created"], b["banned_until"]) for b in node.listbanned()], listed)
        node.clearbanned()
        self.restart_node(0)
        assert_equal(node.listbanned(), [])


if __name__ == "__main__":
    SetbanTest().main()
