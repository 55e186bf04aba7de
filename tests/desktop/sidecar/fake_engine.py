#!/usr/bin/python3
"""A stand-in engine for the supervisor's tests, chosen by FAKE_ENGINE_MODE:

  ok                  boot lines, `ready` 1.3.10, then answers requests (see below)
  ready_on_request    like ok, but `ready` waits for the first request line
  wrong_version       `ready` with version 9.9.9, then waits on its input
  dies_before_ready   boot line, then exits with status 3
  malformed           `ready`, a line "NaN", then an event with unsorted keys
  deaf                `ready`, then never reads its input (a hung engine) until killed

Requests: "ping" -> result {"pong": true}; "master" -> result with a mono `audio_b64` of
FAKE_MASTER_FRAMES samples (default one) of value 1.0;
"analyze" -> one progress event, then works until stopped; anything else -> an error event.
It writes "[fake] pid N" on standard error and ends when its input ends.
"""
import json
import os
import sys

mode = os.environ.get("FAKE_ENGINE_MODE", "ok")


def out(obj):
    sys.stdout.write(obj if isinstance(obj, str) else json.dumps(obj, separators=(",", ":")))
    sys.stdout.write("\n")
    sys.stdout.flush()


def err(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


err("[fake] pid %d" % os.getpid())
err("[sidecar] boot: interpreter up, importing DSP libs")
if mode == "dies_before_ready":
    sys.exit(3)

first = None
if mode == "ready_on_request":
    first = sys.stdin.readline()
out({"event": "ready", "version": "9.9.9" if mode == "wrong_version" else "1.3.10"})
if mode == "deaf":
    import time
    parent = os.getppid()
    while os.getppid() == parent:  # ends with the desktop program, not with its input
        time.sleep(0.2)
    sys.exit(0)
if mode == "malformed":
    out("NaN")
    out('{"z": 1, "event": "heartbeat", "id": "after", "a": {"y": 2, "b": 3}}')


def answer(line):
    req = json.loads(line)
    rid, cmd = req.get("id"), req.get("cmd")
    if cmd == "ping":
        out({"id": rid, "event": "result", "data": {"pong": True}})
    elif cmd == "master":
        import base64
        frames = int(os.environ.get("FAKE_MASTER_FRAMES", "1"))
        samples = base64.b64encode(b"\x00\x00\x80\x3f" * frames).decode()  # float 1.0, little-endian
        out({"id": rid, "event": "result",
             "data": {"file": "song.wav", "frames": frames, "sample_rate": 44100, "channels": 1, "audio_b64": samples}})
    elif cmd == "analyze":
        out({"id": rid, "event": "progress", "stage": "loading", "percent": 5})
        sys.stdin.read()  # works until stopped or its input ends
        sys.exit(0)
    else:
        out({"id": rid, "event": "error", "code": "BAD_REQUEST", "message": "unknown command"})


if first and first.strip():
    answer(first)
for line in sys.stdin:
    if line.strip():
        answer(line)
