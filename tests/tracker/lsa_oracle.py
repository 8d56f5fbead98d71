# Least total cost of extended assignment problems, by scipy.optimize.linear_sum_assignment.
# Input lines: "<rows> <cols> <limit> <entries...>", the limit "inf" for none. The matrix is extended to
# (rows + cols) squared: dummy entries carry half the limit (or, without one, one more than the largest
# entry, sought from -1 upwards), dummy meets dummy at 0. Output: one total per line.
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment

for line in open(sys.argv[1]):
    fields = line.split()
    if not fields:
        continue
    rows, cols = int(fields[0]), int(fields[1])
    limit = float(fields[2])
    cost = np.array([float(v) for v in fields[3:]], dtype=np.float32).reshape(rows, cols)
    fill = np.float32(limit) * np.float32(0.5) if np.isfinite(limit) else np.float32(max(-1.0, float(cost.max()))) + np.float32(1.0)
    n = rows + cols
    extended = np.full((n, n), fill, dtype=np.float64)
    extended[rows:, cols:] = 0.0
    extended[:rows, :cols] = cost
    r, c = linear_sum_assignment(extended)
    print(repr(float(extended[r, c].sum())))
