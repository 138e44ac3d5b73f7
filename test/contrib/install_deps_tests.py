#!/usr/bin/env python3
"""contrib/install_deps.sh for each kind of user: root, passwordless sudo, sudo
with a password (with and without a terminal), no sudo right, no sudo at all.

`id`, `sudo`, `apt-get` and `dpkg-query` are faked on the PATH; every other
tool the script needs is a link to the real one, so that a real sudo on the
machine is never reached. Two packages are missing; libsecp256k1 is present.
Then libsecp256k1 is missing and comes from a faked unstable suite whose index
apt refuses as expired, or for another reason.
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
REAL_TOOLS = ["bash", "dirname", "stat", "tail", "mkdir", "rm", "cat", "env", "pkg-config", "pkgconf", "dpkg",
              "awk", "mawk", "gawk", "flock", "mktemp", "find", "head", "sed", "cp", "mv", "grep", "dpkg-deb", "tar"]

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


# The unstable suite: "update" refuses the index as $FAKE_REFUSAL says unless
# the date check is off; once updated, the index offers 0.7.1-1, whose package
# "download" copies from $FAKE_DEB.
SUITE_FAKES = {
    "apt-get": """#!/bin/bash
echo "apt-get $*" >>"$CALLS"
case " $* " in
    *" update "*)
        if [ "$FAKE_REFUSAL" = expired ] && [[ " $* " != *" Acquire::Check-Valid-Until=false "* ]]; then
            echo "E: Release file for http://mirror.test/debian/dists/sid/InRelease is expired (invalid since 52d 13h 48min 49s). Updates for this repository will not be applied."
            exit 100
        fi
        if [ "$FAKE_REFUSAL" = unsigned ]; then
            echo "E: The repository 'http://mirror.test/debian sid InRelease' is not signed."
            exit 100
        fi
        : >"$FAKE_INDEX" ;;
    *" download "*) cp "$FAKE_DEB" . ;;
esac
""",
    "apt-cache": """#!/bin/bash
[ -f "$FAKE_INDEX" ] && echo "  Candidate: 0.7.1-1" || echo "  Candidate: (none)"
""",
    "dpkg-query": "#!/bin/bash\nprintf installed\n",
}

EXPIRED_NOTE = ("The mirror's unstable index is past its Valid-Until date; fetching it again without that date "
                "check")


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

    def make_secp_deb(self):
        root = os.path.join(self.dir, "deb")
        libdir = os.path.join(root, "usr", "lib", "x86_64-linux-gnu")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(libdir, "pkgconfig"))
        os.makedirs(os.path.join(root, "usr", "include"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: libsecp256k1-dev\nVersion: 0.7.1-1\nArchitecture: all\nMaintainer: test <t@test>\n"
                    "Description: test\n")
        open(os.path.join(libdir, "libsecp256k1.a"), "w").close()
        with open(os.path.join(libdir, "pkgconfig", "libsecp256k1.pc"), "w") as f:
            f.write("prefix=/usr\nlibdir=/usr/lib\nincludedir=/usr/include\n"
                    "Name: libsecp256k1\nDescription: test\nVersion: 0.7.1\n")
        for h in ("", "_recovery", "_extrakeys", "_schnorrsig", "_ellswift", "_musig"):
            open(os.path.join(root, "usr", "include", f"secp256k1{h}.h"), "w").close()
        deb = os.path.join(self.dir, "libsecp256k1-dev_0.7.1-1_all.deb")
        subprocess.run(["dpkg-deb", "-Znone", "--root-owner-group", "--build", root, deb], check=True,
                       capture_output=True)
        return deb

    @unittest.skipUnless(shutil.which("dpkg-deb") and os.path.isdir("/etc/apt/sources.list.d"),
                         "needs dpkg-deb and a Debian mirror in /etc/apt")
    def test_an_expired_unstable_index_is_fetched_again_without_the_date_check(self):
        deb = self.make_secp_deb()
        for name, text in SUITE_FAKES.items():
            write_executable(os.path.join(self.fakes, name), text)
        secp = os.path.join(self.build, "deps", "secp256k1")
        # refusal, exit status, the note is said, the updates run (False: with the date check)
        cases = {
            "expired": ("expired", 0, True, [False, True]),
            "refused for another reason": ("unsigned", 1, False, [False]),
            "accepted": ("", 0, False, [False]),
        }
        for case, (refusal, status, noted, updates) in cases.items():
            with self.subTest(case):
                shutil.rmtree(secp, ignore_errors=True)
                shutil.rmtree(os.path.join(self.dir, ".cache"), ignore_errors=True)
                for path in (self.calls, os.path.join(self.dir, "index")):
                    if os.path.exists(path):
                        os.remove(path)
                env = {"PATH": f"{self.fakes}:{self.tools}", "HOME": self.dir, "CALLS": self.calls,
                       "FAKE_REFUSAL": refusal, "FAKE_INDEX": os.path.join(self.dir, "index"), "FAKE_DEB": deb}
                result = subprocess.run([shutil.which("bash"), SCRIPT, self.build], env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                self.assertEqual(output.count(EXPIRED_NOTE), int(noted), output)
                with open(self.calls) as f:
                    ran = [line for line in f.read().splitlines() if line.endswith(" update")]
                self.assertEqual(["Acquire::Check-Valid-Until=false" in line for line in ran], updates, ran)
                # Only the private index of the unstable suite is fetched again.
                for line in ran:
                    self.assertIn("Dir::Etc::SourceList=/dev/null", line)
                if status == 0:
                    self.assertIn("libsecp256k1 0.7.1 in " + secp, output)
                    self.assertTrue(os.path.isfile(os.path.join(secp, "include", "secp256k1_musig.h")))
                else:
                    self.assertIn("is not signed", result.stderr)
                    self.assertFalse(os.path.exists(secp))

    def test_nothing_missing_is_quiet(self):
        write_executable(os.path.join(self.fakes, "dpkg-query"), "#!/bin/bash\nprintf installed\n")
        env = {"PATH": f"{self.fakes}:{self.tools}", "HOME": self.dir}
        result = subprocess.run([shutil.which("bash"), SCRIPT, self.build], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
