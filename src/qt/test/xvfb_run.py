#!/usr/bin/env python3
"""Runs a command under a virtual X server of its own: starts Xvfb, lets it
choose a free display, runs the command with DISPLAY set and stops the
server by its pid, whatever the command did."""

import os
import select
import subprocess
import sys
import time


def start_server():
    """Starts Xvfb and returns it with its display number, or (None, None).

    The server takes the display itself (-displayfd): a number picked here
    from the lock files could be picked by a parallel run too, and the two
    tests would then share one server that the first to finish stops."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    answer = b""
    deadline = time.monotonic() + 20
    try:
        while not answer.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_fd], [], [], left)[0]:
                break
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            answer += chunk
    finally:
        os.close(read_fd)
    if answer.endswith(b"\n") and answer.strip().isdigit() and server.poll() is None:
        return server, int(answer)
    stop_server(server)
    return None, None


def stop_server(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main():
    command = sys.argv[1:]
    server, display = start_server()
    if server is None:
        print("Xvfb did not start", file=sys.stderr)
        return 1
    try:
        env = dict(os.environ, DISPLAY=f":{display}", QT_QPA_PLATFORM="xcb")
        return subprocess.run(command, env=env).returncode
    finally:
        stop_server(server)


if __name__ == "__main__":
    sys.exit(main())
