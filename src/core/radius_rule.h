// The rules a radius is chosen by from a sample of points: the one a model
// without a radius applies to the points it buffered first (or, when its
// radius adapts, to its recent points), and a local one that suggest_radius()
// offers for streams of many clusters. Plain C++: no R in here.
#ifndef KELPVANE_RADIUS_RULE_H
#define KELPVANE_RADIUS_RULE_H

#include <cstddef>
#include <vector>

namespace kelpvane {

// Share of all pairs of distinct points that lie closer than the radius.
constexpr double kRadiusPairShare = 0.02;

// Share of the points that have at least a share kRadiusPairShare of the
// other points closer than the radius.
constexpr double kRadiusPointShare = 0.2;

// The radius for the rows of `rows` (finite values, `dimension` a row, row
// after row): the larger of two type-1 quantiles of the positive distances,
// bit for bit as R gives them,
// - the distance below which a share kRadiusPairShare of all pairs of
//   distinct rows lie, quantile(d[d > 0], 0.02, type = 1) with d = dist(x);
// - the distance within which a share kRadiusPointShare of the rows each
//   have a share kRadiusPairShare of the other rows: with D =
//   as.matrix(dist(x)), quantile(apply(D, 1, function(r)
//   quantile(r[r > 0], 0.02, type = 1)), 0.2, type = 1).
// The second keeps one dense cluster, which holds most of the close pairs,
// from choosing a radius that fits it alone. NaN when no two rows differ.
// Memory: one row of distances and a few times the share kRadiusPairShare
// of the pairs, not all of them.
double choose_radius(const std::vector<double>& rows, std::size_t dimension);

// How many other distinct points a point should find within the local
// radius, and the share of the points that do.
constexpr std::size_t kLocalNeighbours = 5;
constexpr double kLocalPointShare = 0.5;

// The local radius for the same rows: the distance within which a share
// kLocalPointShare of the rows each find kLocalNeighbours other rows that
// differ from them. Each row's distance to its kLocalNeighbours-th nearest
// distinct row (to its farthest, when fewer differ from it) is a local scale
// of the data around it, so the radius fits the clusters' own spread however
// many clusters share the rows, as long as each holds several of them. Bit
// for bit as R gives it: with D = as.matrix(dist(x)), quantile(apply(D, 1,
// function(r) sort(r[r > 0])[min(m, sum(r > 0))]), kLocalPointShare,
// type = 1), m = kLocalNeighbours. NaN when no two rows differ. Memory: one
// row of distances and one value a row.
double choose_local_radius(const std::vector<double>& rows, std::size_t dimension);

}  // namespace kelpvane

#endif
