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

// Most squares sampled to bound the selection.
constexpr double kLargestSample = 8192;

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

// Into squares[k], for k < count, the squared distance of row i to row k,
// summed over the coordinates in order as dist() sums them.
void squares_to(std::size_t i, std::size_t count, const std::vector<double>& columns,
                std::size_t n, std::size_t dimension, std::vector<double>& squares) {
  std::fill_n(squares.begin(), count, 0.0);
  for (std::size_t j = 0; j < dimension; ++j) {
    const double* column = &columns[j * n];
    const double at = column[i];
    for (std::size_t k = 0; k < count; ++k) {
      const double dev = at - column[k];
      squares[k] += dev * dev;
    }
  }
}

// The square of the pair quantile. A square root is monotone, so the
// quantile of the distances is the root of that of their squares.
double pair_square(const std::vector<double>& columns, std::size_t n,
                   std::size_t dimension) {
  std::vector<double> squares(n);
  auto for_each_square = [&](auto&& visit) {
    for (std::size_t i = 1; i < n; ++i) {
      squares_to(i, i, columns, n, dimension, squares);
      for (std::size_t k = 0; k < i; ++k) {
        if (squares[k] > 0) visit(squares[k]);
      }
    }
  };
  // Selecting among all the squares would cost several passes over them
  // all; a sample bounds the candidates to a few times the share wanted.
  const double pairs = 0.5 * static_cast<double>(n) * static_cast<double>(n - 1);
  const std::size_t stride =
      static_cast<std::size_t>(std::max(1.0, std::ceil(pairs / kLargestSample)));
  std::vector<double> sample;
  std::size_t count = 0, skip = 0;
  for_each_square([&](double d2) {
    ++count;
    if (skip-- == 0) {
      sample.push_back(d2);
      skip = stride - 1;
    }
  });
  const std::size_t rank = static_cast<std::size_t>(
      quantile_rank(static_cast<double>(count), kRadiusPairShare));
  // The squares below the sample's quantile at twice the share, or, when
  // the sample misleads and they are too few, at four times, and so on.
  std::vector<double> below;
  for (std::size_t widen = 2; below.size() < rank; widen *= 2) {
    double bound = std::numeric_limits<double>::infinity();
    if (widen * rank < count) {
      const std::size_t at =
          std::min(sample.size() - 1, widen * rank * sample.size() / count + 1);
      std::nth_element(sample.begin(), sample.begin() + at, sample.end());
      bound = sample[at];
    }
    below.clear();
    for_each_square([&](double d2) {
      if (d2 <= bound) below.push_back(d2);
    });
  }
  std::nth_element(below.begin(), below.begin() + (rank - 1), below.end());
  return below[rank - 1];
}

// The square of the per-point quantile: each row's own quantile of its
// positive distances, then the quantile of those over the rows. Every row
// has a positive distance once two rows differ.
double point_square(const std::vector<double>& columns, std::size_t n,
                    std::size_t dimension) {
  std::vector<double> squares(n), positive, own(n);
  for (std::size_t i = 0; i < n; ++i) {
    squares_to(i, n, columns, n, dimension, squares);
    positive.clear();
    for (double d2 : squares) {
      if (d2 > 0) positive.push_back(d2);
    }
    const std::size_t rank = static_cast<std::size_t>(
        quantile_rank(static_cast<double>(positive.size()), kRadiusPairShare));
    std::nth_element(positive.begin(), positive.begin() + (rank - 1), positive.end());
    own[i] = positive[rank - 1];
  }
  const std::size_t rank = static_cast<std::size_t>(
      quantile_rank(static_cast<double>(n), kRadiusPointShare));
  std::nth_element(own.begin(), own.begin() + (rank - 1), own.end());
  return own[rank - 1];
}

// The square of the local rule: each row's squared distance to its
// kLocalNeighbours-th nearest distinct row, then their quantile over the
// rows. Every row has a positive distance once two rows differ.
double local_square(const std::vector<double>& columns, std::size_t n,
                    std::size_t dimension) {
  std::vector<double> squares(n), own(n);
  for (std::size_t i = 0; i < n; ++i) {
    squares_to(i, n, columns, n, dimension, squares);
    const auto positive_end = std::partition(
        squares.begin(), squares.end(), [](double d2) { return d2 > 0; });
    const std::size_t positive = static_cast<std::size_t>(positive_end - squares.begin());
    const std::size_t rank = std::min(kLocalNeighbours, positive);
    std::nth_element(squares.begin(), squares.begin() + (rank - 1), positive_end);
    own[i] = squares[rank - 1];
  }
  const std::size_t rank = static_cast<std::size_t>(
      quantile_rank(static_cast<double>(n), kLocalPointShare));
  std::nth_element(own.begin(), own.begin() + (rank - 1), own.end());
  return own[rank - 1];
}

// The root of what `square_of` gives for the rows, NaN when no two differ.
template <typename Square>
double radius_by(const std::vector<double>& rows, std::size_t dimension,
                 Square square_of) {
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
  return std::sqrt(square_of(as_columns(rows, n, dimension), n, dimension));
}

}  // namespace

double choose_radius(const std::vector<double>& rows, std::size_t dimension) {
  return radius_by(rows, dimension,
                   [](const std::vector<double>& columns, std::size_t n, std::size_t d) {
                     return std::max(pair_square(columns, n, d), point_square(columns, n, d));
                   });
}

double choose_local_radius(const std::vector<double>& rows, std::size_t dimension) {
  return radius_by(rows, dimension, local_square);
}

}  // namespace kelpvane
