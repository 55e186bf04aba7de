#!/usr/bin/python3
"""Reference vectors for the dynamics processors, computed with numpy/scipy.

Writes tests/data/dynamics/dynamics_golden.txt. The limiter is rebuilt here from scipy's
polyphase resampler and maximum filter; the compressor, the curves and the density push
from their formulas in plain numpy loops. Each case is a block of lines:
  input <name> <frames> <channels> <interleaved samples...>   (shared by later cases)
  case <name> <input name> <rate>
  param <key> <value>          (any number)
  out <interleaved samples...>
  value <number>               (optional: the reduction in dB)
"""
import math
import os

import numpy as np
from scipy import ndimage, signal

RATE = 44100
rng = np.random.RandomState(17)


# ---------------------------------------------------------------------------------------
# Limiter: whole-buffer passes.

def limiter_constants(rate, release_ms=50.0):
    attack = max(1, int(0.001 * rate))
    return 3 * attack, math.exp(-1.0 / attack), math.exp(-1.0 / max(1, int(release_ms / 1000.0 * rate)))


def shifted_gains(up, ceiling, L, factor):
    n = up.shape[0] // factor
    a = np.max(np.abs(up), axis=1)
    env = ndimage.maximum_filter1d(a, 2 * factor, mode="nearest")[::factor]
    env = ndimage.maximum_filter1d(env, 2 * L + 1, mode="nearest")
    g = np.where(env <= ceiling, 1.0, ceiling / env)
    s = np.ones(n)
    s[: n - L] = g[L:]
    return s


def smooth(s, start, ac, rc):
    sm = np.empty(len(s))
    prev = start
    for i in range(len(s)):
        c = ac if s[i] < prev else rc
        prev = c * prev + (1.0 - c) * s[i]
        sm[i] = prev
    return sm


def limiter_pass(x, ceiling, rate, release_ms=50.0, factor=4):
    L, ac, rc = limiter_constants(rate, release_ms)
    up = signal.resample_poly(x, factor, 1, axis=0)
    if np.max(np.abs(up)) <= ceiling:
        return x.copy(), 0.0
    s = shifted_gains(up, ceiling, L, factor)
    sm = smooth(s, s[0], ac, rc)
    return x * sm[:, None], -20.0 * math.log10(sm.min())


def chunked_pass(x, ceiling, rate, chunk_s, overlap_s, release_ms=50.0, factor=4):
    L, ac, rc = limiter_constants(rate, release_ms)
    n = x.shape[0]
    chunk, overlap = int(chunk_s * rate), int(overlap_s * rate)
    out = x.copy()
    carried, smallest, processed = 1.0, 1.0, False
    for start in range(0, n, chunk):
        end = min(start + chunk, n)
        rs, re = max(0, start - overlap), min(n, end + overlap)
        up = signal.resample_poly(x[rs:re], factor, 1, axis=0)
        if np.max(np.abs(up)) <= ceiling and carried >= 0.9999999:
            continue
        s = shifted_gains(up, ceiling, L, factor)
        sm = smooth(s, carried if processed else s[0], ac, rc)
        g = sm[start - rs:end - rs]
        carried = g[-1]
        smallest = min(smallest, g.min())
        processed = True
        out[start:end] = x[start:end] * g[:, None]
    if not processed:
        return x.copy(), 0.0
    return out, (-20.0 * math.log10(smallest) if smallest > 0 else 0.0)


def limit(x, ceiling, rate, max_passes=4):
    total = 0.0
    for _ in range(max_passes):
        x, r = limiter_pass(x, ceiling, rate)
        total += r
        if r == 0.0:
            break
    return x, total


class StatefulLimiter:
    """Streaming form: lookahead L frames, instant attack, aimed at 0.99 x ceiling."""

    def __init__(self, ceiling, rate, release_ms=50.0, factor=4):
        self.tc = 0.99 * ceiling
        self.f = factor
        self.L = max(1, int(0.003 * rate))
        self.H = max(8, 4 * factor)
        self.rc = math.exp(-1.0 / max(1, int(release_ms * 0.001 * rate)))
        self.gain = 1.0
        self.held = None
        self.hist = None

    def process(self, block):
        if self.held is None:
            self.held = block[:0].copy()
            self.hist = block[:0].copy()
        self.held = np.concatenate([self.held, block])
        return self.render(False)

    def flush(self):
        return self.render(True)

    def render(self, final):
        m = self.held.shape[0]
        count = m if final else max(0, m - self.L)
        if count == 0:
            return self.held[:0].copy()
        h = self.hist.shape[0]
        buf = np.concatenate([self.hist, self.held])
        a = np.max(np.abs(signal.resample_poly(buf, self.f, 1, axis=0)), axis=1)
        w = (self.L + 1) * self.f
        out = np.empty((count, buf.shape[1]))
        for i in range(count):
            j = (h + i) * self.f
            peak = np.max(a[j:j + w])
            target = min(self.tc / peak, 1.0) if peak > self.tc else 1.0
            if target < self.gain:
                self.gain = target
            else:
                self.gain = self.rc * self.gain + (1.0 - self.rc) * target
            out[i] = np.clip(self.held[i] * self.gain, -self.tc, self.tc)
        keep = min(self.H, h + count)
        self.hist = buf[h + count - keep:h + count].copy()
        self.held = self.held[count:].copy()
        return out


# ---------------------------------------------------------------------------------------
# Compressor.

def compress(x, rate, threshold_db=-18.0, ratio=2.0, attack_ms=1.0, release_ms=100.0, knee_db=6.0,
             sc_hpf_hz=80.0, pd_factor=1.5, makeup_db=None):
    ratio = min(max(ratio, 1.0), 20.0)
    attack_ms = min(max(attack_ms, 0.02), 30.0)
    release_ms = min(max(release_ms, 50.0), 1200.0)
    if ratio == 1.0:
        return x.copy()
    ac = math.exp(-1.0 / (attack_ms / 1000.0 * rate))
    if makeup_db is None:
        makeup_db = threshold_db * (1.0 / ratio - 1.0) / 2.0
    M = 10.0 ** (makeup_db / 20.0)
    f = max(sc_hpf_hz, 1.0)
    K = math.tan(math.pi * f / rate)
    nrm = 1.0 / (1.0 + math.sqrt(2.0) * K + K * K)
    b0, b1, b2 = nrm, -2.0 * nrm, nrm
    a1, a2 = 2.0 * (K * K - 1.0) * nrm, (1.0 - math.sqrt(2.0) * K + K * K) * nrm
    T, Kn = threshold_db, knee_db
    lower = T - Kn / 2.0
    env, w1, w2 = 0.0, 0.0, 0.0
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        det = np.max(np.abs(x[0])) if i == 0 else np.max(np.abs(out[i - 1])) / M
        w = det - a1 * w1 - a2 * w2
        y = b0 * w + b1 * w1 + b2 * w2
        w2, w1 = w1, w
        L = -200.0 if abs(y) < 1e-10 else 20.0 * math.log10(abs(y))
        if Kn > 0 and lower < L < T + Kn / 2.0:
            target = (1.0 / ratio - 1.0) * (L - lower) ** 2 / (2.0 * Kn)
        elif L >= T + Kn / 2.0:
            target = (L - T) * (1.0 / ratio - 1.0)
        else:
            target = 0.0
        if target < env:
            c = ac
        else:
            rt = release_ms * (1.0 + pd_factor * abs(env))
            c = math.exp(-1.0 / (rt / 1000.0 * rate))
        env = c * env + (1.0 - c) * target
        out[i] = x[i] * (10.0 ** (env / 20.0) * M)
    return out


# ---------------------------------------------------------------------------------------
# Saturation.

def tube_f(x):
    return np.tanh(x) / (1.0 + 0.3 * np.exp(-x))


LUT_X = np.linspace(-5.0, 5.0, 4096)
LUT_F = np.concatenate([[0.0], np.cumsum(np.diff(LUT_X) * (tube_f(LUT_X[:-1]) + tube_f(LUT_X[1:])) / 2.0)])
DX = 10.0 / 4095


def tube_F(x):
    x = min(max(x, -5.0), 5.0)
    p = (x + 5.0) / DX
    i = int(p)
    if i >= 4095:
        return LUT_F[4095]
    return LUT_F[i] + (p - i) * (LUT_F[i + 1] - LUT_F[i])


def logcosh(x):
    return math.log(math.cosh(x))


CURVES = {
    "tape": (lambda x: math.tanh(x + 0.3) - math.tanh(0.3), lambda x: logcosh(x + 0.3) - math.tanh(0.3) * x),
    "tube": (lambda x: float(tube_f(x)), tube_F),
    "transistor": (lambda x: x / (1.0 + abs(x)), lambda x: abs(x) - math.log(1.0 + abs(x))),
    "clean": (math.tanh, logcosh),
    "console": (lambda x: math.tanh(x) if x >= 0 else math.tanh(1.4 * x) / 1.4,
                lambda x: logcosh(x) if x >= 0 else logcosh(1.4 * x) / 1.96),
}


def low_shelf(x, rate, freq, gain_db):
    f = min(max(freq, 1.0), 0.49 * rate)
    A = 10.0 ** (gain_db / 40.0)
    w0 = 2.0 * math.pi * f / rate
    c = math.cos(w0)
    r = math.sqrt(A)
    alpha = math.sin(w0) / 2.0 * math.sqrt((A + 1.0 / A) * (1.0 / 0.707 - 1.0) + 2.0)
    b = [A * ((A + 1) - (A - 1) * c + 2 * r * alpha), 2 * A * ((A - 1) - (A + 1) * c),
         A * ((A + 1) - (A - 1) * c - 2 * r * alpha)]
    a = [(A + 1) + (A - 1) * c + 2 * r * alpha, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - 2 * r * alpha]
    return signal.lfilter(np.array(b) / a[0], np.array(a) / a[0], x, axis=0)


def dc_block(x, rate, cutoff=5.0):
    R = math.exp(-2.0 * math.pi * cutoff / rate)
    return signal.lfilter([1.0, -1.0], [1.0, -R], x, axis=0)


def saturate(x, drive, kind, sr):
    if drive <= 0:
        return x.copy()
    f, F = CURVES[kind]
    y = low_shelf(x, sr, 200.0, 4.0) if kind == "console" else x.copy()
    y = y * (1.0 + drive)
    out = np.empty_like(y)
    for ch in range(y.shape[1]):
        v = y[:, ch]
        out[0, ch] = f(v[0])
        for i in range(1, len(v)):
            d = v[i] - v[i - 1]
            out[i, ch] = (F(v[i]) - F(v[i - 1])) / d if abs(d) > 1e-7 else f(v[i])
    if kind == "console":
        out = low_shelf(out, sr, 200.0, -4.0)
    rin = math.sqrt(np.mean(x ** 2))
    rout = math.sqrt(np.mean(out ** 2))
    if rin > 1e-12 and rout > 1e-12:
        out = out * (rin / rout)
    return dc_block(out, sr)


# ---------------------------------------------------------------------------------------
# Density push (one chunk: the input is shorter than 10 s).

def density_push(x, rate, density, drive_db, ceiling_db, oversample=4):
    y = x.copy()
    if density > 0:
        for ch in range(x.shape[1]):
            comp = compress(x[:, ch:ch + 1], rate, threshold_db=-22.0, ratio=6.0, attack_ms=5.0, release_ms=120.0,
                            knee_db=6.0, sc_hpf_hz=100.0, makeup_db=0.0)
            y[:, ch] = x[:, ch] + density * comp[:, 0]
    D = 10.0 ** (drive_db / 20.0)
    C = 10.0 ** (ceiling_db / 20.0)
    if drive_db > 0:
        up = signal.resample_poly(y, oversample, 1, axis=0) * D
        up = np.where(np.abs(up) <= 1.0, up - up ** 3 / 3.0, np.sign(up) * 0.6666666666666666) / D
        y = signal.resample_poly(up, 1, oversample, axis=0)[: x.shape[0]]
        den = D - D ** 3 / 3.0
        y = y * (D / den if den > 1e-9 else 1.0)
    peak = np.max(np.abs(y))
    if peak > C:
        y = y * (C / peak)
    return np.clip(y, -C, C)


# ---------------------------------------------------------------------------------------

def fmt(v):
    return repr(float(v))


lines = []


def put_input(name, x):
    lines.append("input %s %d %d " % ((name,) + x.shape) + " ".join(fmt(v) for v in x.ravel()))


def case(name, input_name, rate, params, y, value=None):
    lines.append("case %s %s %d" % (name, input_name, rate))
    for k, v in params.items():
        lines.append("param %s %s" % (k, fmt(v)))
    lines.append("out " + " ".join(fmt(v) for v in y.ravel()))
    if value is not None:
        lines.append("value " + fmt(value))


n = 500
noise = np.column_stack([rng.uniform(-1.6, 1.6, n), rng.uniform(-1.0, 1.0, n)])
put_input("noise", noise)
y, r = limit(noise, 10 ** (-1.0 / 20), RATE)
case("limit_noise", "noise", RATE, {"ceiling": 10 ** (-1.0 / 20)}, y, r)
quarter = (0.99 * math.sqrt(2) * np.sin(np.pi * np.arange(n) / 2 + np.pi / 4))[:, None]
put_input("quarter", quarter)
y, r = limit(quarter, 10 ** (-0.5 / 20), RATE)
case("limit_quarter", "quarter", RATE, {"ceiling": 10 ** (-0.5 / 20)}, y, r)

# Chunked passes: 200-frame chunks with 0.006 s (264 frames) of overlap around a hot burst
# in the middle chunk; later chunks start their smoothing from the carried gain.
burst = noise * 0.3
burst[220:260] *= 6.0
put_input("burst", burst)
y, r = chunked_pass(burst, 0.8, RATE, 200 / RATE, 0.006)
y2, r2 = chunked_pass(y, 0.8, RATE, 200 / RATE, 0.006)
case("limit_chunked", "burst", RATE, {"ceiling": 0.8, "chunk_seconds": 200 / RATE, "overlap_seconds": 0.006,
                                      "passes": 2}, y2, r + r2)

# The streaming limiter over uneven blocks, then its flush.
lim = StatefulLimiter(10 ** (-1.0 / 20), RATE)
pieces = []
pos = 0
for size in (200, 1, 130, 150, 19):
    pieces.append(lim.process(noise[pos:pos + size]))
    pos += size
pieces.append(lim.flush())
case("stateful_limit", "noise", RATE, {"ceiling": 10 ** (-1.0 / 20)}, np.concatenate(pieces))

# Compressor and density push at 8 kHz: 600 frames span 75 ms of swells.
LOW = 8000
t = np.arange(600) / LOW
prog = np.column_stack([(0.05 + 0.6 * np.abs(np.sin(t * 60))) * rng.normal(0, 0.5, 600),
                        0.3 * np.sin(2 * np.pi * 220 * t)])
put_input("prog", prog)
case("compress_default", "prog", LOW, {}, compress(prog, LOW))
case("compress_hard", "prog", LOW, {"threshold_db": -24.0, "ratio": 4.0, "attack_ms": 0.1, "release_ms": 60.0,
                                    "knee_db": 0.0, "sc_hpf_hz": 150.0, "pd_factor": 0.5, "makeup_db": 1.5},
     compress(prog, LOW, -24.0, 4.0, 0.1, 60.0, 0.0, 150.0, 0.5, 1.5))
case("density_push", "prog", LOW, {"density": 0.25, "drive_db": 1.5, "ceiling_db": -0.3},
     density_push(prog, LOW, 0.25, 1.5, -0.3))

m = 300
sat_in = np.column_stack([0.7 * np.sin(2 * np.pi * 150 * np.arange(m) / RATE) + rng.normal(0, 0.05, m),
                          rng.uniform(-0.9, 0.9, m)])
put_input("sat", sat_in)
for kind in ("tape", "tube", "transistor", "clean", "console"):
    case("saturate_" + kind, "sat", RATE, {"drive": 0.8}, saturate(sat_in, 0.8, kind, RATE))

out = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "dynamics", "dynamics_golden.txt")
with open(out, "w") as fh:
    fh.write("\n".join(lines) + "\n")
