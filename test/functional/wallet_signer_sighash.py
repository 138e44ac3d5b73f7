#!/usr/bin/env python3
"""A device's signatures of other hash types than the wallet asked for. The
victim's wallet is over a device that signs what a PSBT's record asks (one
key; a legacy and a P2WPKH address). A counterparty hands it a PSBT of two
inputs (its own coin, signed, and the victim's) and one output, with the
victim's input asking a hash type whose low five bits are SINGLE: 0x03, 0x83,
0x43, 0xC3 or 0x23. walletprocesspsbt hands on no signature of the device for
that input; whatever it hands on is tried in a second transaction the
counterparty builds and mines in a block (the pool refuses undefined types):
spending the victim's other coin at the legacy address, whose digest is a
constant, or paying the P2WPKH coin to the counterparty. The victim's balance
stays. The device's signatures that the wallet asked for are handed on: the
wallet writes the asked type into the records it hands the device, so each
asked type completes; a record naming another type than asked is refused, as
the wallet's own signing refuses it."""

import os
import sys
from decimal import Decimal

from test_framework.authproxy import JSONRPCException
from test_framework.messages import CTransaction
from test_framework.psbt_maps import read_psbt, write_psbt
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import assert_equal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks"))
import key_signer  # noqa: E402

SECRET = 0x5EA1D0C5 * 0x1000193 + 12345
SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mocks", "key_signer.py")
SEQUENCE = 0xFFFFFFFD
FEE = Decimal("0.001")
SIGHASH_NAMES = {0x03: "SINGLE", 0x83: "SINGLE|ANYONECANPAY"}
SIGHASH_TYPES = {None: 0x01, "ALL": 0x01, "NONE": 0x02, "SINGLE": 0x03, "ALL|ANYONECANPAY": 0x81,
                 "NONE|ANYONECANPAY": 0x82, "SINGLE|ANYONECANPAY": 0x83}


def push(data):
    assert len(data) < 76
    return bytes([len(data)]) + data


def with_sighash(psbt, index, hash_type):
    """The PSBT with the hash type its input index asks for."""
    global_map, _, inputs, outputs, _ = read_psbt(psbt)
    inputs[index] = [e for e in inputs[index] if e[0] != b"\x03"] + [(b"\x03", hash_type.to_bytes(4, "little"))]
    return write_psbt(global_map, inputs, outputs)


class WalletSignerSighashTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-fallbackfee=0.0002", f"-signer={sys.executable} {SIGNER} --secret={SECRET:x}"]]

    def coin(self, address, amount):
        txid = self.funder.sendtoaddress(address, amount)
        tx = self.funder.gettransaction(txid, False, True)["decoded"]
        vout = next(o["n"] for o in tx["vout"] if o["scriptPubKey"].get("address") == address)
        return {"txid": txid, "vout": vout, "sequence": SEQUENCE}

    def signatures_of(self, decoded_input):
        """The victim's signatures the answer carries for an input."""
        sigs = [bytes.fromhex(s) for s in decoded_input.get("partial_signatures", {}).values()]
        witness = decoded_input.get("final_scriptwitness", [])
        if witness:
            sigs.append(bytes.fromhex(witness[0]))
        if "final_scriptSig" in decoded_input:
            script = bytes.fromhex(decoded_input["final_scriptSig"]["hex"])
            sigs.append(script[1:1 + script[0]])
        return sigs

    def mined_with(self, kind, sig):
        """Whether a block takes the counterparty's second transaction, which
        spends a coin of the victim with its signature."""
        victim_coin = self.other_legacy if kind == "legacy" else self.victim_coins[kind]
        amount = Decimal(5) if kind == "legacy" else Decimal(1)
        raw = self.node.createrawtransaction([self.cp_coin, victim_coin], [{self.cp.getnewaddress(): 2 + amount - FEE}])
        tx = CTransaction.from_bytes(bytes.fromhex(self.cp.signrawtransactionwithwallet(raw)["hex"]))
        if kind == "legacy":
            tx.vin[1].script_sig = push(sig) + push(self.pubkey)
        else:
            tx.witness = tx.witness + [[] for _ in range(len(tx.vin) - len(tx.witness))]
            tx.witness[1] = [sig, self.pubkey]
        try:
            self.node.generateblock(self.funder.getnewaddress(), [tx.serialize().hex()])
        except JSONRPCException:
            return False
        return True

    def request(self, kind, outputs):
        """The counterparty's PSBT, its own input signed, filled by the victim's wallet."""
        psbt = self.node.createpsbt([self.cp_coin, self.victim_coins[kind]], outputs)
        psbt = self.cp.walletprocesspsbt(psbt)["psbt"]
        return self.victim.walletprocesspsbt(psbt, False)["psbt"]

    def run_test(self):
        self.node = self.nodes[0]
        self.node.createwallet("funder")
        self.node.createwallet("cp")
        self.node.createwallet(wallet_name="victim", disable_private_keys=True, external_signer=True)
        self.funder = self.node.wallet_rpc("funder")
        self.cp = self.node.wallet_rpc("cp")
        self.victim = self.node.wallet_rpc("victim")
        self.pubkey = key_signer.public_key(SECRET)
        addresses = {}
        for d in self.victim.listdescriptors()["descriptors"]:
            addresses["legacy" if d["desc"].startswith("pkh(") else "p2wpkh"] = self.node.deriveaddresses(d["desc"])[0]
        self.node.generatetoaddress(101, self.funder.getnewaddress())
        self.victim_coins = {kind: self.coin(address, 1) for kind, address in addresses.items()}
        self.other_legacy = self.coin(addresses["legacy"], 5)
        self.cp_coin = self.coin(self.cp.getnewaddress(), 2)
        self.node.generatetoaddress(1, self.funder.getnewaddress())
        assert_equal(self.victim.getbalance(), 7)

        for kind in ("legacy", "p2wpkh"):
            for hash_type in (0x03, 0x83, 0x43, 0xC3, 0x23):
                self.log(f"a device's {hash_type:#04x} signature of a {kind} input without an output of its index "
                         "is not handed on")
                psbt = with_sighash(self.request(kind, [{self.cp.getnewaddress(): Decimal("2.9")}]), 1, hash_type)
                # Asked nothing, the record's type is refused, as the wallet's own keys refuse it.
                try:
                    self.victim.walletprocesspsbt(psbt)
                    raise AssertionError(f"a record of {hash_type:#04x} signed with the default type")
                except JSONRPCException as e:
                    assert_equal(e.error["message"], "Specified sighash value does not match value stored in PSBT")
                answer = self.victim.walletprocesspsbt(psbt, True, SIGHASH_NAMES[hash_type]) \
                    if hash_type in SIGHASH_NAMES else {"psbt": psbt, "complete": False}
                sigs = self.signatures_of(self.node.decodepsbt(answer["psbt"])["inputs"][1])
                for sig in sigs:
                    assert not self.mined_with(kind, sig), "the victim's signature spends its coin in another block"
                assert_equal(sigs, [])
                assert_equal(answer["complete"], False)
                assert_equal(self.victim.getbalance(), 7)

            self.log(f"the device's {kind} signatures of the types the wallet asked for are handed on")
            outputs = [{self.cp.getnewaddress(): Decimal("1.9")}, {self.cp.getnewaddress(): Decimal("0.999")}]
            for asked, record in ((None, None), ("SINGLE", 0x03), (None, 0x43), ("SINGLE", 0x43),
                                  ("ALL", None), ("ALL|ANYONECANPAY", None), ("NONE", None), ("SINGLE", None),
                                  ("SINGLE|ANYONECANPAY", None), ("NONE|ANYONECANPAY", None)):
                psbt = self.request(kind, outputs)
                if record is not None:
                    psbt = with_sighash(psbt, 1, record)
                args = (psbt, True, asked) if asked else (psbt,)
                if record is not None and record != SIGHASH_TYPES[asked]:
                    try:
                        self.victim.walletprocesspsbt(*args)
                        raise AssertionError(f"a record of {record:#04x} signed as {asked}")
                    except JSONRPCException as e:
                        assert_equal(e.error["message"], "Specified sighash value does not match value stored in PSBT")
                    continue
                answer = self.victim.walletprocesspsbt(*args)
                assert_equal((asked, answer["complete"]), (asked, True))
                sigs = self.signatures_of(self.node.decodepsbt(answer["psbt"])["inputs"][1])
                assert_equal([sig[-1] for sig in sigs], [SIGHASH_TYPES[asked]])
                accepted = self.node.testmempoolaccept([answer["hex"]], 0)[0]
                assert accepted["allowed"], (asked, accepted)


if __name__ == "__main__":
    WalletSignerSighashTest().main()
