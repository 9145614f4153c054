#include "radius_rule.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <queue>

namespace kelpvane {

namespace {

// Summed in the order of the coordinates, as R's dist() sums them.
double squared_gap(const double* a, const double* b, std::size_t d) {
  double sum = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const double dev = a[j] - b[j];
    sum += dev * dev;
  }
  return sum;
}

// The 1-based rank type-1 quantiles take at `share` among `count` sorted
// values, with R's fuzz against a product that falls just short of a whole
// number.
double quantile_rank(double count, double share) {
  const double at = count * share;
  const double below = std::floor(at + 4 * DBL_EPSILON);
  return std::max(1.0, below + (at > below ? 1 : 0));
}

}  // namespace

double choose_radius(const std::vector<double>& rows, std::size_t dimension) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (dimension == 0) return nan;
  const std::size_t n = rows.size() / dimension;
  // A square root is monotone, so the quantile of the distances is the root
  // of that of their squares; two passes keep only the smallest squares.
  double distinct = 0;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (squared_gap(&rows[i * dimension], &rows[k * dimension], dimension) > 0) {
        distinct += 1;
      }
    }
  }
  if (distinct == 0) return nan;
  const std::size_t rank =
      static_cast<std::size_t>(quantile_rank(distinct, kRadiusPairShare));
  std::priority_queue<double> smallest;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      const double d2 =
          squared_gap(&rows[i * dimension], &rows[k * dimension], dimension);
      if (!(d2 > 0)) continue;
      if (smallest.size() < rank) {
        smallest.push(d2);
      } else if (d2 < smallest.top()) {
        smallest.pop();
        smallest.push(d2);
      }
    }
  }
  return std::sqrt(smallest.top());
}

}  // namespace kelpvane
