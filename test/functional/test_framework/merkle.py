"""A verifier of partial merkle trees written from the tree's definition: it
walks the flag bits and hashes depth first and recomputes the merkle root, for
tests that check what the node proves ("merkleblock", transaction proofs)."""

from .messages import hash256


def walk_partial_merkle_tree(total, hashes, flag_bytes):
    """The root (32 bytes, wire order) that the tree of total transactions
    leads to and the matched txids (display order), or None when the tree is
    malformed. hashes are 32-byte values in wire order; flag_bytes the packed
    flag bits, least significant first."""
    bits = [(flag_bytes[i // 8] >> (i % 8)) & 1 for i in range(8 * len(flag_bytes))]

    def width(height):
        return (total + (1 << height) - 1) >> height

    height = 0
    while width(height) > 1:
        height += 1
    state = {"bits": 0, "hashes": 0}
    matched = []

    def walk(h, p):
        if state["bits"] >= len(bits):
            raise ValueError("out of bits")
        flag = bits[state["bits"]]
        state["bits"] += 1
        if h == 0 or not flag:
            if state["hashes"] >= len(hashes):
                raise ValueError("out of hashes")
            value = hashes[state["hashes"]]
            state["hashes"] += 1
            if h == 0 and flag:
                matched.append(value[::-1].hex())
            return value
        left = walk(h - 1, 2 * p)
        right = walk(h - 1, 2 * p + 1) if 2 * p + 1 < width(h - 1) else left
        if 2 * p + 1 < width(h - 1) and right == left:
            raise ValueError("duplicate siblings")
        return hash256(left + right)

    if total == 0:
        return None
    try:
        root = walk(height, 0)
    except ValueError:
        return None
    if state["hashes"] != len(hashes) or (state["bits"] + 7) // 8 != len(flag_bytes):
        return None
    return root, matched
