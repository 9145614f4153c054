// The rule a model without a radius chooses one by, from the points it
// buffered first. Plain C++: no R in here.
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

}  // namespace kelpvane

#endif
