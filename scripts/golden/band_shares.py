#!/usr/bin/python3
"""Golden band shares of the running statistics, from numpy's rfft.

Builds the same deterministic stereo test signal as
tests/velmora/analysis/band_shares_golden_test.cpp (a few sines plus LCG noise, stored as
32-bit floats), cuts it into blocks of 65,536 frames like the block reader, takes the
unwindowed rfft of every channel of every block at the block's own length, averages the
bin powers over the channels and sums them into the five bands (lo <= f < hi, f = k*sr/n),
the presence zone (1500 <= f < 7600 Hz) and the total (every bin).

Writes tests/data/analysis/band_shares.json. Run from the repository root:
    /usr/bin/python3 scripts/golden/band_shares.py   (Debian python3-numpy)
"""
import json
import pathlib

import numpy as np

SR = 44100
FRAMES = 150000
BLOCK = 65536
BANDS = [("sub", 20.0, 60.0), ("bass", 60.0, 200.0), ("mid", 200.0, 2000.0),
         ("hi_mid", 2000.0, 6000.0), ("high", 6000.0, 20000.0)]

# (amplitude, frequency Hz, phase) per channel; the test file holds the same table.
LEFT = [(0.30, 45.0, 0.0), (0.20, 120.0, 0.3), (0.10, 1000.0, 0.0), (0.05, 3000.0, 0.5), (0.02, 9000.0, 0.0)]
RIGHT = [(0.25, 50.0, 0.1), (0.15, 150.0, 0.0), (0.12, 700.0, 0.2), (0.04, 4500.0, 0.0), (0.03, 12000.0, 0.7)]
NOISE = 0.05


def lcg_noise(count, seed):
    """Uniform values in [-0.5, 0.5) from the 32-bit LCG 1664525 * s + 1013904223."""
    out = np.empty(count)
    s = seed
    for i in range(count):
        s = (1664525 * s + 1013904223) % 2**32
        out[i] = s / 2**32 - 0.5
    return out


def channel(table, seed):
    t = np.arange(FRAMES) / SR
    x = np.zeros(FRAMES)
    for amp, freq, phase in table:
        x += amp * np.sin(2 * np.pi * freq * t + phase)
    x += NOISE * lcg_noise(FRAMES, seed)
    return x.astype(np.float32)


def main():
    audio = np.stack([channel(LEFT, 1), channel(RIGHT, 2)], axis=1)
    band = np.zeros(len(BANDS))
    presence = 0.0
    total = 0.0
    for start in range(0, FRAMES, BLOCK):
        block = audio[start:start + BLOCK].astype(np.float64)
        n = block.shape[0]
        power = np.zeros(n // 2 + 1)
        for c in range(block.shape[1]):
            power += np.abs(np.fft.rfft(block[:, c])) ** 2
        power /= block.shape[1]
        freqs = np.arange(n // 2 + 1) * SR / n
        total += power.sum()
        for i, (_, lo, hi) in enumerate(BANDS):
            band[i] += power[(freqs >= lo) & (freqs < hi)].sum()
        presence += power[(freqs >= 1500.0) & (freqs < 7600.0)].sum()

    golden = {
        "sample_rate": SR,
        "frames": FRAMES,
        "block_frames": BLOCK,
        "shares": {name: band[i] / total for i, (name, _, _) in enumerate(BANDS)},
        "presence_ratio": presence / total,
    }
    out = pathlib.Path("tests/data/analysis/band_shares.json")
    out.write_text(json.dumps(golden, indent=2) + "\n")
    print(out.read_text())


if __name__ == "__main__":
    main()
