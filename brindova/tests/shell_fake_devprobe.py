#!/usr/bin/python3 -S
"""Fake devprobe for the shell's start-up tests.

Appends one JSON line per run to $SHELL_FAKE_LOG: {"t": ms since 1970, "argv": [...], "env": {...},
"stdin": "..."} with the variables the start-up sets. Behaviour per run, from the environment:
  SHELL_FAKE_SLEEP_MS   sleep before answering `config set-api-host`
  SHELL_FAKE_EXIT       exit code of `config set-api-host` (default 0)
  SHELL_FAKE_STDERR     text written to stderr by `config set-api-host`
  SHELL_FAKE_TOKEN_SLEEP_MS  sleep before answering `config set-token`
Anything else exits 0 with no output.
"""
import json
import os
import sys
import time

VARS = ["API_ENV", "API_PROD_BASE_URL", "API_DEV_BASE_URL", "API_TIMEOUT", "DEVPROBE_PATH", "SHELL_FROM_FILE"]


def main():
    argv = sys.argv[1:]
    stdin = ""
    if argv[:2] == ["config", "set-token"]:
        stdin = sys.stdin.read()
    entry = {"t": int(time.time() * 1000), "argv": argv, "env": {k: os.environ.get(k) for k in VARS}, "stdin": stdin}
    log = os.environ.get("SHELL_FAKE_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
    if argv[:2] == ["config", "set-api-host"]:
        time.sleep(int(os.environ.get("SHELL_FAKE_SLEEP_MS", "0")) / 1000.0)
        sys.stderr.write(os.environ.get("SHELL_FAKE_STDERR", ""))
        sys.stderr.flush()
        sys.exit(int(os.environ.get("SHELL_FAKE_EXIT", "0")))
    if argv[:2] == ["config", "set-token"]:
        time.sleep(int(os.environ.get("SHELL_FAKE_TOKEN_SLEEP_MS", "0")) / 1000.0)
    sys.exit(0)


if __name__ == "__main__":
    main()
