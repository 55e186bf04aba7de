#!/usr/bin/python3
"""Golden vectors for the music-analysis kit and the drum band envelopes.

Written with numpy/scipy only (Debian's python3-numpy and python3-scipy), from the published
definitions: Hann-windowed centred STFT, Slaney mel filters, log-power mel flux, peak picking
with scipy's sliding filters, median-filter HPSS, Fourier-tempogram pulse, and the band
envelope (Butterworth band-pass as float32 sections, rectified, centred boxcar).

Run from the repository root:  /usr/bin/python3 scripts/golden/rhythm_kit.py
Writes tests/data/rhythm/kit_golden.json.
"""
import json
import math

import numpy as np
import scipy.ndimage as nd
import scipy.signal as sg


def signal(n, sr):
    """The shared deterministic test signal (the C++ test builds the same one)."""
    i = np.arange(n, dtype=np.float64)
    gate = np.where((np.arange(n) % 400) < 40, 1.0, 0.2)
    x = (0.6 * np.sin(2 * np.pi * 55.0 * i / sr)
         + 0.3 * np.sin(2 * np.pi * 1500.0 * i / sr + 0.3)
         + 0.1 * np.sin(2 * np.pi * 3100.0 * i / sr) * gate)
    return x.astype(np.float32)


def clicks(n, sr, times):
    """Decaying 1 kHz bursts at the given times (seconds)."""
    x = np.zeros(n)
    for t0 in times:
        s = int(t0 * sr)
        k = np.arange(n - s)
        x[s:] += np.sin(2 * np.pi * 1000.0 * k / sr) * np.exp(-k / (0.01 * sr))
    return x.astype(np.float32)


def hann(n):
    return sg.get_window("hann", n, fftbins=True)


def stft(x, n_fft, hop):
    xp = np.pad(x.astype(np.float64), (n_fft // 2, n_fft // 2))
    frames = 1 + len(x) // hop
    w = hann(n_fft)
    return np.stack([np.fft.rfft(xp[t * hop:t * hop + n_fft] * w) for t in range(frames)], axis=1)


def hz_to_mel(f):
    f = np.asanyarray(f, dtype=float)
    lin = f / (200.0 / 3)
    logm = 15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f >= 1000.0, logm, lin)


def mel_to_hz(m):
    m = np.asanyarray(m, dtype=float)
    return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), (200.0 / 3) * m)


def mel_bank(sr, n_fft, n_mels):
    fft_f = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_f[None, :]
    W = np.zeros((n_mels, len(fft_f)))
    for i in range(n_mels):
        W[i] = np.maximum(0, np.minimum(-ramps[i] / fdiff[i], ramps[i + 2] / fdiff[i + 1]))
    W *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return W


def onset_strength(x, sr, hop, aggregate):
    S = mel_bank(sr, 2048, 128) @ (np.abs(stft(x, 2048, hop)) ** 2)
    S = 10 * np.log10(np.maximum(1e-10, S))
    S = np.maximum(S, S.max() - 80.0)
    rise = np.maximum(0.0, S[:, 1:] - S[:, :-1])
    env = aggregate(rise, axis=0)
    env = np.pad(env, (1 + 2048 // (2 * hop), 0))
    return env[:S.shape[1]]


def peak_pick(x, pre_max, post_max, pre_avg, post_avg, delta, wait):
    mov_max = nd.maximum_filter1d(x, pre_max + post_max, mode="constant",
                                  origin=int(np.ceil(0.5 * (pre_max - post_max))), cval=x.min())
    mov_avg = nd.uniform_filter1d(x, pre_avg + post_avg, mode="nearest",
                                  origin=int(np.ceil(0.5 * (pre_avg - post_avg))))
    for n in list(range(min(pre_avg, len(x)))) + list(range(max(len(x) - post_avg, 0), len(x))):
        mov_avg[n] = np.mean(x[max(n - pre_avg, 0):n + post_avg])
    det = x * (x == mov_max)
    det = det * (det >= mov_avg + delta)
    peaks, last = [], -np.inf
    for i in np.nonzero(det)[0]:
        if i > last + wait:
            peaks.append(int(i))
            last = i
    return peaks


def softmask(X, R, power, split_zeros):
    Z = np.maximum(X, R)
    bad = Z < np.finfo(float).tiny
    Z[bad] = 1
    m = (X / Z) ** power
    r = (R / Z) ** power
    out = m / (m + r)
    out[bad] = 0.5 if split_zeros else 0.0
    return out


def plp(env, sr, hop, win, tmin, tmax):
    F = stft(env, win, 1)
    bpm = np.linspace(0, sr * 60.0 / hop / 2, 1 + win // 2)
    F[(bpm < tmin) | (bpm > tmax), :] = 0
    mag = np.abs(F)
    F[mag < mag.max(axis=0, keepdims=True)] = 0
    F = F / (np.sqrt(np.finfo(float).tiny) + mag.max(axis=0, keepdims=True))
    n = len(env)
    w = hann(win)
    y = np.zeros(n + win)
    norm = np.zeros(n + win)
    for t in range(F.shape[1]):
        y[t:t + win] += w * np.fft.irfft(F[:, t], win)
        norm[t:t + win] += w ** 2
    y = y[win // 2:win // 2 + n]
    norm = norm[win // 2:win // 2 + n]
    y = np.where(norm > np.finfo(float).tiny, y / np.where(norm > 0, norm, 1), y)
    y = np.maximum(y, 0)
    return y / y.max() if y.max() > 0 else y


def band_envelope(x, sr, lo, hi):
    hi = min(hi, 0.99 * sr / 2)
    sos = sg.butter(4, [lo, hi], btype="band", fs=sr, output="sos").astype(np.float32)
    y = np.abs(sg.sosfilt(sos, x.astype(np.float32)))
    w = max(3, int(math.floor(0.001 * sr)))
    return np.convolve(y, np.ones(w) / w, mode="same").astype(np.float32)


def main():
    out = {}

    x = signal(600, 8000.0)
    out["stft"] = {"n": 600, "sr": 8000.0, "n_fft": 128, "hop": 32,
                   "magnitude": np.abs(stft(x, 128, 32)).T.tolist()}  # frames x bins

    W = mel_bank(22050.0, 2048, 128)
    rows = []
    for r in W:
        nz = np.nonzero(r)[0]
        rows.append([int(nz[0]), int(nz[-1]), float(r.sum()), float(r.max())] if len(nz) else [-1, -1, 0.0, 0.0])
    out["mel"] = {"sr": 22050.0, "n_fft": 2048, "n_mels": 128, "first_last_sum_max": rows}

    sr = 22050.0
    times = [0.25, 0.7, 1.1, 1.6]
    y = clicks(int(2 * sr), sr, times)
    out["onset_strength"] = {"sr": sr, "hop": 512, "seconds": 2.0, "click_times": times,
                             "mean": onset_strength(y, sr, 512, np.mean).tolist(),
                             "median": onset_strength(y, sr, 512, np.median).tolist()}

    rs = np.random.RandomState(5)
    v = rs.rand(200)
    params = dict(pre_max=3, post_max=1, pre_avg=5, post_avg=6, delta=0.05, wait=2)
    out["peak_pick"] = {"x": v.tolist(), "params": params, "peaks": peak_pick(v, **params),
                        "defaults_22050_512": [int(0.03 * 22050 // 512), 1, int(0.10 * 22050 // 512),
                                               int(0.10 * 22050 // 512 + 1), int(0.03 * 22050 // 512)]}

    S = np.random.RandomState(2).rand(12, 20)  # rows x frames
    H = nd.median_filter(S, size=(1, 5), mode="reflect")
    P = nd.median_filter(S, size=(5, 1), mode="reflect")
    out["hpss"] = {"kernel": 5, "power": 2.0, "margins": [1.0, 3.0], "S": S.T.tolist(),
                   "harmonic": (S * softmask(H, P * 1.0, 2.0, False)).T.tolist(),
                   "percussive": (S * softmask(P, H * 3.0, 2.0, False)).T.tolist()}

    env = np.zeros(300)
    env[7::20] = 1.0
    env[17::40] = 0.3
    out["plp"] = {"sr": 22050.0, "hop": 512, "win": 384, "env": env.tolist(),
                  "pulse": plp(env, 22050.0, 512, 384, 30.0, 300.0).tolist()}

    sr = 8000.0
    x = signal(2000, sr)
    bands = [[30.0, 120.0], [120.0, 300.0], [1000.0, 4000.0]]
    out["band_envelope"] = {"sr": sr, "n": 2000, "step": 5, "bands": bands,
                            "envelopes": [band_envelope(x, sr, lo, hi)[::5].astype(float).tolist()
                                          for lo, hi in bands]}

    with open("tests/data/rhythm/kit_golden.json", "w") as f:
        json.dump(out, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
