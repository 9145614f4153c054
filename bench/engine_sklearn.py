# One pass of scikit-learn's MiniBatchKMeans (k = 100) over a stream for
# bench/engine.R: partial_fit() on consecutive batches of rows, as update()
# takes the stream once. Prints the seconds of the pass and the BLAS numpy
# runs on ("reference" when threadpoolctl finds none it knows).
# Usage: /usr/bin/python3 bench/engine_sklearn.py points.csv batch
import sys
import time

import numpy as np
from sklearn.cluster import MiniBatchKMeans
from threadpoolctl import threadpool_info


def main(points, batch):
    x = np.loadtxt(points, delimiter=",", ndmin=2)
    blas = [p["internal_api"] for p in threadpool_info() if p["user_api"] == "blas"]
    model = MiniBatchKMeans(n_clusters=100, n_init=3, random_state=1)
    began = time.perf_counter()
    for first in range(0, x.shape[0], batch):
        model.partial_fit(x[first : first + batch])
    seconds = time.perf_counter() - began
    print(seconds, blas[0] if blas else "reference")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
