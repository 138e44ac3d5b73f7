#!/usr/bin/env python3
"""An external signer backed by a wallet of the node itself.

Usage, as the -signer command:

    python3 hidden_wallet_signer.py --cli=CLI --datadir=DIR --wallet=NAME [words the node adds...]

The device is the wallet NAME, reached through quendal-cli (CLI, with
-datadir=DIR), which the node's own wallet never touches:
    enumerate        one device, whose fingerprint is that of the wallet's keys;
    getdescriptors   the wallet's active public descriptors, by chain;
    displayaddress   the address of the --desc descriptor, as a device shows it;
    signtx           (standard input "signtx BASE64") the PSBT signed by the
                     wallet's walletprocesspsbt.
The three options must come first and hold no blanks (the node splits a
-signer text at blanks). Errors are answered as {"error": text}.
"""

import json
import subprocess
import sys

SETTINGS = ("--cli=", "--datadir=", "--wallet=")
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
    try:
        reply = answer(settings, exchange, values, payload)
    except Exception as error:  # the device's answer, not a crash
        reply = {"error": str(error)}
    print(json.dumps(reply))


if __name__ == "__main__":
    main()
