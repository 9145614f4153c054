# Test-then-train labels of scikit-learn's incremental clusterers for
# bench/evolving.R: each window is first labelled by the model as it stands,
# then fed to it with partial_fit(). The first window gets no labels (-1).
#
# Usage: /usr/bin/python3 bench/evolving_sklearn.py points.csv k threshold out.csv
# points.csv: a header, then one row per point: its window, then its
# coordinates. out.csv: one row per point, the labels of MiniBatchKMeans and
# Birch (-1 for none).
import sys
import warnings

import numpy as np
from sklearn.cluster import Birch, MiniBatchKMeans


def main(points, k, threshold, out):
    data = np.loadtxt(points, delimiter=",", skiprows=1, ndmin=2)
    window = data[:, 0].astype(int)
    x = data[:, 1:]
    models = {
        "minibatch": MiniBatchKMeans(n_clusters=k, random_state=1, n_init=3),
        "birch": Birch(n_clusters=k, threshold=threshold),
    }
    labels = {name: np.full(len(x), -1) for name in models}
    fitted = False
    for w in np.unique(window):
        rows = window == w
        for name, model in models.items():
            with warnings.catch_warnings():
                # Birch warns while it has fewer subclusters than k.
                warnings.simplefilter("ignore")
                if fitted:
                    labels[name][rows] = model.predict(x[rows])
                model.partial_fit(x[rows])
        fitted = True
    np.savetxt(out, np.column_stack([labels["minibatch"], labels["birch"]]),
               fmt="%d", delimiter=",", header="minibatch,birch", comments="")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
