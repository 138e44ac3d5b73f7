#!/usr/bin/env python3
"""SINGLE signatures over an input without an output of its index. A
counterparty hands the victim a PSBT of two inputs (its own coin, signed, and
one of the victim's) and one output, and asks for "SINGLE": through
walletprocesspsbt and descriptorprocesspsbt, for a legacy and a segwit v0
coin, the victim's input is left unsigned and the answer is not complete.
Whatever signature the answer carries is tried in a second transaction the
counterparty builds: spending the victim's other coin at the same legacy
address (whose digest is a constant), or paying the same segwit coin to the
counterparty (the signature commits to no output); the pool refuses both.
With an output of the input's index, the input is signed."""

from decimal import Decimal

from test_framework.messages import CTransaction
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

FEE = Decimal("0.001")


def push(data):
    assert len(data) < 76
    return bytes([len(data)]) + data


class WalletPsbtSingleTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002"]]

    def coins(self, address, amounts):
        """Pays each amount to address in one block; the outpoints, in the order given."""
        txids = [self.funder.sendtoaddress(address, amount) for amount in amounts]
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        outpoints = []
        for txid, amount in zip(txids, amounts):
            tx = self.funder.gettransaction(txid, False, True)["decoded"]
            vout = next(o["n"] for o in tx["vout"]
                        if o["scriptPubKey"].get("address") == address and o["value"] == amount)
            outpoints.append({"txid": txid, "vout": vout})
        return outpoints

    def signatures_of(self, decoded_input):
        """(public key, signature) pairs the answer carries for an input."""
        pairs = [(bytes.fromhex(k), bytes.fromhex(s)) for k, s in decoded_input.get("partial_signatures", {}).items()]
        witness = decoded_input.get("final_scriptwitness", [])
        if witness:
            pairs.append((bytes.fromhex(witness[1]), bytes.fromhex(witness[0])))
        if "final_scriptSig" in decoded_input:
            script = bytes.fromhex(decoded_input["final_scriptSig"]["hex"])
            sig = script[1:1 + script[0]]
            pairs.append((script[2 + script[0]:], sig))
        return pairs

    def reuse_accepted(self, address_type, counterparty_coin, victim_coin, other_coin, pubkey, sig):
        """Whether the pool takes a transaction the counterparty builds with
        the victim's signature and pays to itself."""
        payee = self.cp.getnewaddress()
        if address_type == "legacy":
            # Another coin of the same key: the second input again has no output.
            inputs, total = [counterparty_coin, other_coin], Decimal(2) + Decimal(5)
        else:
            inputs, total = [counterparty_coin, victim_coin], Decimal(2) + Decimal(1)
        raw = self.node.createrawtransaction(inputs, [{payee: total - FEE}])
        signed = self.cp.signrawtransactionwithwallet(raw)["hex"]
        tx = CTransaction.from_bytes(bytes.fromhex(signed))
        if address_type == "legacy":
            tx.vin[1].script_sig = push(sig) + push(pubkey)
        else:
            tx.witness = tx.witness + [[] for _ in range(len(tx.vin) - len(tx.witness))]
            tx.witness[1] = [sig, pubkey]
        return self.node.testmempoolaccept([tx.serialize().hex()])[0]["allowed"]

    def run_test(self):
        self.node = self.nodes[0]
        for name in ("funder", "victim", "cp"):
            self.node.createwallet(name)
        self.funder = self.node.wallet_rpc("funder")
        victim = self.node.wallet_rpc("victim")
        self.cp = self.node.wallet_rpc("cp")
        self.node.generatetoaddress(101, self.funder.getnewaddress())
        private = [d["desc"] for d in victim.listdescriptors(True)["descriptors"]]

        signers = {
            "walletprocesspsbt": lambda psbt, sighash: victim.walletprocesspsbt(psbt, True, sighash),
            "descriptorprocesspsbt": lambda psbt, sighash: self.node.descriptorprocesspsbt(psbt, private, sighash),
        }
        cases = [
            ("walletprocesspsbt", "legacy", "SINGLE"),
            ("walletprocesspsbt", "bech32", "SINGLE"),
            ("walletprocesspsbt", "bech32", "SINGLE|ANYONECANPAY"),
            ("descriptorprocesspsbt", "legacy", "SINGLE"),
            ("descriptorprocesspsbt", "bech32", "SINGLE|ANYONECANPAY"),
        ]
        for signer, address_type, sighash in cases:
            self.log(f"{signer} leaves a {address_type} input without an output of its index unsigned with {sighash}")
            address = victim.getnewaddress(address_type=address_type)
            victim_coin, other_coin = self.coins(address, [Decimal(1), Decimal(5)])
            counterparty_coin, = self.coins(self.cp.getnewaddress(), [Decimal(2)])
            cp_payee = self.cp.getnewaddress()

            psbt = self.node.createpsbt([counterparty_coin, victim_coin], [{cp_payee: Decimal("2.9")}])
            psbt = self.cp.walletprocesspsbt(psbt)["psbt"]
            # The previous transactions, which a legacy input needs.
            psbt = victim.walletprocesspsbt(psbt, False)["psbt"]
            answer = signers[signer](psbt, sighash)
            decoded = self.node.decodepsbt(answer["psbt"])
            for pubkey, sig in self.signatures_of(decoded["inputs"][1]):
                assert not self.reuse_accepted(address_type, counterparty_coin, victim_coin, other_coin, pubkey, sig), \
                    "the victim's signature spends its coin in another transaction"
            assert_equal(self.signatures_of(decoded["inputs"][1]), [])
            assert_equal(answer["complete"], False)

            # An output of the input's index: the input is signed.
            psbt = self.node.createpsbt([counterparty_coin, victim_coin],
                                        [{cp_payee: Decimal("1.9")}, {address: Decimal("0.999")}])
            psbt = victim.walletprocesspsbt(psbt, False)["psbt"]
            answer = signers[signer](psbt, sighash)
            assert_equal(len(self.signatures_of(self.node.decodepsbt(answer["psbt"])["inputs"][1])), 1)


if __name__ == "__main__":
    WalletPsbtSingleTest().main()
