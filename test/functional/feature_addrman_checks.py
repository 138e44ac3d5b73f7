#!/usr/bin/env python3
"""The address manager's consistency-check ratio and the AS map's health
check. -checkaddrman keeps the low 32 bits of its value as a signed number
and clamps it to 0..1,000,000: checks run on every operation at a ratio of 1,
never at 0. With an AS map the node reports at start how its known clearnet
addresses map to autonomous systems, and again once a day."""

import os

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

PORT = 18444
ASN_SIZES = (15, 16, 17, 18, 19, 20, 21, 22, 23, 24)
MATCH_SIZES = (1, 2, 3, 4, 5, 6, 7, 8)


def asmap_int(value, minval, sizes):
    """The bits of an asmap integer: a class prefix, then the value's bits."""
    bits, rest = [], value - minval
    for c, size in enumerate(sizes):
        last = c + 1 == len(sizes)
        if not last and rest >= 1 << size:
            bits.append(1)
            rest -= 1 << size
            continue
        if not last:
            bits.append(0)
        bits += [(rest >> b) & 1 for b in range(size - 1, -1, -1)]
        return bits


def asmap_bytes(bits):
    """Bits stored from each byte's least significant bit, zero padded."""
    out = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        out[i // 8] |= bit << (i % 8)
    return bytes(out)


# Addresses whose first three bits are zero (IPv4 among them) belong to AS
# 64512; the others to none.
ASMAP = asmap_bytes([1, 1, 0] + asmap_int(0b1000, 2, MATCH_SIZES) + [0] + asmap_int(64512, 1, ASN_SIZES))


class AddrmanChecksTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        # No outbound connections to the made-up addresses; no wallet loader,
        # which would forward the node's scheduler a second time on each
        # mockscheduler call.
        self.extra_args = [["-debug=addrman", "-connect=0", "-disablewallet"]]

    def checks_run(self, value):
        node = self.nodes[0]
        self.restart_node(0, [f"-checkaddrman={value}"])
        start = len(node.debug_log_bytes())
        for i in range(20):
            node.addpeeraddress(f"11.{i}.0.1", PORT)
        return "CheckAddrman" in node.debug_log_bytes()[start:].decode("utf8", errors="replace")

    def run_test(self):
        self.log("-checkaddrman: the low 32 bits, clamped to 0..1,000,000")
        for value, runs in ((1, True), (0, False), (-5, False), (4294967297, True), (-4294967295, True),
                            (2147483648, False), (2000000, False)):
            assert_equal((value, self.checks_run(value)), (value, runs))

        self.log("Without an AS map there is no health check")
        node = self.nodes[0]
        for _ in range(24):
            node.mockscheduler(3600)
        assert not any("ASMap Health Check" in line for line in node.debug_log_lines())

        self.log("The AS map's health check at start and once a day")
        with open(os.path.join(node.chaindir, "test.map"), "wb") as f:
            f.write(ASMAP)
        self.restart_node(0, ["-asmap=test.map"])
        assert any("Using asmap version" in line for line in node.debug_log_lines())
        # Under the map all of them share one group, so some may have lost their places.
        known = node.getaddrmaninfo()["ipv4"]["total"]
        assert 0 < known <= 20
        assert self.health_lines()[-1].endswith(self.health_text(known, 1, 0)), self.health_lines()
        # Two unmapped addresses; one whose slot in the new table is taken
        # (addresses of one group share a bucket) is replaced by the next.
        added = []
        for n in range(1, 17):
            if len(added) == 2:
                break
            address = f"2a{n:02x}:1450::1"
            if node.addpeeraddress(address, PORT)["success"]:
                added.append(address)
        assert_equal(len(added), 2)
        mapped = {e["address"]: e.get("mapped_as") for e in node.getrawaddrman()["new"].values()}
        assert_equal([mapped[a] for a in added], [None, None])
        assert_equal({asn for a, asn in mapped.items() if a.startswith("11.")}, {64512})
        for _ in range(23):
            node.mockscheduler(3600)
        assert_equal(len(self.health_lines()), 1)
        with node.assert_debug_log([self.health_text(known + 2, 1, 2)]):
            node.mockscheduler(3600)

    @staticmethod
    def health_text(peers, asns, unmapped):
        return (f"ASMap Health Check: {peers} clearnet peers are mapped to {asns} ASNs with {unmapped} peers being "
                "unmapped")

    def health_lines(self):
        """The health-check lines of the node's current run."""
        lines = self.nodes[0].debug_log_lines()
        start = max(i for i, line in enumerate(lines) if "Using asmap version" in line)
        return [line for line in lines[start:] if "ASMap Health Check" in line]

if __name__ == "__main__":
    AddrmanChecksTest().main()
