#!/usr/bin/python3
"""Golden vectors of reference matching's spectral steps, from numpy.

  average_magnitude  mono (channel mean in float32) of a deterministic stereo float32 signal
                     of 20,000 frames at 44.1 kHz, symmetric Hann frames of 8192 every 4096,
                     mean rfft magnitude (4097 bins)
  smooth_44100       1/6-octave smoothing of a formula spectrum at 44.1 kHz (the band is a
                     ratio of bin indices, so the rate only matters through rounding)
  kernel             the 8192-tap matching FIR between two smoothed formula spectra

Each vector keeps every 8th value (index 0, 8, 16, ...). Writes
tests/data/reference/spectra.txt, one vector per line: "name v0 v1 ...". The test builds the
same inputs from the same formulas. Run from the repository root:
    /usr/bin/python3 scripts/golden/reference_match.py   (Debian python3-numpy)
"""
import pathlib

import numpy as np

N = 8192
HOP = 4096
BINS = N // 2 + 1
STEP = 8
SR = 44100
FRAMES = 20000


def hann():
    n = np.arange(N)
    return 0.5 - 0.5 * np.cos(2 * np.pi * n / (N - 1))


def signal():
    t = np.arange(FRAMES) / SR
    left = 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.1 * np.sin(2 * np.pi * 3000.0 * t + 0.2)
    right = 0.2 * np.sin(2 * np.pi * 97.0 * t) + 0.05 * np.sin(2 * np.pi * 12000.0 * t)
    return np.stack([left, right], axis=1).astype(np.float32)


def average_magnitude(audio):
    mono = audio.mean(axis=1)
    if len(mono) < N:
        mono = np.pad(mono, (0, N - len(mono)))
    w = hann()
    total = np.zeros(BINS)
    count = 0
    for start in range(0, len(mono) - N + 1, HOP):
        total += np.abs(np.fft.rfft(mono[start:start + N] * w))
        count += 1
    return total / count


def smooth(mag, sr):
    freqs = np.arange(len(mag)) * sr / N
    out = mag.copy()
    for k in range(1, len(mag)):
        lo = freqs[k] * 2 ** (-1 / 6)
        hi = freqs[k] * 2 ** (1 / 6)
        out[k] = mag[(freqs >= lo) & (freqs <= hi)].mean()
    return out


def kernel(target, reference):
    corr = np.clip(reference / (target + 1e-10), 10 ** (-12 / 20), 10 ** (12 / 20))
    k = np.fft.irfft(corr, N)
    return np.roll(k, N // 2) * hann()


def formula_spectra():
    k = np.arange(BINS)
    first = 1.0 + 0.5 * np.sin(k / 37.0) + np.exp(-k / 500.0)
    second = 0.2 + np.exp(-k / 300.0)
    return first, second


def main():
    first, second = formula_spectra()
    vectors = {
        "average_magnitude": average_magnitude(signal()),
        "smooth_44100": smooth(first, 44100),
        "kernel": kernel(smooth(first, 44100), smooth(second, 44100)),
    }
    out = pathlib.Path("tests/data/reference/spectra.txt")
    with out.open("w") as f:
        for name, v in vectors.items():
            f.write(name + " " + " ".join("%.17g" % x for x in v[::STEP]) + "\n")


if __name__ == "__main__":
    main()
