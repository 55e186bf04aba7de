#!/usr/bin/python3
"""Golden outputs of the streaming oversampler, transient shaper and de-esser, from scipy.

The input is the deterministic stereo signal that
tests/velmora/streaming/golden_test.cpp builds from the same formula:
    left[n]  = 0.6 exp(-(n mod 300) / 40) sin(2 pi 60 n / 44100) + 0.2 sin(2 pi 7000 n / 44100)
    right[n] = 0.5 exp(-(n mod 300) / 40) sin(2 pi 60 n / 44100) + 0.2 sin(2 pi 8000 n / 44100 + 0.3)
for n = 0 .. FRAMES - 1 at 44.1 kHz.

- oversampler: taps = firwin(23, 0.5, window=('kaiser', 8.0)); up by 4 is two stages of
  zero-stuffing followed by lfilter(2 taps); down is two stages of lfilter(taps) keeping the
  even samples. Reported: the left channel up by 4 and then down again.
- transient shaper (cut 150 Hz, boost 4 dB, fast 3 ms, slow 80 ms): butter(4, 150) as sos,
  one-pole followers of the channel mean of |low|, gain min(max, 1 + ratio (max - 1)).
- de-esser (freq 7000, q 3, threshold -30 dB, max 3 dB, attack 2 ms, release 80 ms):
  iirpeak detector on the channel mean, butter(2, split, 'high') band, per-frame envelope.

Writes tests/data/streaming/streaming_filters.json. Run from the repository root:
    /usr/bin/python3 scripts/golden/streaming_filters.py   (Debian python3-scipy)
"""
import json
import math
import pathlib

import numpy as np
from scipy import signal

SR = 44100
FRAMES = 400


def source():
    n = np.arange(FRAMES)
    env = np.exp(-(n % 300) / 40.0)
    left = 0.6 * env * np.sin(2 * np.pi * 60 * n / SR) + 0.2 * np.sin(2 * np.pi * 7000 * n / SR)
    right = 0.5 * env * np.sin(2 * np.pi * 60 * n / SR) + 0.2 * np.sin(2 * np.pi * 8000 * n / SR + 0.3)
    return np.stack([left, right], axis=1)


def oversample(x):
    taps = signal.firwin(23, 0.5, window=("kaiser", 8.0))
    up = x
    for _ in range(2):
        stuffed = np.zeros(len(up) * 2)
        stuffed[::2] = up
        up = signal.lfilter(2 * taps, [1.0], stuffed)
    down = up
    for _ in range(2):
        down = signal.lfilter(taps, [1.0], down)[::2]
    return up, down


def follower(ms):
    return math.exp(-1.0 / max(ms * 0.001 * SR, 1.0))


def transient(x, cut=150.0, boost_db=4.0, fast_ms=3.0, slow_ms=80.0):
    sos = signal.butter(4, cut, fs=SR, output="sos")
    low = signal.sosfilt(sos, x, axis=0)
    level = np.mean(np.abs(low), axis=1)
    fa, sa = follower(fast_ms), follower(slow_ms)
    maxg = 10 ** (boost_db / 20)
    fast = slow = 0.0
    out = np.empty_like(x)
    for i in range(len(x)):
        fast = (1 - fa) * level[i] + fa * fast
        slow = (1 - sa) * level[i] + sa * slow
        ratio = max(0.0, fast - slow) / max(slow, 1e-6)
        g = min(maxg, 1 + ratio * (maxg - 1))
        out[i] = low[i] * g + (x[i] - low[i])
    return out


def deesser(x, freq=7000.0, q=3.0, threshold_db=-30.0, max_red=3.0, attack_ms=2.0, release_ms=80.0):
    centre = min(max(freq, 1000.0), 0.45 * SR)
    b, a = signal.iirpeak(centre, min(max(q, 1.0), 8.0), fs=SR)
    det = signal.lfilter(b, a, np.mean(x, axis=1))
    split = min(max(centre * 0.7, 700.0), min(10000.0, 0.45 * SR))
    high = signal.sosfilt(signal.butter(2, split, btype="high", fs=SR, output="sos"), x, axis=0)
    thr = 10 ** (threshold_db / 20)
    ac, rc = follower(attack_ms), follower(release_ms)
    red = 0.0
    out = np.empty_like(x)
    for i in range(len(x)):
        over = max(0.0, 20 * math.log10(max(abs(det[i]), 1e-12) / max(thr, 1e-12)))
        target = min(max_red, 0.5 * over)
        c = ac if target > red else rc
        red = c * red + (1 - c) * target
        g = 10 ** (-red / 20)
        out[i] = x[i] - high[i] + high[i] * g
    return out


def main():
    x = source()
    up, down = oversample(x[:, 0])
    data = {
        "frames": FRAMES,
        "oversampled_left": [float(v) for v in up],
        "round_trip_left": [float(v) for v in down],
        "transient": [float(v) for v in transient(x).ravel()],
        "deesser": [float(v) for v in deesser(x).ravel()],
    }
    out = pathlib.Path("tests/data/streaming/streaming_filters.json")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(data, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
