"""Drives the write-fault library (build/lib/libwrite_fault.so) for a node.

A node started with WriteFault.env() loads the library; arm() then makes the
k-th write (or every write from the k-th, or a SIGKILL at the k-th) to files
whose path holds a text fail, counting from the moment of the call; count()
says how many such writes the node made since."""

import os
import time


class WriteFault:
    def __init__(self, build_dir, directory):
        self.library = os.path.join(build_dir, "lib", "libwrite_fault.so")
        if not os.path.exists(self.library):
            raise FileNotFoundError(f"{self.library} is missing: build the write_fault target")
        self.control = os.path.join(directory, "write_fault.ctl")
        self.disarm()

    def env(self, base=None):
        """The environment of a node that loads the library."""
        env = dict(os.environ if base is None else base)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), self.library]))
        env["QUENDAL_WRITE_FAULT"] = self.control
        # An instrumented build wants its runtime first; the library only wraps write calls.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        return env

    def _write(self, text):
        tmp = self.control + ".tmp"
        with open(tmp, "w", encoding="utf8") as f:
            f.write(text)
        os.replace(tmp, self.control)
        try:
            os.remove(self.control + ".count")
        except FileNotFoundError:
            pass
        # The library notices a change by the file's identity, size and time.
        time.sleep(0.01)

    def arm(self, mode, k, text):
        """mode: "once" (only the k-th write fails), "from" (the k-th and all later
        ones fail), "kill" (SIGKILL just before the k-th) or "free" (the disk of a
        directory has only k bytes free, by statvfs); text: part of the path."""
        assert mode in ("once", "from", "kill", "free") and k >= 1 and "\n" not in text
        self._write(f"{mode} {k} {text}\n")

    def disarm(self):
        self._write("")

    def count(self):
        """Writes to matching files since the last arm()."""
        try:
            with open(self.control + ".count", encoding="utf8") as f:
                return int(f.read().strip() or 0)
        except FileNotFoundError:
            return 0
