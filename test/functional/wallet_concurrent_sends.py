#!/usr/bin/env python3
"""Sixteen clients sending from one wallet at once (sendtoaddress, sendmany
and send over their own connections): every transaction is accepted, no
input is spent twice and no change address is handed out twice. The
wallet's keys are known to the test (fully hardened descriptors over a
fixed master key), and after every kind of signing has run with -debug=1
none of them, in any form, is in the node's log."""

import threading
from decimal import Decimal

from test_framework.hdkeys import hardened_path_key, master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

CLIENTS = 16
CHAINS = (0, 1)  # receiving, change
KNOWN_KEYS = 200


class WalletConcurrentSendsTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 2
        self.extra_args = [["-fallbackfee=0.0002", "-debug=1"], ["-fallbackfee=0.0002"]]

    def run_test(self):
        n0, n1 = self.nodes
        w0, w1 = self.funded_wallet_pair()

        master = master_key(0x31)
        n0.createwallet(wallet_name="many", blank=True)
        many = n0.wallet_rpc("many")
        requests = []
        for chain in CHAINS:
            text = f"wpkh({master.tprv()}/84h/1h/0h/{chain}h/*h)"
            requests.append({"desc": f"{text}#{n0.getdescriptorinfo(text)['checksum']}", "timestamp": "now",
                             "active": True, "internal": chain == 1, "range": [0, 20]})
        assert all(r["success"] for r in many.importdescriptors(requests))

        for _ in range(20):
            w0.sendtoaddress(many.getnewaddress(), 1)
        n0.generatetoaddress(1, w0.getnewaddress())
        self.sync_blocks()
        assert_equal(many.getbalance(), 20)

        self.log("sixteen clients send at once")
        targets = [w1.getnewaddress() for _ in range(CLIENTS)]
        results = [None] * CLIENTS
        start = threading.Barrier(CLIENTS)

        def client(i):
            rpc = n0.wallet_rpc("many")
            start.wait()
            try:
                if i % 3 == 0:
                    results[i] = rpc.sendtoaddress(targets[i], Decimal("0.1"))
                elif i % 3 == 1:
                    results[i] = rpc.sendmany("", {targets[i]: Decimal("0.1")})
                else:
                    results[i] = rpc.send({targets[i]: Decimal("0.1")})["txid"]
            except Exception as error:  # reported below, with the client's number
                results[i] = error

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        failures = [(i, r) for i, r in enumerate(results) if not isinstance(r, str)]
        assert not failures, failures
        assert_equal(len(set(results)), CLIENTS)

        pool = set(n0.getrawmempool())
        assert set(results) <= pool
        spent = []
        change = []
        for txid in results:
            tx = n0.decoderawtransaction(many.gettransaction(txid)["hex"])
            spent += [(i["txid"], i["vout"]) for i in tx["vin"]]
            for out in tx["vout"]:
                address = out["scriptPubKey"].get("address")
                if address and many.getaddressinfo(address)["ismine"]:
                    change.append(address)
        assert_equal(len(spent), len(set(spent)))
        assert_equal(len(change), CLIENTS)
        assert_equal(len(set(change)), CLIENTS)
        self.sync_mempools()
        n0.generatetoaddress(1, w0.getnewaddress())
        self.sync_blocks()
        assert_equal(w1.getbalance(), Decimal("1.6"))

        self.log("the other signing commands, then the log")
        coin = many.listunspent()[0]
        raw = n0.createrawtransaction([{"txid": coin["txid"], "vout": coin["vout"]}],
                                      [{w1.getnewaddress(): coin["amount"] - Decimal("0.001")}])
        assert_equal(many.signrawtransactionwithwallet(raw)["complete"], True)
        funded = many.walletcreatefundedpsbt([], [{w1.getnewaddress(): Decimal("0.2")}])
        assert_equal(many.walletprocesspsbt(funded["psbt"])["complete"], True)
        bumped = many.bumpfee(many.sendtoaddress(w1.getnewaddress(), Decimal("0.3")), {"fee_rate": 30})
        assert_equal(bumped["errors"], [])
        assert_equal(many.sendall([w1.getnewaddress()])["complete"], True)
        # The private listing too, which is the one place a secret may be shown.
        private = " ".join(d["desc"] for d in many.listdescriptors(True)["descriptors"])
        assert master.tprv() in private

        # The keys computed here are the wallet's: the first one's address is the wallet's own.
        first = f"wpkh({hardened_path_key(master, 84, 1, 0, 0, 0).wif()})"
        address = n0.deriveaddresses(f"{first}#{n0.getdescriptorinfo(first)['checksum']}")[0]
        assert many.getaddressinfo(address)["ismine"]

        log = n0.debug_log_bytes().decode("utf8", errors="replace")
        assert "CommitTransaction" in log
        secrets = {master.tprv(), private}
        for chain in CHAINS:
            for index in range(KNOWN_KEYS):
                key = hardened_path_key(master, 84, 1, 0, chain, index)
                raw_key = key.key.to_bytes(32, "big")
                secrets |= {key.wif(), raw_key.hex(), raw_key[::-1].hex()}
        found = [s for s in secrets if s in log or s.upper() in log]
        assert not found, "a private key reached the log"


if __name__ == "__main__":
    WalletConcurrentSendsTest().main()
