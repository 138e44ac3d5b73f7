"""Extended private keys of the test networks and their hardened children,
which need no elliptic-curve arithmetic (BIP 32), and WIF texts of the keys,
so that tests can sign for addresses the node derives."""

import hashlib
import hmac

B58_LETTERS = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
_ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
TPRV_VERSION = bytes.fromhex("04358394")
TEST_WIF_PREFIX = 0xEF


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def base58check(payload):
    data = payload + sha256d(payload)[:4]
    n = int.from_bytes(data, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = B58_LETTERS[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\x00"))) + text


# The secret 1: its public key is the curve's generator, so that a test knows
# the key without curve arithmetic.
GENERATOR_PUBKEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"


def wif_of(secret):
    """The test networks' WIF text of a secret, marked compressed."""
    return base58check(bytes([TEST_WIF_PREFIX]) + secret.to_bytes(32, "big") + b"\x01")


class ExtPrivKey:
    """A key and chain code; the master (depth 0) serializes as a tprv."""

    def __init__(self, key, chaincode):
        self.key = key
        self.chaincode = chaincode

    def tprv(self):
        payload = TPRV_VERSION + b"\x00" + bytes(4) + bytes(4) + self.chaincode + b"\x00" + self.key.to_bytes(32, "big")
        return base58check(payload)

    def hardened_child(self, index):
        data = b"\x00" + self.key.to_bytes(32, "big") + (index | 0x80000000).to_bytes(4, "big")
        digest = hmac.new(self.chaincode, data, hashlib.sha512).digest()
        return ExtPrivKey((int.from_bytes(digest[:32], "big") + self.key) % _ORDER, digest[32:])

    def wif(self):
        return wif_of(self.key)


def master_key(byte):
    """A fixed master key for tests, named by one byte."""
    return ExtPrivKey(int.from_bytes(bytes([byte]) * 32, "big"), bytes([byte ^ 0x5A]) * 32)


def hardened_path_key(master, *path):
    key = master
    for index in path:
        key = key.hardened_child(index)
    return key
