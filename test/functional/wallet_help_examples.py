#!/usr/bin/env python3
"""The examples of `help send` pasted into a POSIX shell, with a real address
and a real coin in place of the samples: each one runs, and each one that adds
to the wallet leaves its transaction in the pool."""

import re
import shlex
import subprocess

from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal, TestFailure

SAMPLE_ADDRESS = "zvk1q09vm5lfy0j5reeulh4x5752q25uqqvz34hufdl"
SAMPLE_INPUT = re.compile(r'"txid":"[0-9a-f]{64}", "vout":1')


class WalletHelpExamplesTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def run_test(self):
        node = self.nodes[0]
        node.createwallet("w")
        wallet = node.wallet_rpc("w")
        node.generatetoaddress(110, wallet.getnewaddress())
        coin = next(u for u in wallet.listunspent() if u["confirmations"] > 100)

        lines = [line[2:] for line in node.help("send").splitlines() if line.startswith("> quendal-cli ")]
        assert_equal(len(lines), 5)
        prefix = f"{shlex.quote(node.quendal_cli)} -datadir={shlex.quote(node.datadir)} -rpcwallet=w"
        for line in lines:
            if SAMPLE_ADDRESS not in line:
                raise TestFailure(f"no sample address to replace in {line!r}")
            line = line.replace(SAMPLE_ADDRESS, wallet.getnewaddress())
            line = SAMPLE_INPUT.sub(f'"txid":"{coin["txid"]}", "vout":{coin["vout"]}', line)
            command = prefix + line[len("quendal-cli"):]
            result = subprocess.run(["sh", "-c", command], capture_output=True, text=True,
                                    timeout=60 * self.timeout_factor)
            if result.returncode != 0:
                raise TestFailure(f"{line!r} exited with {result.returncode}: {result.stderr.strip()}")
            self.log(f"ran: {line}")
            if '"add_to_wallet": false' in line:
                assert '"complete": true' in result.stdout, result.stdout
                assert coin["txid"] in str(wallet.decoderawtransaction(
                    re.search(r'"hex": "([0-9a-f]+)"', result.stdout).group(1))["vin"])
            else:
                txid = re.search(r'"txid": "([0-9a-f]{64})"', result.stdout).group(1)
                assert txid in node.getrawmempool(), line


if __name__ == "__main__":
    WalletHelpExamplesTest().main()
