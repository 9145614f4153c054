#include "radius_rule.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kelpvane {

namespace {

// The 1-based rank type-1 quantiles take at `share` among `count` sorted
// values, with R's fuzz against a product that falls just short of a whole
// number.
double quantile_rank(double count, double share) {
  const double at = count * share;
  const double below = std::floor(at + 4 * DBL_EPSILON);
  return std::max(1.0, below + (at > below ? 1 : 0));
}

// The rows with their coordinates apart, column after column, so that the
// sums over many rows at once run in vector registers.
std::vector<double> as_columns(const std::vector<double>& rows, std::size_t n,
                               std::size_t dimension) {
  std::vector<double> columns(rows.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < dimension; ++j) {
      columns[j * n + i] = rows[i * dimension + j];
    }
  }
  return columns;
}

// Into squares[k], for every row k, the squared distance of row i to row k,
// summed over the coordinates in order as dist() sums them.
void squares_to(std::size_t i, const std::vector<double>& columns, std::size_t n,
                std::size_t dimension, std::vector<double>& squares) {
  std::fill_n(squares.begin(), n, 0.0);
  for (std::size_t j = 0; j < dimension; ++j) {
    const double* column = &columns[j * n];
    const double at = column[i];
    for (std::size_t k = 0; k < n; ++k) {
      const double dev = at - column[k];
      squares[k] += dev * dev;
    }
  }
}

}  // namespace

double choose_radius(const std::vector<double>& rows, std::size_t dimension) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (dimension == 0) return nan;
  const std::size_t n = rows.size() / dimension;
  // No two rows differ when none differs from the first: a stream of one
  // repeated point costs no pass over its pairs.
  bool all_one = true;
  for (std::size_t at = dimension; at < rows.size() && all_one; ++at) {
    all_one = rows[at] == rows[at % dimension];
  }
  if (all_one) return nan;
  const std::vector<double> columns = as_columns(rows, n, dimension);
  // Squares throughout: a square root is monotone, so the quantile of the
  // distances is the root of that of their squares. Every row has a
  // positive distance once two rows differ.
  std::vector<double> squares(n), own(n);
  for (std::size_t i = 0; i < n; ++i) {
    squares_to(i, columns, n, dimension, squares);
    const auto positive_end = std::partition(
        squares.begin(), squares.end(), [](double d2) { return d2 > 0; });
    const std::size_t positive = static_cast<std::size_t>(positive_end - squares.begin());
    const std::size_t rank = std::min(kRadiusNeighbours, positive);
    std::nth_element(squares.begin(), squares.begin() + (rank - 1), positive_end);
    own[i] = squares[rank - 1];
  }
  const std::size_t rank = static_cast<std::size_t>(
      quantile_rank(static_cast<double>(n), kRadiusPointShare));
  std::nth_element(own.begin(), own.begin() + (rank - 1), own.end());
  return std::sqrt(own[rank - 1]);
}

}  // namespace kelpvane
