"""Writer of legacy B-tree wallet files (the format migration reads).

build_legacy_file() lays out an outer meta page, the outer leaf naming the
sub-database "main", its meta page, a tree of leaf and internal pages over
the items in the order given (keys and values alternating), and overflow
chains for long items. Log sequence numbers are reset, as after a clean
close. Run as a script it writes sample_records() to the path given."""

import struct
import sys

HEADER = 26
LEAF, INTERNAL, OVERFLOW, META = 5, 3, 7, 9


class _Builder:
    def __init__(self, page_size, big_endian, items_per_leaf, children_per_branch, overflow_above):
        self.page_size = page_size
        self.order = ">" if big_endian else "<"
        self.items_per_leaf = items_per_leaf
        self.children_per_branch = children_per_branch
        self.overflow_above = overflow_above or page_size // 4
        self.image = bytearray()

    def put(self, fmt, at, *values):
        struct.pack_into(self.order + fmt, self.image, at, *values)

    def new_page(self):
        page = len(self.image) // self.page_size
        self.image += bytes(self.page_size)
        self.put("III", page * self.page_size, 0, 1, page)
        return page

    def header(self, page, next_page, entries, hf, level, kind):
        at = page * self.page_size
        self.put("IHHBB", at + 16, next_page, entries, hf, level, kind)

    def fill(self, page, bodies, level, kind):
        at = page * self.page_size
        free_end = self.page_size
        for i, body in enumerate(bodies):
            free_end -= len(body)
            if free_end < HEADER + 2 * len(bodies):
                raise ValueError("legacy writer: page overfull")
            self.image[at + free_end:at + free_end + len(body)] = body
            self.put("H", at + HEADER + 2 * i, free_end)
        self.header(page, 0, len(bodies), free_end, level, kind)

    def overflow(self, data):
        chunk = self.page_size - HEADER
        first = prev = 0
        done = 0
        while done < len(data) or first == 0:
            page = self.new_page()
            part = data[done:done + chunk]
            at = page * self.page_size + HEADER
            self.image[at:at + len(part)] = part
            self.header(page, 0, 1, len(part), 0, OVERFLOW)
            if prev:
                self.put("I", prev * self.page_size + 16, page)
            first = first or page
            prev = page
            done += chunk
        return first

    def key_data(self, data, deleted=False):
        return struct.pack(self.order + "HB", len(data), 1 | (0x80 if deleted else 0)) + bytes(data)

    def overflow_ref(self, first, total, deleted=False):
        return struct.pack(self.order + "HBxII", 0, 3 | (0x80 if deleted else 0), first, total)

    def branch(self, key, child):
        return struct.pack(self.order + "HBxII", len(key), 1, child, 0) + bytes(key)

    def leaves(self, items):
        room = self.page_size - HEADER
        leaves, bodies, page, used, first_key = [], [], 0, 0, b""
        for i in range(0, len(items), 2):
            pair = items[i:i + 2]
            cost = sum(2 + (12 if len(d) > self.overflow_above else 3 + len(d)) for d, _ in pair)
            full = self.items_per_leaf and len(bodies) + 2 > self.items_per_leaf
            if page and (used + cost > room or full):
                self.fill(page, bodies, 1, LEAF)
                leaves.append((page, first_key))
                bodies, page, used = [], 0, 0
            if not page:
                page = self.new_page()
                first_key = pair[0][0]
            for data, deleted in pair:
                if len(data) > self.overflow_above:
                    bodies.append(self.overflow_ref(self.overflow(data), len(data), deleted))
                else:
                    bodies.append(self.key_data(data, deleted))
            used += cost
        if not page:
            page = self.new_page()
        self.fill(page, bodies, 1, LEAF)
        leaves.append((page, first_key))
        return leaves

    def tree(self, nodes):
        level = 1
        while len(nodes) > 1:
            level += 1
            parents, bodies, page, used, first = [], [], 0, 0, b""
            for child, key in nodes:
                cost = 2 + 12 + len(key)
                full = self.children_per_branch and len(bodies) >= self.children_per_branch
                if page and (used + cost > self.page_size - HEADER or full):
                    self.fill(page, bodies, level, INTERNAL)
                    parents.append((page, first))
                    bodies, page, used = [], 0, 0
                if not page:
                    page = self.new_page()
                    first = key
                bodies.append(self.branch(key if bodies else b"", child))
                used += cost
            self.fill(page, bodies, level, INTERNAL)
            parents.append((page, first))
            nodes = parents
        return nodes[0][0]

    def meta(self, page, root):
        at = page * self.page_size
        self.put("III", at + 12, 0x00053162, 9, self.page_size)
        self.image[at + 24] = 0
        self.image[at + 25] = META
        self.put("I", at + 48, 0x20)
        self.put("I", at + 88, root)

    def build(self, items):
        self.new_page()
        outer_leaf = self.new_page()
        sub = self.new_page()
        root = self.tree(self.leaves(items))
        # The sub-database's page number is data: most significant byte first.
        self.fill(outer_leaf, [self.key_data(b"main"), self.key_data(struct.pack(">I", sub))], 1, LEAF)
        self.meta(0, outer_leaf)
        self.meta(sub, root)
        last = len(self.image) // self.page_size - 1
        self.put("I", 32, last)
        self.put("I", sub * self.page_size + 32, last)
        return bytes(self.image)


def build_legacy_file(items, page_size=4096, big_endian=False, items_per_leaf=0, children_per_branch=0, overflow_above=0):
    """items: (bytes, deleted) pairs or plain bytes, keys and values alternating."""
    items = [(i, False) if isinstance(i, (bytes, bytearray)) else (bytes(i[0]), i[1]) for i in items]
    return _Builder(page_size, big_endian, items_per_leaf, children_per_branch, overflow_above).build(items)


def items_of(records):
    """The items of a dict of records, in key order."""
    out = []
    for key in sorted(records):
        out += [key, records[key]]
    return out


def sample_records():
    """Records that reach a multi-level tree and a three-page overflow chain on 512-byte pages."""
    records = {b"\x04name%03d" % i: bytes([i]) * (i % 30) for i in range(80)}
    records[b"\x03key"] = bytes((i * 7 + 3) % 256 for i in range(1200))
    return records


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(build_legacy_file(items_of(sample_records()), page_size=512, big_endian=len(sys.argv) > 2,
                                  items_per_leaf=6, children_per_branch=3))
