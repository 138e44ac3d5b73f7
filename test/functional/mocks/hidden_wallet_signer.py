#!/usr/bin/env python3
"""An external signer backed by a wallet of the node itself.

Usage, as the -signer command:

    python3 hidden_wallet_signer.py --cli=CLI --datadir=DIR --wallet=NAME [--tamper=TDIR] [words the node adds...]

The device is the wallet NAME, reached through quendal-cli (CLI, with
-datadir=DIR), which the node's own wallet never touches:
    enumerate        one device, whose fingerprint is that of the wallet's keys;
    getdescriptors   the wallet's active public descriptors, by chain;
    displayaddress   the address of the --desc descriptor, as a device shows it;
    signtx           (standard input "signtx BASE64") the PSBT signed by the
                     wallet's walletprocesspsbt.
The options must come first and hold no blanks (the node splits a -signer
text at blanks). Errors are answered as {"error": text}.

With --tamper, files the test puts in TDIR change the device:
    hang         the exchange it names (any, when it is empty) writes its
                 process id to TDIR/hanging and then does not answer for two
                 minutes (a device waiting for its button);
    signtx.psbt  signtx signs this PSBT (base64) instead of the one it was sent;
    signtx.junk  signtx answers the PSBT it was sent with a final witness of
                 junk on every input (a device whose signatures are broken).
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from test_framework.messages import ser_string_vector  # noqa: E402
from test_framework.psbt_maps import read_psbt, write_psbt  # noqa: E402

SETTINGS = ("--cli=", "--datadir=", "--wallet=", "--tamper=")
OPTIONS_WITH_VALUE = {"--fingerprint", "--chain", "--desc", "--account"}


def cli(settings, *args, wallet=True):
    words = [settings["--cli"], f"-datadir={settings['--datadir']}"]
    if wallet:
        words.append(f"-rpcwallet={settings['--wallet']}")
    answer = subprocess.run(words + list(args), capture_output=True, text=True, timeout=60)
    if answer.returncode != 0:
        raise RuntimeError(answer.stderr.strip() or f"quendal-cli exited with {answer.returncode}")
    return json.loads(answer.stdout)


def active_descriptors(settings):
    return [d for d in cli(settings, "listdescriptors")["descriptors"] if d["active"]]


def fingerprint(settings):
    # Every active descriptor starts with the key origin [fingerprint/...].
    text = active_descriptors(settings)[0]["desc"]
    return text[text.index("[") + 1:text.index("/")]


def with_junk_witnesses(text):
    """The PSBT text with a final witness of junk added to every input."""
    global_map, _, inputs, outputs, rest = read_psbt(text)
    junk = ser_string_vector([b"\x30" + bytes(70), b"\x02" + bytes(32)])
    return write_psbt(global_map, [m + [(b"\x08", junk)] for m in inputs], outputs, rest)


def answer(settings, exchange, values, payload):
    if exchange == "enumerate":
        return [{"fingerprint": fingerprint(settings), "model": "hidden wallet"}]
    if exchange == "getdescriptors":
        chains = {"receive": [], "internal": []}
        for d in active_descriptors(settings):
            chains["internal" if d.get("internal") else "receive"].append(d["desc"])
        return chains
    if exchange == "displayaddress":
        return {"address": cli(settings, "deriveaddresses", values["--desc"], wallet=False)[0]}
    if exchange == "signtx":
        foreign = os.path.join(settings.get("--tamper", ""), "signtx.psbt")
        if "--tamper" in settings and os.path.exists(foreign):
            with open(foreign, encoding="utf8") as f:
                payload = f.read().strip()
        if "--tamper" in settings and os.path.exists(os.path.join(settings["--tamper"], "signtx.junk")):
            return {"psbt": with_junk_witnesses(payload)}
        return {"psbt": cli(settings, "walletprocesspsbt", payload)["psbt"]}
    return {"error": f"unknown exchange {exchange}"}


def main():
    words = sys.argv[1:]
    settings = {}
    while words and words[0].startswith(SETTINGS):
        name, _, value = words.pop(0).partition("=")
        settings[name] = value
    values = {}
    exchange = None
    payload = None
    pending = None
    for word in words:
        if pending:
            values[pending] = word
            pending = None
        elif word in OPTIONS_WITH_VALUE:
            pending = word
        elif word == "--stdin":
            exchange, _, payload = sys.stdin.read().partition(" ")
        elif not word.startswith("--"):
            exchange = word
    tamper = settings.get("--tamper")
    if tamper and os.path.exists(os.path.join(tamper, "hang")):
        with open(os.path.join(tamper, "hang"), encoding="utf8") as f:
            hangs = f.read().strip() in ("", exchange)
    else:
        hangs = False
    if hangs:
        with open(os.path.join(tamper, "hanging.tmp"), "w", encoding="utf8") as f:
            f.write(str(os.getpid()))
        os.replace(os.path.join(tamper, "hanging.tmp"), os.path.join(tamper, "hanging"))
        time.sleep(120)
    try:
        reply = answer(settings, exchange, values, payload)
    except Exception as error:  # the device's answer, not a crash
        reply = {"error": str(error)}
    print(json.dumps(reply))


if __name__ == "__main__":
    main()
