#!/usr/bin/env python3
"""scanblocks, getblockfilter and getdescriptoractivity on a regtest node
with -blockfilterindex: the blocks that pay to and spend from addresses of a
test extended key are found (only those with "filter_false_positives"), the
filter equals the REST one, and the activity lists spends before receives per
transaction and pool activity without a block."""

import http.client
import json

from test_framework.hdkeys import hardened_path_key, master_key
from test_framework.test_framework import QuendalTestFramework
from test_framework.util import OP_TRUE_ADDRESS, assert_equal, assert_raises_rpc_error

FEE = 0.0001


class ScanBlocksTest(QuendalTestFramework):
    def set_test_params(self):
        self.num_nodes = 1
        self.extra_args = [["-rpcdoccheck=1", "-rest", "-blockfilterindex"]]

    def rest_json(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.nodes[0].rpc_port, timeout=30)
        conn.request("GET", path)
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        assert_equal(reply.status, 200)
        return json.loads(body)

    def spend(self, txid, vout, amount, key, to_address):
        """Sends output vout of txid (paid to key's witness key hash) to to_address."""
        node = self.nodes[0]
        script = node.gettxout(txid, vout)["scriptPubKey"]["hex"]
        raw = node.createrawtransaction([{"txid": txid, "vout": vout}], [{to_address: round(float(amount) - FEE, 8)}])
        signed = node.signrawtransactionwithkey(raw, [key.wif()],
                                                [{"txid": txid, "vout": vout, "scriptPubKey": script,
                                                  "amount": amount}])
        assert_equal(signed["complete"], True)
        return node.sendrawtransaction(signed["hex"])

    def run_test(self):
        node = self.nodes[0]
        master = master_key(0x22)
        desc = f"wpkh({master.tprv()}/0h/*h)"
        desc += "#" + node.getdescriptorinfo(desc)["checksum"]
        addresses = node.deriveaddresses(desc, [0, 9])

        receive_hash = node.generatetoaddress(1, addresses[0])[0]
        node.generatetoaddress(100, OP_TRUE_ADDRESS)
        coinbase = node.getblock(receive_hash)["tx"][0]
        value = node.gettxout(coinbase, 0)["value"]
        spend_txid = self.spend(coinbase, 0, value, hardened_path_key(master, 0, 0), addresses[5])
        spend_hash = node.generatetoaddress(1, OP_TRUE_ADDRESS)[0]
        pool_txid = self.spend(spend_txid, 0, node.gettxout(spend_txid, 0)["value"],
                               hardened_path_key(master, 0, 5), addresses[6])
        tip = node.getblockcount()
        self.wait_until(lambda: node.getindexinfo()["basic block filter index"] ==
                        {"synced": True, "best_block_height": tip}, what="filter index synced")

        assert_equal(node.scanblocks("status"), None)
        assert_equal(node.scanblocks("abort"), False)
        scan = node.scanblocks("start", [desc])
        assert_equal((scan["from_height"], scan["to_height"], scan["completed"]), (0, tip, True))
        assert receive_hash in scan["relevant_blocks"] and spend_hash in scan["relevant_blocks"], scan
        exact = node.scanblocks("start", [desc], 0, tip, "basic", {"filter_false_positives": True})
        assert_equal(exact["relevant_blocks"], [receive_hash, spend_hash])
        # The block of the spend alone: its match is the spent output.
        spend_height = node.getblock(spend_hash)["height"]
        later = node.scanblocks("start", [{"desc": desc, "range": [0, 0]}], spend_height, tip, "basic",
                                {"filter_false_positives": True})
        assert_equal(later["relevant_blocks"], [spend_hash])
        assert_raises_rpc_error(-5, "Unknown filtertype", node.scanblocks, "start", [desc], 0, tip, "Basic")
        assert_raises_rpc_error(-1, "Invalid stop_height", node.scanblocks, "start", [desc], 5, 4)

        for block_hash in (receive_hash, spend_hash):
            result = node.getblockfilter(block_hash)
            assert_equal(result["filter"], self.rest_json(f"/rest/blockfilter/basic/{block_hash}.json")["filter"])
            assert_equal([result["header"]], self.rest_json(f"/rest/blockfilterheaders/basic/1/{block_hash}.json"))
        assert_raises_rpc_error(-5, "Block not found", node.getblockfilter, "00" * 32)

        # Blocks given in any order, each once; a spend before the receive of its transaction.
        activity = node.getdescriptoractivity([spend_hash, receive_hash, spend_hash], [desc], False)["activity"]
        assert_equal([(a["type"], a["blockhash"]) for a in activity],
                     [("receive", receive_hash), ("spend", spend_hash), ("receive", spend_hash)])
        assert_equal((activity[0]["txid"], activity[0]["vout"]), (coinbase, 0))
        assert_equal((activity[1]["spend_txid"], activity[1]["prevout_txid"]), (spend_txid, coinbase))
        assert_equal(activity[1]["prevout_spk"]["address"], addresses[0])
        assert_equal(activity[2]["output_spk"]["address"], addresses[5])
        assert_equal(activity[1]["height"], spend_height)

        pool = node.getdescriptoractivity([], [desc])["activity"]
        assert_equal([a["type"] for a in pool], ["spend", "receive"])
        assert all("blockhash" not in a and "height" not in a for a in pool)
        assert_equal((pool[0]["spend_txid"], pool[0]["prevout_txid"]), (pool_txid, spend_txid))
        assert_equal(pool[0]["amount"], activity[2]["amount"])
        assert_equal(pool[1]["output_spk"]["address"], addresses[6])

        node.invalidateblock(spend_hash)
        assert_raises_rpc_error(-8, "Block is not in main chain", node.getdescriptoractivity, [spend_hash], [desc])
        node.reconsiderblock(spend_hash)
        assert_raises_rpc_error(-5, "Block not found", node.getdescriptoractivity, ["00" * 32], [desc])


if __name__ == "__main__":
    ScanBlocksTest().main()
