#!/usr/bin/python3
"""Reference vectors for velmora/dsp/sliding: scipy.ndimage max and uniform filters.

Writes tests/data/dynamics/sliding.txt. Each case is one line:
  kind size mode origin cval n x... y...
with kind "max" (maximum_filter1d) or "mean" (uniform_filter1d, constant 0 edges).
"""
import os

import numpy as np
from scipy import ndimage

rng = np.random.RandomState(17)
x = rng.uniform(-1.0, 1.0, 23)
lines = []
for size in (1, 2, 3, 4, 8, 9, 30):
    for mode in ("nearest", "reflect", "mirror", "constant"):
        for origin in sorted({0, -(size // 2), (size - 1) // 2}):
            y = ndimage.maximum_filter1d(x, size, mode=mode, cval=-0.25, origin=origin)
            lines.append(["max", size, mode, origin, -0.25, len(x), *x, *y])
    y = ndimage.uniform_filter1d(x, size, mode="constant", cval=0.0)
    lines.append(["mean", size, "constant", 0, 0.0, len(x), *x, *y])

out = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "dynamics", "sliding.txt")
with open(out, "w") as f:
    for line in lines:
        f.write(" ".join(repr(v) if isinstance(v, float) else str(v) for v in line) + "\n")
