#!/usr/bin/python3
"""Golden vectors for velmora/dsp: Butterworth design, section filtering, zero-phase
filtering, peak/notch design, Kaiser FIR design, polyphase resampling, FIR decimation
and FFT convolution.

Run with Debian's python3-scipy (1.10) and python3-numpy:
    /usr/bin/python3 scripts/golden/dsp_filters.py tests/data/dsp/filters.txt

Output: one array per line, "name v0 v1 ...", every value with 17 significant digits,
so the C++ tests read them back exactly. Sections are written row by row
(b0 b1 b2 a0 a1 a2 per section).
"""
import sys

import numpy as np
from scipy import signal

FS = 44100.0
# Which designs also get filtered outputs (the rest are checked by their sections only).
CAUSAL = ("low4", "high2", "band4")
ZERO_PHASE = ("low2", "high4", "band2")


def main(path):
    rng = np.random.RandomState(20261217)
    rows = []

    def put(name, values):
        flat = np.asarray(values, dtype=np.float64).ravel()
        rows.append(name + " " + " ".join("%.17g" % v for v in flat))

    x = rng.uniform(-1.0, 1.0, 1000)
    put("x", x)

    # Butterworth designs as second-order sections, orders 2 and 4.
    designs = {
        "low2": (2, 120.0, "lowpass"),
        "low4": (4, 3000.0, "lowpass"),
        "high2": (2, 6650.0, "highpass"),
        "high4": (4, 30.0, "highpass"),
        "band2": (2, [200.0, 2000.0], "bandpass"),
        "band4": (4, [500.0, 8000.0], "bandpass"),
        # Odd orders: a first-order section pairs the real pole.
        "low3": (3, 1000.0, "lowpass"),
        "high5": (5, 80.0, "highpass"),
        "band3": (3, [300.0, 3000.0], "bandpass"),
    }
    for name, (order, wn, btype) in designs.items():
        sos = signal.butter(order, wn, btype=btype, fs=FS, output="sos")
        put("butter_" + name, sos)
        zi = signal.sosfilt_zi(sos)
        put("zi_" + name, zi)
        if name in CAUSAL:
            # Causal filtering from the steady state of the first sample, with the final state.
            y, zf = signal.sosfilt(sos, x, zi=zi * x[0])
            put("sosfilt_" + name, y)
            put("zf_" + name, zf)
        if name in ZERO_PHASE:
            put("filtfilt_" + name, signal.sosfiltfilt(sos, x))

    # Zero-phase filtering with a first-order section: a shorter edge extension.
    put("filtfilt_high3_x100", signal.sosfiltfilt(signal.butter(3, 2000.0, "highpass", fs=FS, output="sos"), x[:100]))

    # Resonant peak and notch.
    b, a = signal.iirpeak(9500.0, 3.0, fs=FS)
    put("iirpeak_9500_3", np.concatenate([b, a]))
    b, a = signal.iirpeak(1000.0, 8.0, fs=48000.0)
    put("iirpeak_1000_8_48k", np.concatenate([b, a]))
    b, a = signal.iirnotch(60.0, 30.0, fs=FS)
    put("iirnotch_60_30", np.concatenate([b, a]))

    # Kaiser-window FIR designs.
    put("firwin_63_05_k8", signal.firwin(63, 0.5, window=("kaiser", 8.0)))
    put("firwin_41_025_k5", signal.firwin(41, 0.25, window=("kaiser", 5.0)))

    # Polyphase resampling of a shorter signal.
    xr = x[:256]
    put("xr", xr)
    put("resample_4_1", signal.resample_poly(xr, 4, 1))
    put("resample_1_4", signal.resample_poly(xr, 1, 4))
    put("resample_147_160", signal.resample_poly(xr, 147, 160))
    put("resample_160_147", signal.resample_poly(xr, 160, 147))
    taps = signal.firwin(63, 0.5, window=("kaiser", 8.0))
    put("resample_custom_2_1", signal.resample_poly(xr, 2, 1, window=taps))
    put("resample_custom_1_2", signal.resample_poly(xr, 1, 2, window=taps))

    # FIR decimation (zero-phase) and FFT convolution.
    put("decimate_fir_16", signal.decimate(x, 16, ftype="fir"))
    put("decimate_fir_3", signal.decimate(x[:300], 3, ftype="fir"))
    put("fftconvolve_300_64", signal.fftconvolve(x[:300], x[300:364]))

    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
