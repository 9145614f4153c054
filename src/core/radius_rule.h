// The rule a model without a radius chooses one by, from the points it
// buffered first (or, when its radius adapts, from its recent points).
// Plain C++: no R in here.
#ifndef KELPVANE_RADIUS_RULE_H
#define KELPVANE_RADIUS_RULE_H

#include <cstddef>
#include <vector>

namespace kelpvane {

// How many other distinct points a point should find within the radius.
constexpr std::size_t kRadiusNeighbours = 5;

// Share of the points that find kRadiusNeighbours others within the radius.
constexpr double kRadiusPointShare = 0.5;

// The radius for the rows of `rows` (finite values, `dimension` a row, row
// after row): the distance within which a share kRadiusPointShare of the
// rows each find kRadiusNeighbours other rows that differ from them. Each
// row's distance to its kRadiusNeighbours-th nearest distinct row (to its
// farthest, when fewer differ from it) is a local scale of the data around
// it, so the radius fits the clusters' own spread however many clusters
// share the rows. Bit for bit as R gives it: with D = as.matrix(dist(x)),
// quantile(apply(D, 1, function(r) sort(r[r > 0])[min(m, sum(r > 0))]),
// kRadiusPointShare, type = 1), m = kRadiusNeighbours. NaN when no two rows
// differ. Memory: one row of distances and one value a row.
double choose_radius(const std::vector<double>& rows, std::size_t dimension);

}  // namespace kelpvane

#endif
