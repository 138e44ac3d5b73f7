#!/usr/bin/env python3
"""The output-script commands on a regtest node (their cases are tabled in
the unit tests): a 2-of-3 multisig of every address type, derived addresses
of a ranged and a multipath descriptor, descriptor analysis, and address
validation naming the position of a mistyped bech32 character."""

from test_framework.hdkeys import master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error

KEYS = [
    "03789ed0bb717d88f7d321a368d905e7430207ebbd82bd342cf11ae157a7ace5fd",
    "03dbc6764b8884a92e871274b87583e6d5c2a58819473e17e107ef3f6aa5a61626",
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
]


class OutputScriptTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1"]]

    def run_test(self):
        node = self.nodes[0]
        for address_type, prefix in (("legacy", "sh(multi(2,"), ("p2sh-segwit", "sh(wsh(multi(2,"),
                                     ("bech32", "wsh(multi(2,")):
            result = node.createmultisig(2, KEYS, address_type)
            assert result["descriptor"].startswith(prefix), result
            assert "warnings" not in result
            # The descriptor derives the address it came with.
            assert_equal(node.deriveaddresses(result["descriptor"]), [result["address"]])
            info = node.validateaddress(result["address"])
            assert_equal(info["isscript"], True)
            assert_equal(info["iswitness"], address_type == "bech32")
        assert_raises_rpc_error(-5, "createmultisig cannot create bech32m multisig addresses", node.createmultisig, 2,
                                KEYS, "bech32m")

        tpub = node.getdescriptorinfo(f"wpkh({master_key(0x33).tprv()}/0/*)")["descriptor"].split("/")[0][5:]
        ranged = f"wpkh({tpub}/0/*)"
        ranged += "#" + node.getdescriptorinfo(ranged)["checksum"]
        five = node.deriveaddresses(ranged, [0, 4])
        assert_equal(len(set(five)), 5)
        assert_equal(node.deriveaddresses(ranged, [3, 3]), five[3:4])
        multipath = f"wpkh({tpub}/<0;1>/*)"
        multipath += "#" + node.getdescriptorinfo(multipath)["checksum"]
        both = node.deriveaddresses(multipath, 4)
        assert_equal(both[0], five)
        assert_equal(len(both[1]), 5)
        assert_raises_rpc_error(-8, "Range must be specified for a ranged descriptor", node.deriveaddresses, ranged)
        assert_raises_rpc_error(-5, "Missing checksum", node.deriveaddresses, f"wpkh({tpub}/0/*)", 1)
        info = node.getdescriptorinfo(multipath)
        assert_equal(len(info["multipath_expansion"]), 2)
        assert_equal((info["isrange"], info["issolvable"], info["hasprivatekeys"]), (True, True, False))

        valid = node.validateaddress(OP_TRUE_ADDRESS)
        assert_equal((valid["isvalid"], valid["witness_version"], valid["address"]), (True, 0, OP_TRUE_ADDRESS))
        position = len(OP_TRUE_ADDRESS) - 3
        typo = OP_TRUE_ADDRESS[:position] + ("q" if OP_TRUE_ADDRESS[position] != "q" else "p") + \
            OP_TRUE_ADDRESS[position + 1:]
        invalid = node.validateaddress(typo)
        assert_equal((invalid["isvalid"], invalid["error_locations"]), (False, [position]))
        assert invalid["error"], invalid


if __name__ == "__main__":
    OutputScriptTest().main()
