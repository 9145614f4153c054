// The rule a model without a radius chooses one by, from the points it
// buffered first. Plain C++: no R in here.
#ifndef KELPVANE_RADIUS_RULE_H
#define KELPVANE_RADIUS_RULE_H

#include <cstddef>
#include <vector>

namespace kelpvane {

// Share of all pairs of distinct points that lie closer than the radius.
constexpr double kRadiusPairShare = 0.02;

// The distance below which a share kRadiusPairShare of the pairs of distinct
// rows of `rows` (finite values, `dimension` a row, row after row) lie: the
// type-1 quantile of the positive pair distances, as R's
// quantile(dist(x)[dist(x) > 0], 0.02, type = 1) gives it, bit for bit.
// NaN when no two rows differ. Memory: a few times the share
// kRadiusPairShare of the pairs, not all of them.
double choose_radius(const std::vector<double>& rows, std::size_t dimension);

}  // namespace kelpvane

#endif
