# Test-then-train one row at a time with scikit-learn's MiniBatchKMeans
# (k = 100) and Birch: predict() then partial_fit() per row, after fitting
# on a start of the stream. Prints one line per model: name, seconds per row.
# Usage: python3 bench/history_sklearn.py start.csv rows.csv
import sys
import time

import numpy as np
from sklearn.cluster import Birch, MiniBatchKMeans

start = np.loadtxt(sys.argv[1], delimiter=",")
rows = np.loadtxt(sys.argv[2], delimiter=",")
models = {
    "MiniBatchKMeans": MiniBatchKMeans(n_clusters=100, n_init=3, random_state=1),
    "Birch": Birch(n_clusters=None, threshold=0.02),
}
for name, model in models.items():
    model.partial_fit(start)
    began = time.perf_counter()
    for i in range(rows.shape[0]):
        row = rows[i : i + 1]
        model.predict(row)
        model.partial_fit(row)
    print(name, (time.perf_counter() - began) / rows.shape[0])
