#!/usr/bin/env python3
"""A scripted external signer for the tests.

Usage, as the -signer command or the first words of a signer's command:

    python3 signer.py --scenario=SCENARIO --log=LOG [other words...]

followed by the words the node adds for each exchange. Both options must come
first and carry their path after "=" (a -signer text is split at blanks, so
the paths must have none); words the node does not add are ignored.

LOG (optional) gets one JSON line per run, appended, so that its line count is
the number of runs:
    {"args": [every argument after the script name],
     "stdin": the whole standard input, or null when "--stdin" was not given,
     "fds": [the open descriptors, checked before anything else is opened]}

SCENARIO is a JSON object keyed by exchange: "enumerate", "displayaddress",
"getdescriptors" or "signtx" (the first word of standard input with
"--stdin"). Each value is an object of steps, all optional, done in this order:
    "sleep": seconds to wait before answering;
    "reply": a JSON value, printed as one line;
    "stdout": text printed as it stands (after "reply");
    "sign_with": for signtx, a list of words run with the transaction's base64
        text appended; the "psbt" member of its JSON answer is the reply
        (for instance the words of a quendal-cli walletprocesspsbt call);
    "stderr": text written to standard error;
    "exit": the exit code (default 0).
An exchange missing from the scenario answers {"error": "no scenario for X"}.
"""

import json
import os
import subprocess
import sys
import time

OPTIONS_WITH_VALUE = {"--fingerprint", "--chain", "--desc", "--account"}
EXCHANGES = {"enumerate", "displayaddress", "getdescriptors"}


def open_descriptors():
    found = []
    for fd in range(256):
        try:
            os.fstat(fd)
        except OSError:
            continue
        found.append(fd)
    return found


def main():
    fds = open_descriptors()
    args = sys.argv[1:]
    settings = {}
    words = list(args)
    while words and words[0].startswith(("--scenario=", "--log=")):
        name, _, value = words.pop(0).partition("=")
        settings[name] = value

    stdin_text = sys.stdin.read() if "--stdin" in words else None
    exchange = None
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in OPTIONS_WITH_VALUE:
            skip = True
        elif word in EXCHANGES:
            exchange = word
    if stdin_text is not None:
        exchange, _, payload = stdin_text.partition(" ")
    else:
        payload = None

    if "--log" in settings:
        with open(settings["--log"], "a", encoding="utf8") as log:
            log.write(json.dumps({"args": args, "stdin": stdin_text, "fds": fds}) + "\n")

    steps = None
    if "--scenario" in settings:
        with open(settings["--scenario"], encoding="utf8") as scenario:
            steps = json.load(scenario).get(exchange)
    if steps is None:
        steps = {"reply": {"error": f"no scenario for {exchange}"}}

    time.sleep(steps.get("sleep", 0))
    if "reply" in steps:
        print(json.dumps(steps["reply"]))
    if "stdout" in steps:
        sys.stdout.write(steps["stdout"])
    if "sign_with" in steps:
        answer = subprocess.run(steps["sign_with"] + [payload], capture_output=True, check=True, text=True)
        print(json.dumps({"psbt": json.loads(answer.stdout)["psbt"]}))
    if "stderr" in steps:
        sys.stderr.write(steps["stderr"])
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(steps.get("exit", 0))


if __name__ == "__main__":
    main()
