#!/usr/bin/env python3
"""The write-fault library fails, counts and kills at the chosen write, and
only for files whose path holds the chosen text. Usage: write_fault_tests.py BUILD_DIR"""

import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "functional"))
from test_framework.write_fault import WriteFault  # noqa: E402

# Writes five times to "target" and once to "other", then prints which writes failed.
CHILD = r"""
import os, sys
d = sys.argv[1]
out = []
fd = os.open(os.path.join(d, "target"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
other = os.open(os.path.join(d, "other"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.write(other, b"x")
for i in range(1, 6):
    try:
        os.write(fd, b"%d" % i)
    except OSError as e:
        out.append("%d:%s" % (i, os.strerror(e.errno)))
print(",".join(out))
"""


def main():
    build_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        fault = WriteFault(build_dir, d)
        cases = [
            (None, "", "12345"),
            (("once", 2, "/target"), "2:No space left on device", "1345"),
            (("from", 4, "/target"), "4:No space left on device,5:No space left on device", "123"),
            (("once", 1, "/nothing"), "", "12345"),
        ]
        for armed, failed, content in cases:
            if armed:
                fault.arm(*armed)
            else:
                fault.disarm()
            res = subprocess.run([sys.executable, "-c", CHILD, d], env=fault.env(), capture_output=True, text=True)
            assert res.returncode == 0, res.stderr
            assert res.stdout.strip() == failed, (armed, res.stdout)
            with open(os.path.join(d, "target")) as f:
                assert f.read() == content, armed
            with open(os.path.join(d, "other")) as f:
                assert f.read() == "x"
            if armed and armed[2] == "/target":
                assert fault.count() == 5, fault.count()
        fault.arm("kill", 3, "/target")
        res = subprocess.run([sys.executable, "-c", CHILD, d], env=fault.env(), capture_output=True, text=True)
        assert res.returncode == -signal.SIGKILL, res.returncode
        with open(os.path.join(d, "target")) as f:
            assert f.read() == "12"
        # "free": statvfs of the chosen directory reports only so much room; writes go on.
        fault.arm("free", 8192, d)
        free = "import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_frsize, s.f_bavail)"
        res = subprocess.run([sys.executable, "-c", free, d], env=fault.env(), capture_output=True, text=True)
        frsize, bavail = map(int, res.stdout.split())
        assert bavail == 8192 // frsize, res.stdout
        res = subprocess.run([sys.executable, "-c", CHILD, d], env=fault.env(), capture_output=True, text=True)
        assert res.stdout.strip() == "", res.stdout
    print("write-fault library: all cases passed")


if __name__ == "__main__":
    main()
