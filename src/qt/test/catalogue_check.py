#!/usr/bin/env python3
"""Checks the committed source catalogue against the GUI sources.

Usage: catalogue_check.py LUPDATE TS_FILE INCLUDE_DIR SOURCE...

lupdate extracts the texts of the sources into a fresh catalogue; the
committed one must hold exactly those texts (a text that lupdate cannot see
cannot be translated), and each of its plural texts needs its English forms,
or the program shows "6 day(s)".
"""

import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path


def messages(path):
    """Maps (context, source, comment) of each message to its element."""
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            key = (name, message.findtext("source"), message.findtext("comment") or "")
            found[key] = message
    return found


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    lupdate, ts_file, include_dir, sources = sys.argv[1], Path(sys.argv[2]), sys.argv[3], sys.argv[4:]
    with tempfile.TemporaryDirectory() as tmp:
        fresh = Path(tmp) / ts_file.name
        # The language is the committed file's, so that the plural counts agree.
        language = ET.parse(ts_file).getroot().get("language")
        run = subprocess.run([lupdate, "-no-obsolete", "-locations", "none", "-target-language", language,
                              "-I", include_dir, *sources, "-ts", str(fresh)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            return 1
        extracted = messages(fresh)
    committed = messages(ts_file)
    failures = []
    for key in sorted(extracted.keys() - committed.keys()):
        failures.append("not in the catalogue: %s: %r" % (key[0], key[1]))
    for key in sorted(committed.keys() - extracted.keys()):
        failures.append("no longer in the sources: %s: %r" % (key[0], key[1]))
    for key, message in sorted(committed.items()):
        if key in extracted and (message.get("numerus") == "yes") != (extracted[key].get("numerus") == "yes"):
            failures.append("plural use differs: %s: %r" % (key[0], key[1]))
        if message.get("numerus") != "yes" or ts_file.stem.split("_", 1)[-1] != "en":
            continue
        translation = message.find("translation")
        forms = [form.text or "" for form in translation.iter("numerusform")]
        if translation.get("type") == "unfinished" or len(forms) != 2 or not all(forms):
            failures.append("English plural forms missing: %s: %r" % (key[0], key[1]))
    for failure in failures:
        print(failure)
    if failures:
        print("%d problem(s) in %s; build the target quendal_qt_lupdate to update it, then fill in the English "
              "plural forms" % (len(failures), ts_file))
        return 1
    print("%s holds the %d texts of %d sources" % (ts_file.name, len(committed), len(sources)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
