#!/usr/bin/python3 -S
"""devprobe.exe's daemon under wine, started from this machine's side with a pipe or a socket of this
machine as its standard input, as a shell or a harness here starts it:

    printf '{"id":"1","cmd":"ping"}\\n' | build-windows/wine-run devprobe.exe --daemon

The daemon answers every request, the last one also without a final line feed, and ends at the end of
its input. The Windows build's own tests start devprobe.exe from Windows programs, whose pipes are the
system's own; only a program started from here gets a pipe of this machine, whose end wine reports as
reads of no bytes.

    daemon_host_stdin_e2e_test.py <wine-run> <devprobe.exe> <case>

One case a run (the CTest entries devprobe.daemon.DaemonHostStdin.<case>); exit status 0 when it passes.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

# The daemon's start under wine takes a few seconds on a loaded machine; it ends at once once its input
# ends. A daemon that never sees the end is stopped here.
DEADLINE_S = 120

PING_1 = b'{"id":"1","cmd":"ping"}'
PING_2 = b'{"id":"2","cmd":"ping"}'

# case: (what stands on the daemon's standard input, what is written before the input ends, the ids
# answered)
CASES = {
    "PipeEndsWithLineFeed": ("pipe", PING_1 + b"\n", ["1"]),
    "PipeEndsWithoutLineFeed": ("pipe", PING_1 + b"\n" + PING_2, ["1", "2"]),
    "SocketEnds": ("socket", PING_1 + b"\n" + PING_2, ["1", "2"]),
}


def run(wine_run, exe, stdin_kind, data):
    """Runs the daemon with `data` on its standard input, which then ends. (exit status or None when it
    did not end by the deadline, stdout, stderr, seconds taken)"""
    env = {k: v for k, v in os.environ.items() if k != "DEVPROBE_TOKEN"}
    ours = None
    if stdin_kind == "socket":
        ours, theirs = socket.socketpair()
        stdin = theirs.fileno()
    else:
        stdin = subprocess.PIPE
    start = time.monotonic()
    p = subprocess.Popen([wine_run, exe, "--daemon"], stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, start_new_session=True)
    if ours is not None:
        theirs.close()
        ours.sendall(data)
        ours.close()
        data = None
    try:
        out, err = p.communicate(input=data, timeout=DEADLINE_S)
        return p.returncode, out, err, time.monotonic() - start
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        try:
            out, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            out, err = b"", b""
        return None, out, err, time.monotonic() - start


def answered_ids(out):
    """The ids of the successful ping answers, in order; a line that is no JSON fails the case."""
    ids = []
    for line in out.decode("utf-8", "replace").splitlines():
        if not line.strip():
            continue
        answer = json.loads(line)
        if answer.get("success") is True and answer.get("data", {}).get("status") == "ok":
            ids.append(answer.get("id"))
    return ids


def main(argv):
    if len(argv) != 4 or argv[3] not in CASES:
        print("usage: daemon_host_stdin_e2e_test.py <wine-run> <devprobe.exe> <%s>" % "|".join(CASES),
              file=sys.stderr)
        return 2
    wine_run, exe, case = argv[1:]
    stdin_kind, data, want = CASES[case]
    status, out, err, took = run(wine_run, exe, stdin_kind, data)
    print("%s: exit status %s after %.1f s" % (case, status, took))
    print("stdout: %r" % out.decode("utf-8", "replace"))
    print("stderr: %r" % err.decode("utf-8", "replace")[-2000:])
    failures = []
    if status is None:
        failures.append("the daemon did not end within %d s of the end of its input" % DEADLINE_S)
    elif status != 0:
        failures.append("the daemon ended with status %d" % status)
    try:
        got = answered_ids(out)
        if got != want:
            failures.append("answered ids %r, want %r" % (got, want))
    except ValueError as e:
        failures.append("an answer is no JSON: %s" % e)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
