#!/usr/bin/env python3
"""Every document that the programs' texts or the README send a user to is in
the tree, and is not empty.

The programs' sources are searched for the names they print ("see
doc/i2p.md", "the accompanying file COPYING"); the README for the documents
it names.
"""

import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Where the programs' texts live, and the README.
SOURCES = ["src", "README.md"]
SKIP = ("src/leveldb/", "src/secp256k1/", "src/crc32c/", "src/minisketch/", "src/test/", "src/qt/test/",
        "src/bench/")
DOCUMENT = re.compile(r"\b(doc/[A-Za-z0-9_./-]+\.md|COPYING)\b")


def texts():
    for source in SOURCES:
        path = os.path.join(ROOT, source)
        if os.path.isfile(path):
            yield source, path
            continue
        for folder, _, names in os.walk(path):
            for name in names:
                full = os.path.join(folder, name)
                relative = os.path.relpath(full, ROOT)
                if relative.startswith(SKIP) or not name.endswith((".cpp", ".h", ".md", ".ui")):
                    continue
                yield relative, full


class NamedDocuments(unittest.TestCase):
    def test_every_named_document_is_there(self):
        named = {}
        for relative, full in texts():
            with open(full, encoding="utf8", errors="replace") as f:
                for match in DOCUMENT.finditer(f.read()):
                    named.setdefault(match.group(1), relative)
        # The programs name at least these; an empty search would pass anything.
        for expected in ("COPYING", "doc/i2p.md", "doc/descriptors.md"):
            self.assertIn(expected, named)
        for document, where in sorted(named.items()):
            path = os.path.join(ROOT, document)
            with self.subTest(document=document):
                self.assertTrue(os.path.isfile(path), f"{where} names {document}, which is not in the tree")
                self.assertGreater(os.path.getsize(path), 200, f"{document} is nearly empty")


if __name__ == "__main__":
    unittest.main()
