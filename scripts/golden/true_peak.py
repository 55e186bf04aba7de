#!/usr/bin/python3
"""Golden values for the engine's true-peak measurement.

Each case is a small float32 buffer (frames x channels). The reference upsamples every
channel by 4 with scipy's polyphase resampler and an 81-tap Kaiser (beta 5.0) low-pass whose
cut-off is the original Nyquist, run in float32 like the engine, and takes the largest
absolute output sample. Inputs and peaks are written to tests/data/io/true_peak.txt.

Run: scripts/golden/true_peak.py  (needs Debian's python3-numpy and python3-scipy)
"""
import os

import numpy as np
from scipy.signal import resample_poly

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "io", "true_peak.txt")


def true_peak(x):
    # The design inside resample_poly for (4, 1): firwin(81, 1/4, window=("kaiser", 5.0)),
    # cast to the input's dtype and scaled by 4.
    y = resample_poly(x, 4, 1, axis=0, window=("kaiser", 5.0))
    assert y.dtype == np.float32
    return float(np.max(np.abs(y)))


def cases():
    n = np.arange(256)
    # A quarter-rate sine sampled off its crests: the classic inter-sample peak.
    yield "quarter_rate_sine", (0.5 * np.sin(2 * np.pi * n / 4 + np.pi / 4)).astype(np.float32)[:, None]
    rng = np.random.RandomState(17)
    noise = rng.uniform(-1.0, 1.0, size=(64, 2)).astype(np.float32)
    yield "uniform_noise_stereo", noise
    impulse = np.zeros((48, 2), dtype=np.float32)
    impulse[0, 0] = 1.0  # at the very start: the zero padding before the buffer matters
    impulse[30, 1] = -0.75
    yield "impulses_at_edges", impulse
    square = np.where(np.sin(2 * np.pi * np.arange(200) * 997.0 / 44100.0) >= 0, 0.99, -0.99)
    yield "full_scale_square", square.astype(np.float32)[:, None]


def main():
    lines = ["# case <name> <frames> <channels>; samples (interleaved float32); peak (float32 4x resample_poly)"]
    for name, x in cases():
        frames, channels = x.shape
        lines.append(f"case {name} {frames} {channels}")
        lines.append(" ".join(repr(float(v)) for v in x.reshape(-1)))
        lines.append(f"peak {true_peak(x)!r}")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
