#!/usr/bin/env python3
"""contrib/install_deps.sh for each kind of user: root, passwordless sudo, sudo
with a password (with and without a terminal), no sudo right, no sudo at all.

`id`, `sudo`, `apt-get` and `dpkg-query` are faked on the PATH; every other
tool the script needs is a link to the real one, so that a real sudo on the
machine is never reached. Two packages are missing; libsecp256k1 is present.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "contrib", "install_deps.sh")
MISSING = "ninja-build libgtest-dev"
REAL_TOOLS = ["bash", "dirname", "stat", "tail", "mkdir", "rm", "cat", "env", "pkg-config", "pkgconf", "dpkg"]

FAKES = {
    "id": """#!/bin/bash
case "$1" in -u) echo "$FAKE_UID" ;; -un) echo alice ;; *) exit 1 ;; esac
""",
    "apt-get": """#!/bin/bash
echo "apt-get $*" >>"$CALLS"
""",
    "dpkg-query": """#!/bin/bash
for p in """ + MISSING + """; do [ "${!#}" = "$p" ] && exit 1; done
printf installed
""",
    # How each kind of user's sudo answers; real sudo asks for a password
    # before it checks the rights to run a command.
    "sudo": """#!/bin/bash
if [ "$1" = -n ]; then
    case "$FAKE_SUDO:$2" in
        nopasswd:*) exit 0 ;;
        password:*) echo "sudo: a password is required" >&2; exit 1 ;;
        none:-l) echo "Sorry, user alice may not run sudo on host." >&2; exit 1 ;;
        none:*) echo "sudo: a password is required" >&2; exit 1 ;;
    esac
fi
[ "$1" = -v ] && exit 0
echo -n "sudo " >>"$CALLS"
exec "$@"
""",
}

UPDATE = "apt-get -o DPkg::Lock::Timeout=300 update"
INSTALL = "apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends " + MISSING
BY_HAND = "    apt-get install --no-install-recommends " + MISSING

# uid, sudo kind (None: not installed), stdin a terminal, exit status, text, commands run.
CASES = {
    "root": (0, None, False, 0, "Installing Debian packages as root: " + MISSING, [UPDATE, INSTALL]),
    "passwordless sudo": (1000, "nopasswd", False, 0, "Installing Debian packages through sudo: " + MISSING,
                          ["sudo " + UPDATE, "sudo " + INSTALL]),
    "sudo with a password, no terminal": (
        1000, "password", False, 1,
        "sudo needs a password and there is no terminal to ask for it; nothing was changed", []),
    "sudo with a password on a terminal": (
        1000, "password", True, 0, "Installing Debian packages through sudo, which asks for your password: " + MISSING,
        ["sudo " + UPDATE, "sudo " + INSTALL]),
    "no sudo right": (1000, "none", False, 1, "alice is not root and has no sudo right; nothing was changed", []),
    "sudo not installed": (1000, None, False, 1, "alice is not root and sudo is not installed; nothing was changed", []),
}


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class InstallDepsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="install_deps_")
        self.addCleanup(shutil.rmtree, self.dir)
        self.fakes = os.path.join(self.dir, "fakes")
        self.tools = os.path.join(self.dir, "tools")
        os.makedirs(self.fakes)
        os.makedirs(self.tools)
        for tool in REAL_TOOLS:
            real = shutil.which(tool)
            if real:
                os.symlink(real, os.path.join(self.tools, tool))
        self.build = os.path.join(self.dir, "build")
        secp = os.path.join(self.build, "deps", "secp256k1")
        os.makedirs(os.path.join(secp, "lib", "pkgconfig"))
        os.makedirs(os.path.join(secp, "include"))
        open(os.path.join(secp, "lib", "libsecp256k1.a"), "w").close()
        for h in ("", "_recovery", "_extrakeys", "_schnorrsig", "_ellswift", "_musig"):
            open(os.path.join(secp, "include", f"secp256k1{h}.h"), "w").close()
        with open(os.path.join(secp, "lib", "pkgconfig", "libsecp256k1.pc"), "w") as f:
            f.write("Name: libsecp256k1\nDescription: test\nVersion: 0.7.1\n")
        self.calls = os.path.join(self.dir, "calls")

    def run_script(self, uid, sudo_kind, terminal):
        for name, text in FAKES.items():
            write_executable(os.path.join(self.fakes, name), text)
        if not sudo_kind:
            os.remove(os.path.join(self.fakes, "sudo"))
        env = {"PATH": f"{self.fakes}:{self.tools}", "HOME": self.dir, "FAKE_UID": str(uid),
               "FAKE_SUDO": sudo_kind or "", "CALLS": self.calls}
        stdin, keep = subprocess.DEVNULL, None
        if terminal:
            keep, stdin = os.openpty()
        try:
            return subprocess.run([shutil.which("bash"), SCRIPT, self.build], env=env, stdin=stdin,
                                  capture_output=True, text=True, timeout=60)
        finally:
            if terminal:
                os.close(keep)
                os.close(stdin)

    def test_each_kind_of_user_gets_its_one_message(self):
        for case, (uid, sudo_kind, terminal, status, text, commands) in CASES.items():
            with self.subTest(case):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                result = self.run_script(uid, sudo_kind, terminal)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                self.assertIn(text, output)
                # The package list is named once: in the message, or in the line to run as root.
                self.assertEqual(output.count(MISSING), 1, output)
                if status != 0:
                    self.assertIn(BY_HAND, result.stderr)
                    self.assertIn("nothing was changed. Run as root:", result.stderr)
                ran = []
                if os.path.exists(self.calls):
                    with open(self.calls) as f:
                        ran = f.read().splitlines()
                self.assertEqual(ran, commands)

    def test_nothing_missing_is_quiet(self):
        write_executable(os.path.join(self.fakes, "dpkg-query"), "#!/bin/bash\nprintf installed\n")
        env = {"PATH": f"{self.fakes}:{self.tools}", "HOME": self.dir}
        result = subprocess.run([shutil.which("bash"), SCRIPT, self.build], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
