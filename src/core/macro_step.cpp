// The macro step: strength (with the stale micro-clusters that would bridge
// current ones left out), grouping the strong micro-clusters by density
// (peaks, and the valleys between them, and for macro = "mixture" the
// Gaussian mixtures within each group), by k-means or by a density
// hierarchy, and numbering the groups after the last ones. Each phase is one
// function: strength, neighbours, density, climb, valley merges, k,
// mixture, hierarchy, numbers.
#include "macro_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kelpvane {

namespace {

// Centers closer than this many radii are neighbours: a point can lie within
// the radius of both.
constexpr double density_reach = 2;
// Width, in radii, of the Gaussian that spreads each center's weight over
// its neighbours, up to 2 dimensions.
constexpr double density_bandwidth = 1.5;
// The width in d dimensions beyond 2 is this many radii over d.
// There the near neighbours of a center all lie at almost the same distance
// and ever more of them fit within one width, so a kernel of fixed width
// evens out the density into one peak where overlapping classes show only
// shoulders; a narrower one keeps the heavier centers of each class peaks.
constexpr double bandwidth_over_dimension = 3;
// How many nearest centers each center's pairs come from.
constexpr std::size_t neighbour_count = 10;
// Share of the lower of two peaks that the valley between them must reach
// for the two to merge.
constexpr double valley_depth = 0.7;
// A micro-cluster is stale when its recent weight falls short of what its
// weight predicts at the model's own ratio of recent to total weight (the
// share a cluster that keeps drawing points at its old rate holds): below
// stale_share of that, and short of it by more than stale_spread times the
// spread that chance alone gives a recent weight (which counts points that
// arrive at random: its variance is half its mean, at a recent fading four
// times as fast). A stationary stream fed in any order keeps its
// micro-clusters current; one whose points have moved away does not.
constexpr double stale_share = 0.5;
constexpr double stale_spread = 3;
// Share of the strong weight that a group must hold to stand on its own.
constexpr double smallest_group = 0.05;
// A strong micro-cluster labels points this many radii away at least, and
// as far again as its spacing, up to reach_spacing radii.
constexpr double reach_base = 2;
constexpr double reach_spacing = 2;
constexpr int kmeans_starts = 10;
constexpr int kmeans_iterations = 100;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Sums and means accumulate in long double, as R's sum(), mean() and
// rowSums() do, so that the numbers match those of the R grouping.
long double long_sum(const std::vector<double>& x) {
  long double s = 0;
  for (double v : x) s += v;
  return s;
}

double mean_of(const std::vector<double>& x) {
  const long double n = static_cast<long double>(x.size());
  long double s = long_sum(x) / n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0;
    for (double v : x) t += v - s;
    s += t / n;
  }
  return static_cast<double>(s);
}

const double* row_of(const StrongCenters& c, std::size_t row) {
  return c.positions.data() + row * c.dimension;
}

double gap_squared(const double* a, const double* b, std::size_t d) {
  long double sum = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const double gap = a[j] - b[j];
    sum += gap * gap;
  }
  return static_cast<double>(sum);
}

// Pairs (a < b, rows) of neighbouring centers. `near` marks those closer
// than density_reach radii; `reach` is 1 for them and falls off beyond as
// the Gaussian of density_at() does, so that a far pair can carry only a
// thin valley.
struct Pairs {
  std::vector<std::uint32_t> a, b;
  std::vector<char> near;
  std::vector<double> reach;
  std::size_t size() const { return a.size(); }
  void add(std::size_t x, std::size_t y, bool is_near, double r) {
    a.push_back(static_cast<std::uint32_t>(x));
    b.push_back(static_cast<std::uint32_t>(y));
    near.push_back(is_near);
    reach.push_back(r);
  }
};

// Disjoint sets of 0, ..., n - 1, each named by its lowest member: a join
// keeps the lower of the two names, so the names never depend on which
// joins came first.
class LowestNamedSets {
 public:
  explicit LowestNamedSets(std::size_t n) : root_(n) {
    std::iota(root_.begin(), root_.end(), 0);
  }
  std::size_t find(std::size_t i) {
    while (root_[i] != i) i = root_[i] = root_[root_[i]];
    return i;
  }
  // Joins the sets named `x` and `y`; returns the union's name.
  std::size_t join_named(std::size_t x, std::size_t y) {
    const std::size_t low = std::min(x, y);
    root_[std::max(x, y)] = low;
    return low;
  }

 private:
  std::vector<std::size_t> root_;
};

// Twice the squared width, in data units, that the Gaussians divide by.
double kernel_width(double bandwidth, double radius) {
  const double width = bandwidth * radius;
  return 2 * (width * width);
}

double bandwidth_for(std::size_t dimension) {
  return std::min(density_bandwidth,
                  bandwidth_over_dimension / static_cast<double>(dimension));
}

// ---- Strength --------------------------------------------------------------

// Strong by weight, less the stale micro-clusters that could bridge current
// ones. One within density_reach radii (the reach of the grouping's
// neighbours) of a micro-cluster strong and current is left out of the
// strong ones: it is what is left of where a cluster was, and would bridge
// it to a cluster that has moved there or apart from it since. A stale
// micro-cluster far from every current one stays strong, the memory of a
// cluster that may return.
std::vector<char> strong_and_current(const MicroClusters& micro,
                                     const CenterQueries& tree,
                                     const MacroSettings& settings) {
  std::vector<char> strong = strong_among(micro.weights, settings);
  const std::size_t n = micro.ids.size();
  if (n == 0) return strong;
  // Each sum rounded to a double before dividing, as R's sum() gives them.
  const double ratio = static_cast<double>(long_sum(micro.recent_weights)) /
                       static_cast<double>(long_sum(micro.weights));
  std::vector<char> current(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double expected = ratio * micro.weights[i];
    const double recent = micro.recent_weights[i];
    const bool stale = recent < stale_share * expected &&
                       expected - recent > stale_spread * std::sqrt(expected / 2);
    current[i] = strong[i] && !stale;
  }
  const double reach = density_reach * settings.radius;
  std::vector<std::size_t> near;
  for (std::size_t i = 0; i < n; ++i) {
    if (!strong[i] || current[i]) continue;
    near.clear();
    tree.within(i, reach * reach, near);
    for (std::size_t other : near) {
      if (current[other]) strong[i] = 0;
    }
  }
  return strong;
}

// ---- Neighbours ------------------------------------------------------------

// Each center and its nearest centers. Without k the far pairs count only
// for a small group with no near neighbour (a lone micro-cluster at the edge
// of a cluster), up to the longest reach of the labelling rule, so the
// search stops there (a little beyond, since the tree measures from the
// model's origin); given k the far ones count however far.
Pairs near_pairs(const StrongCenters& c, double radius, bool far_too,
                 const NeighbourQuery& neighbours) {
  Pairs pairs;
  const std::size_t n = c.ids.size();
  if (n < 2) return pairs;
  const std::size_t count = std::min(neighbour_count, n - 1);
  const double reach = density_reach * radius;
  const double farthest = far_too ? infinity : longest_reach(radius);
  const double reach2 = 1.01 * farthest * farthest;
  // Each row's nearest, `count` slots a row, `found` of them filled.
  std::vector<std::uint32_t> nearest(n * count);
  std::vector<std::uint8_t> found(n);
  neighbours(count, reach2, nearest, found);
  // A pair counts where it is first found, in the order of the nearest,
  // then the second nearest, ... of all rows: at rank `rank` of row i, pair
  // (i, j) was found before when row j has i at a lower rank, or at the same
  // rank and j < i.
  const auto found_before = [&](std::size_t i, std::size_t j, std::size_t rank) {
    for (std::size_t back = 0; back < found[j] && back <= rank; ++back) {
      if (nearest[j * count + back] == i) return back < rank || j < i;
    }
    return false;
  };
  const double width = kernel_width(density_bandwidth, radius);
  for (std::size_t rank = 0; rank < count; ++rank) {
    for (std::size_t i = 0; i < n; ++i) {
      if (rank >= found[i]) continue;
      const std::size_t j = nearest[i * count + rank];
      if (found_before(i, j, rank)) continue;
      const std::size_t a = std::min(i, j), b = std::max(i, j);
      const double gap = std::sqrt(gap_squared(row_of(c, a), row_of(c, b), c.dimension));
      if (gap > farthest) continue;
      const double beyond = std::max(0.0, gap - reach);
      pairs.add(a, b, beyond == 0, std::exp(-(beyond * beyond) / width));
    }
  }
  return pairs;
}

// The pairs of strong centers whose relation weight is at least alpha times
// their mean weight, in the order of their rows.
Pairs joined_pairs(const StrongCenters& c,
                   std::vector<StrongRelation> relations, double alpha) {
  std::sort(relations.begin(), relations.end(),
            [](const StrongRelation& x, const StrongRelation& y) {
              return x.a != y.a ? x.a < y.a : x.b < y.b;
            });
  Pairs pairs;
  for (const StrongRelation& r : relations) {
    if (r.weight >= alpha * (c.weights[r.a] + c.weights[r.b]) / 2) {
      pairs.add(r.a, r.b, true, 1.0);
    }
  }
  return pairs;
}

// The pairs of `pairs` whose two centers are linked by a chain of `joined`
// pairs: density then never spreads across a gap that no point spans.
Pairs within_components(const Pairs& pairs, const Pairs& joined, std::size_t n) {
  LowestNamedSets sets(n);
  for (std::size_t p = 0; p < joined.size(); ++p) {
    sets.join_named(sets.find(joined.a[p]), sets.find(joined.b[p]));
  }
  Pairs kept;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (sets.find(pairs.a[p]) == sets.find(pairs.b[p])) {
      kept.add(pairs.a[p], pairs.b[p], pairs.near[p], pairs.reach[p]);
    }
  }
  return kept;
}

// The pairs each method's density, climb and valleys read.
Pairs method_pairs(const StrongCenters& c,
                   const std::vector<StrongRelation>& relations,
                   const MacroSettings& settings, const NeighbourQuery& neighbours) {
  if (settings.method == MacroMethod::relations) {
    return joined_pairs(c, relations, settings.alpha);
  }
  const Pairs near = near_pairs(c, settings.radius, settings.k > 0, neighbours);
  if (settings.method == MacroMethod::density ||
      settings.method == MacroMethod::mixture ||
      settings.method == MacroMethod::mixture_merged) {
    return near;
  }
  return within_components(near, joined_pairs(c, relations, settings.alpha),
                           c.ids.size());
}

// ---- Density ---------------------------------------------------------------

// The density of points around each center: its own weight plus those of
// its near neighbours, discounted by a Gaussian of their distance,
// `bandwidth` radii wide.
std::vector<double> density_at(const StrongCenters& c, const Pairs& pairs,
                               double radius, double bandwidth) {
  const std::size_t n = c.ids.size();
  const double width = kernel_width(bandwidth, radius);
  std::vector<double> from_a(n, 0.0), from_b(n, 0.0);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (!pairs.near[p]) continue;
    const std::size_t a = pairs.a[p], b = pairs.b[p];
    const double kernel =
        std::exp(-gap_squared(row_of(c, a), row_of(c, b), c.dimension) / width);
    from_a[a] += c.weights[b] * kernel;
    from_b[b] += c.weights[a] * kernel;
  }
  std::vector<double> density(n);
  for (std::size_t i = 0; i < n; ++i) {
    density[i] = c.weights[i] + from_a[i] + from_b[i];
  }
  return density;
}

// ---- Climb -----------------------------------------------------------------

// The peak (a row) each center reaches by climbing from a center to its
// densest near neighbour while that one is denser.
std::vector<std::size_t> climb(const std::vector<double>& density,
                               const Pairs& pairs) {
  const std::size_t n = density.size();
  // Ranks break ties in density toward the lower row, so climbing ends.
  std::vector<std::size_t> by_density(n), rank(n);
  std::iota(by_density.begin(), by_density.end(), 0);
  std::sort(by_density.begin(), by_density.end(),
            [&](std::size_t x, std::size_t y) {
              return density[x] != density[y] ? density[x] < density[y] : x > y;
            });
  for (std::size_t r = 0; r < n; ++r) rank[by_density[r]] = r;
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  const auto up = [&](std::size_t from, std::size_t to) {
    if (rank[to] > rank[from] && rank[to] > rank[parent[from]]) parent[from] = to;
  };
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (!pairs.near[p]) continue;
    up(pairs.a[p], pairs.b[p]);
    up(pairs.b[p], pairs.a[p]);
  }
  std::vector<std::size_t> peak(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t top = i;
    while (parent[top] != top) top = parent[top];
    for (std::size_t at = i; parent[at] != at;) {
      const std::size_t next = parent[at];
      parent[at] = top;
      at = next;
    }
    peak[i] = top;
  }
  return peak;
}

// ---- Valley merges ---------------------------------------------------------

// The valley between two groups is the highest, over the pairs that cross
// from one to the other, of the density at the lower end (times the pair's
// reach, or only over near pairs); its fill is its share of the lower of the
// two peaks.
struct Valley {
  std::size_t low, high;
  double over_near, over_all;
};

std::vector<Valley> valleys_between(const std::vector<std::size_t>& groups,
                                    const std::vector<double>& density,
                                    const Pairs& pairs) {
  const std::size_t n = groups.size();
  std::vector<Valley> valleys;
  std::unordered_map<std::uint64_t, std::size_t> at;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::size_t ga = groups[pairs.a[p]], gb = groups[pairs.b[p]];
    if (ga == gb) continue;
    const double pass = std::min(density[pairs.a[p]], density[pairs.b[p]]);
    const double over_near = pairs.near[p] ? pass : 0.0;
    const double over_all = pass * pairs.reach[p];
    const std::size_t low = std::min(ga, gb), high = std::max(ga, gb);
    const auto found = at.emplace(static_cast<std::uint64_t>(low) * n + high,
                                  valleys.size());
    if (found.second) {
      valleys.push_back({low, high, over_near, over_all});
    } else {
      Valley& v = valleys[found.first->second];
      v.over_near = std::max(v.over_near, over_near);
      v.over_all = std::max(v.over_all, over_all);
    }
  }
  std::sort(valleys.begin(), valleys.end(), [](const Valley& x, const Valley& y) {
    return x.low != y.low ? x.low < y.low : x.high < y.high;
  });
  return valleys;
}

// Merges neighbouring groups (rows, as climb() gives them), the fullest
// valley first. Without k (0), groups merge across valleys at least
// valley_depth full, then groups lighter than smallest_group across their
// fullest valley, both over near pairs only; then the small groups left,
// which have no near valley, across their fullest over all pairs. Given k,
// groups merge until k remain, over all pairs. `far_too` makes the small
// groups merge over all pairs at once.
std::vector<std::size_t> merge_valleys(const std::vector<std::size_t>& groups,
                                       const std::vector<double>& density,
                                       const Pairs& pairs,
                                       const std::vector<double>& weights,
                                       int k, bool far_too) {
  const std::size_t n = groups.size();
  const std::vector<Valley> valleys = valleys_between(groups, density, pairs);
  if (valleys.empty()) return groups;
  std::vector<double> peak(n, -infinity), held(n, 0.0);
  std::vector<char> present(n, 0);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    peak[groups[i]] = std::max(peak[groups[i]], density[i]);
    held[groups[i]] += weights[i];
    if (!present[groups[i]]) ++count;
    present[groups[i]] = 1;
  }
  const double small = smallest_group * static_cast<double>(long_sum(weights));
  // The groups as sets, the weight of each kept under its name.
  LowestNamedSets sets(n);
  enum class Step { full, small, apart, k };
  const std::vector<Step> steps =
      k == 0 ? std::vector<Step>{Step::full, Step::small, Step::apart}
             : std::vector<Step>{Step::k};
  std::vector<double> fill(valleys.size());
  std::vector<std::size_t> order(valleys.size());
  for (Step step : steps) {
    const bool near_only = step == Step::full || (step == Step::small && !far_too);
    for (std::size_t v = 0; v < valleys.size(); ++v) {
      const double along = near_only ? valleys[v].over_near : valleys[v].over_all;
      fill[v] = along / std::min(peak[valleys[v].low], peak[valleys[v].high]);
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return fill[x] > fill[y] || (!std::isnan(fill[x]) && std::isnan(fill[y]));
    });
    for (std::size_t v : order) {
      if (step == Step::k && count <= static_cast<std::size_t>(k)) break;
      if (std::isnan(fill[v])) break;
      if (step == Step::full && fill[v] < valley_depth) break;
      const bool small_step = step == Step::small || step == Step::apart;
      if (small_step && fill[v] == 0) break;
      const std::size_t x = sets.find(valleys[v].low), y = sets.find(valleys[v].high);
      if (x == y || (small_step && std::min(held[x], held[y]) >= small)) {
        continue;
      }
      held[sets.join_named(x, y)] = held[x] + held[y];
      --count;
    }
  }
  std::vector<std::size_t> merged(n);
  for (std::size_t i = 0; i < n; ++i) merged[i] = sets.find(groups[i]);
  return merged;
}

// ---- k ---------------------------------------------------------------------

// The random numbers of k-means: those of R after set.seed(1) (its
// Mersenne Twister, seeded and drawn as R does), and its
// sample.int(n, 1, prob = weights), so that k-means gives the groups that
// the R code of version 0.2.0 gave, and always the same for the same
// centers.
class Draw {
 public:
  Draw() {
    std::uint32_t seed = 1;
    for (int j = 0; j < 50; ++j) seed = 69069 * seed + 1;
    // R's first seed word is the position in the state, which it resets.
    seed = 69069 * seed + 1;
    for (std::uint32_t& word : state_) {
      seed = 69069 * seed + 1;
      word = seed;
    }
    next_ = n;
  }

  // A row chosen with chance in proportion to `weights`, none negative and
  // some positive: one draw of sample.int() without replacement, which
  // takes the cumulative chances in decreasing order.
  std::size_t weighted(std::vector<double> p) {
    double sum = 0;
    for (double x : p) {
      if (x > 0) sum += x;
    }
    if (!(sum > 0)) return 0;
    for (double& x : p) x /= sum;
    return cumulative(p);
  }

 private:
  static constexpr std::size_t n = 624, m = 397;

  double uniform() {
    if (next_ >= n) twist();
    std::uint32_t y = state_[next_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    const double x = static_cast<double>(y) * 2.3283064365386963e-10;
    // R never returns 0 or 1.
    constexpr double half_step = 0.5 * 2.328306437080797e-10;
    if (x <= 0) return half_step;
    if (1 - x <= 0) return 1 - half_step;
    return x;
  }

  void twist() {
    const auto mix = [](std::uint32_t upper, std::uint32_t lower) {
      const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
      return (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    };
    std::size_t k = 0;
    for (; k < n - m; ++k) state_[k] = state_[k + m] ^ mix(state_[k], state_[k + 1]);
    for (; k < n - 1; ++k) state_[k] = state_[k + m - n] ^ mix(state_[k], state_[k + 1]);
    state_[n - 1] = state_[m - 1] ^ mix(state_[n - 1], state_[0]);
    next_ = 0;
  }

  std::size_t cumulative(std::vector<double> p) {
    std::vector<std::size_t> rows(p.size());
    std::iota(rows.begin(), rows.end(), 0);
    descending(p, rows);
    for (std::size_t i = 1; i < p.size(); ++i) p[i] += p[i - 1];
    const double u = uniform();
    std::size_t j = 0;
    while (j + 1 < p.size() && !(u <= p[j])) ++j;
    return rows[j];
  }

  // R's revsort(): a heapsort into decreasing order, `rows` alongside, so
  // that ties fall as R's do.
  static void descending(std::vector<double>& values, std::vector<std::size_t>& rows) {
    const std::size_t size = values.size();
    if (size <= 1) return;
    // 1-based, as in R.
    const auto a = [&](std::size_t i) -> double& { return values[i - 1]; };
    const auto ib = [&](std::size_t i) -> std::size_t& { return rows[i - 1]; };
    std::size_t l = (size >> 1) + 1, ir = size;
    for (;;) {
      double ra;
      std::size_t ii;
      if (l > 1) {
        --l;
        ra = a(l);
        ii = ib(l);
      } else {
        ra = a(ir);
        ii = ib(ir);
        a(ir) = a(1);
        ib(ir) = ib(1);
        if (--ir == 1) {
          a(1) = ra;
          ib(1) = ii;
          return;
        }
      }
      std::size_t i = l, j = l << 1;
      while (j <= ir) {
        if (j < ir && a(j) > a(j + 1)) ++j;
        if (ra > a(j)) {
          a(i) = a(j);
          ib(i) = ib(j);
          i = j;
          j += j;
        } else {
          j = ir + 1;
        }
      }
      a(i) = ra;
      ib(i) = ii;
    }
  }

  std::uint32_t state_[n];
  std::size_t next_;
};

struct KmeansFit {
  std::vector<int> group;
  double cost;
};

// k-means++ starts: each next mean a row chosen by its weight times its
// squared distance to the nearest mean so far. Fewer than k when the rows
// run out of distinct positions.
std::vector<double> kmeanspp(const std::vector<double>& x, std::size_t d,
                             const std::vector<double>& weights, int k,
                             Draw& draw) {
  const std::size_t n = weights.size();
  std::size_t chosen = draw.weighted(weights);
  std::vector<double> means(x.begin() + chosen * d, x.begin() + (chosen + 1) * d);
  std::vector<double> nearest(n), chance(n);
  for (std::size_t i = 0; i < n; ++i) {
    nearest[i] = gap_squared(&x[i * d], &x[chosen * d], d);
  }
  while (means.size() / d < static_cast<std::size_t>(k)) {
    for (std::size_t i = 0; i < n; ++i) chance[i] = weights[i] * nearest[i];
    if (!(long_sum(chance) > 0)) break;
    chosen = draw.weighted(chance);
    means.insert(means.end(), x.begin() + chosen * d, x.begin() + (chosen + 1) * d);
    for (std::size_t i = 0; i < n; ++i) {
      nearest[i] = std::min(nearest[i], gap_squared(&x[i * d], &x[chosen * d], d));
    }
  }
  return means;
}

// Lloyd's iterations until fewer than one row in a thousand changes group
// (the last few moves hardly change the groups, and can take as many
// iterations again). The nearest mean is the one minimising
// |mean|^2 - 2 row . mean, which needs no |row|^2.
KmeansFit lloyd(const std::vector<double>& x, std::size_t d,
                const std::vector<double>& weights, std::vector<double> means) {
  const std::size_t n = weights.size(), m = means.size() / d;
  std::vector<int> group(n, -1);
  std::vector<double> score(n), norms(m), totals(m);
  for (int iteration = 0; iteration < kmeans_iterations; ++iteration) {
    for (std::size_t j = 0; j < m; ++j) {
      long double s = 0;
      for (std::size_t l = 0; l < d; ++l) s += means[j * d + l] * means[j * d + l];
      norms[j] = static_cast<double>(s);
    }
    std::size_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      int best = 0;
      double best_score = infinity;
      for (std::size_t j = 0; j < m; ++j) {
        double dot = 0;
        for (std::size_t l = 0; l < d; ++l) dot += x[i * d + l] * means[j * d + l];
        const double s = -2 * dot + norms[j];
        if (s < best_score) {
          best = static_cast<int>(j);
          best_score = s;
        }
      }
      if (best != group[i]) ++changed;
      group[i] = best;
      score[i] = best_score;
    }
    if (iteration > 0 && static_cast<double>(changed) <= n / 1000.0) break;
    std::vector<long double> long_totals(m, 0.0L);
    std::vector<double> sums(m * d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      long_totals[group[i]] += weights[i];
      for (std::size_t l = 0; l < d; ++l) sums[group[i] * d + l] += weights[i] * x[i * d + l];
    }
    for (std::size_t j = 0; j < m; ++j) totals[j] = static_cast<double>(long_totals[j]);
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t l = 0; l < d; ++l) {
        if (totals[j] > 0) means[j * d + l] = sums[j * d + l] / totals[j];
      }
    }
  }
  long double cost = 0;
  for (std::size_t i = 0; i < n; ++i) {
    long double norm = 0;
    for (std::size_t l = 0; l < d; ++l) norm += x[i * d + l] * x[i * d + l];
    cost += weights[i] * (static_cast<double>(norm) + score[i]);
  }
  return {group, static_cast<double>(cost)};
}

// k groups of the rows of `x`, each counting by its weight: Lloyd's
// iterations from k-means++ starts, the best of several by weighted sum of
// squares.
std::vector<int> weighted_kmeans(const std::vector<double>& x, std::size_t d,
                                 const std::vector<double>& weights, int k,
                                 int starts = kmeans_starts) {
  const std::size_t n = weights.size();
  std::vector<int> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  if (static_cast<std::size_t>(k) >= n) return rows;
  Draw draw;
  KmeansFit best{{}, infinity};
  for (int start = 0; start < starts; ++start) {
    KmeansFit fit = lloyd(x, d, weights, kmeanspp(x, d, weights, k, draw));
    if (best.group.empty() || fit.cost < best.cost) best = std::move(fit);
  }
  return best.group;
}

// Groups that no pair links stay apart when merge_valleys() works toward k;
// weighted k-means on their weighted means then takes them down to k.
std::vector<int> at_most_k(const std::vector<std::size_t>& groups,
                           const StrongCenters& c, int k) {
  const std::size_t n = groups.size(), d = c.dimension;
  std::unordered_map<std::size_t, std::size_t> index;
  std::vector<std::size_t> at(n);
  for (std::size_t i = 0; i < n; ++i) {
    at[i] = index.emplace(groups[i], index.size()).first->second;
  }
  std::vector<int> out(n);
  if (index.size() <= static_cast<std::size_t>(k)) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int>(groups[i]);
    return out;
  }
  const std::size_t g = index.size();
  std::vector<double> totals(g, 0.0), means(g * d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    totals[at[i]] += c.weights[i];
    for (std::size_t j = 0; j < d; ++j) {
      means[at[i] * d + j] += row_of(c, i)[j] * c.weights[i];
    }
  }
  for (std::size_t row = 0; row < g; ++row) {
    for (std::size_t j = 0; j < d; ++j) means[row * d + j] /= totals[row];
  }
  const std::vector<int> joined = weighted_kmeans(means, d, totals, k);
  for (std::size_t i = 0; i < n; ++i) out[i] = joined[at[i]];
  return out;
}

// ---- Mixture -----------------------------------------------------------------

// Where density finds no valley between overlapping classes, a mixture of
// Gaussians (one diagonal covariance each) fitted to a group's weighted
// micro-clusters by EM may still show them. Each micro-cluster stands for
// points spread over its radius (as evenly as over a ball: radius^2 / (d + 2)
// per coordinate), so that no component shrinks onto one center. The
// weights are the points' frequencies and the sample size the effective one
// they give, (sum w)^2 / sum w^2: a split pays for its parameters on the
// evidence the micro-clusters hold, not on the count of points each one
// summarises. The number of components is the one of least ICL (BIC plus
// twice the entropy of the assignment), which asks of a split that its
// components be told apart, not only that they fit the weight better.
constexpr std::size_t mixture_components = 10;  // most tried within one group
constexpr int mixture_starts = 1;               // k-means starts of each fit
// The search stops when this many more components in a row fit no better.
constexpr std::size_t mixture_patience = 2;
constexpr int mixture_iterations = 100;
constexpr double two_pi = 6.283185307179586;

struct MixtureFit {
  std::vector<int> group;  // the component most likely for each row
  double criterion;        // ICL at the effective sample size
};

double effective_size(const std::vector<double>& w) {
  long double sum = 0, squares = 0;
  for (double v : w) {
    sum += v;
    squares += static_cast<long double>(v) * v;
  }
  return static_cast<double>(sum * sum / squares);
}

// The mixture's parameters from responsibilities `r` (n x g); false when a
// component holds no weight.
bool mixture_means(const std::vector<double>& x, std::size_t d,
                   const std::vector<double>& w, const std::vector<double>& r,
                   std::size_t g, double within, std::vector<double>& share,
                   std::vector<double>& mean, std::vector<double>& var) {
  const std::size_t n = w.size();
  std::vector<long double> held(g, 0.0L), sum(g * d, 0.0L), square(g * d, 0.0L);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < g; ++j) {
      const double rw = r[i * g + j] * w[i];
      if (rw == 0) continue;
      held[j] += rw;
      for (std::size_t l = 0; l < d; ++l) sum[j * d + l] += rw * x[i * d + l];
    }
  }
  long double total = 0;
  for (std::size_t j = 0; j < g; ++j) total += held[j];
  share.assign(g, 0.0);
  mean.assign(g * d, 0.0);
  var.assign(g * d, 0.0);
  for (std::size_t j = 0; j < g; ++j) {
    if (!(held[j] > 0)) return false;
    share[j] = static_cast<double>(held[j] / total);
    for (std::size_t l = 0; l < d; ++l) {
      mean[j * d + l] = static_cast<double>(sum[j * d + l] / held[j]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < g; ++j) {
      const double rw = r[i * g + j] * w[i];
      if (rw == 0) continue;
      for (std::size_t l = 0; l < d; ++l) {
        const double gap = x[i * d + l] - mean[j * d + l];
        square[j * d + l] += rw * gap * gap;
      }
    }
  }
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t l = 0; l < d; ++l) {
      var[j * d + l] = static_cast<double>(square[j * d + l] / held[j]) + within;
    }
  }
  return true;
}

// Responsibilities from the parameters; returns the weighted log-likelihood.
double mixture_responsibilities(const std::vector<double>& x, std::size_t d,
                                const std::vector<double>& w, std::size_t g,
                                double within, const std::vector<double>& share,
                                const std::vector<double>& mean,
                                const std::vector<double>& var,
                                std::vector<double>& r) {
  const std::size_t n = w.size();
  std::vector<double> constant(g);
  for (std::size_t j = 0; j < g; ++j) {
    long double c = std::log(share[j]);
    for (std::size_t l = 0; l < d; ++l) {
      c -= 0.5L * std::log(two_pi * var[j * d + l]);
    }
    constant[j] = static_cast<double>(c);
  }
  long double total = 0;
  std::vector<double> log_p(g);
  for (std::size_t i = 0; i < n; ++i) {
    double top = -infinity;
    for (std::size_t j = 0; j < g; ++j) {
      long double s = 0;
      for (std::size_t l = 0; l < d; ++l) {
        const double gap = x[i * d + l] - mean[j * d + l];
        s += (gap * gap + within) / var[j * d + l];
      }
      log_p[j] = constant[j] - static_cast<double>(0.5L * s);
      top = std::max(top, log_p[j]);
    }
    long double sum = 0;
    for (std::size_t j = 0; j < g; ++j) sum += std::exp(log_p[j] - top);
    for (std::size_t j = 0; j < g; ++j) {
      r[i * g + j] = static_cast<double>(std::exp(log_p[j] - top) / sum);
    }
    total += w[i] * (top + std::log(static_cast<double>(sum)));
  }
  return static_cast<double>(total);
}

// A mixture of g components started from the groups `start` (0 to g - 1).
MixtureFit fit_mixture_from(const std::vector<double>& x, std::size_t d,
                            const std::vector<double>& w, std::size_t g,
                            double within, const std::vector<int>& start) {
  const std::size_t n = w.size();
  MixtureFit fit{std::vector<int>(n, 0), infinity};
  if (g > n) return fit;
  std::vector<double> r(n * g, 0.0), share, mean, var;
  for (std::size_t i = 0; i < n; ++i) r[i * g + start[i]] = 1;
  double last = -infinity;
  for (int iteration = 0; iteration < mixture_iterations; ++iteration) {
    if (!mixture_means(x, d, w, r, g, within, share, mean, var)) return fit;
    const double ll =
        mixture_responsibilities(x, d, w, g, within, share, mean, var, r);
    const bool settled = ll - last <= 1e-8 * std::fabs(ll);
    last = ll;
    if (settled || g == 1) break;
  }
  const double size = effective_size(w);
  const double scale = size / static_cast<double>(long_sum(w));
  // Per component a mean and a variance per coordinate, and its share.
  const double parameters = static_cast<double>(g * 2 * d + g - 1);
  long double entropy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < g; ++j) {
      if (r[i * g + j] > r[i * g + best]) best = j;
    }
    for (std::size_t j = 0; j < g; ++j) {
      if (r[i * g + j] > 0) entropy -= w[i] * r[i * g + j] * std::log(r[i * g + j]);
    }
    fit.group[i] = static_cast<int>(best);
  }
  fit.criterion = -2 * scale * (last - static_cast<double>(entropy)) +
                  parameters * std::log(size);
  return fit;
}

// A mixture of g components started from weighted k-means.
MixtureFit fit_mixture(const std::vector<double>& x, std::size_t d,
                       const std::vector<double>& w, std::size_t g,
                       double within) {
  if (g > w.size()) return {std::vector<int>(w.size(), 0), infinity};
  return fit_mixture_from(
      x, d, w, g, within,
      g == 1 ? std::vector<int>(w.size(), 0)
             : weighted_kmeans(x, d, w, static_cast<int>(g), mixture_starts));
}

// Groups (any integers) as 0 to g - 1, in the order of their first row.
std::vector<int> dense_groups(const std::vector<int>& groups, std::size_t& g) {
  std::unordered_map<int, int> index;
  std::vector<int> out(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    out[i] = index.emplace(groups[i], static_cast<int>(index.size())).first->second;
  }
  g = index.size();
  return out;
}

// Given k, the mixture of k components started from each of `starts`, the
// one of least ICL.
std::vector<int> mixture_of_k(const StrongCenters& c, double radius,
                              const std::vector<std::vector<int>>& starts) {
  const double within = radius * radius / static_cast<double>(c.dimension + 2);
  MixtureFit best{{}, infinity};
  for (const std::vector<int>& start : starts) {
    std::size_t g = 0;
    const std::vector<int> dense = dense_groups(start, g);
    MixtureFit fit = fit_mixture_from(c.positions, c.dimension, c.weights, g, within, dense);
    if (best.group.empty() || fit.criterion < best.criterion) best = std::move(fit);
  }
  return best.group;
}

// The rows' positions and weights, for the rows of one group.
void gather(const StrongCenters& c, const std::vector<std::size_t>& rows,
            std::vector<double>& x, std::vector<double>& w) {
  x.clear();
  w.clear();
  for (std::size_t row : rows) {
    x.insert(x.end(), row_of(c, row), row_of(c, row) + c.dimension);
    w.push_back(c.weights[row]);
  }
}

// Each group of `groups` (rows, as merge_valleys() gives them) split into
// the components of its mixture of least ICL among 1 to mixture_components
// components; a group stays whole where one component is best. Groups are
// taken in the order of their first row.
std::vector<int> split_by_mixture(const std::vector<std::size_t>& groups,
                                  const StrongCenters& c, double radius) {
  const std::size_t n = groups.size(), d = c.dimension;
  const double within = radius * radius / static_cast<double>(d + 2);
  std::vector<std::vector<std::size_t>> members;
  std::unordered_map<std::size_t, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = index.emplace(groups[i], members.size());
    if (at.second) members.emplace_back();
    members[at.first->second].push_back(i);
  }
  std::vector<int> out(n);
  int next = 0;
  std::vector<double> x, w;
  for (const std::vector<std::size_t>& rows : members) {
    gather(c, rows, x, w);
    MixtureFit best = fit_mixture(x, d, w, 1, within);
    const std::size_t most = std::min(mixture_components, rows.size());
    for (std::size_t g = 2, worse = 0; g <= most && worse < mixture_patience; ++g) {
      MixtureFit fit = fit_mixture(x, d, w, g, within);
      if (fit.criterion < best.criterion) {
        best = std::move(fit);
        worse = 0;
      } else {
        ++worse;
      }
    }
    int top = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out[rows[r]] = next + best.group[r];
      top = std::max(top, best.group[r]);
    }
    next += top + 1;
  }
  return out;
}

// ---- Mixture, merged where its valleys are its own -----------------------------

// A Gaussian mixture covers a curved or flat-topped body (a ring, a moon, a
// band) with several components, and between two of them its density dips
// where the points' does not: the valley is the model's. Where classes
// overlap, the mixture fits the points between them as well as their peaks.
// So two components of one density group join again where the mixture's
// fill of the valley between them (the densest pass over near pairs, as a
// share of the lower of the two peaks) is below misfit_share of the
// micro-clusters' own fill: the mixture holds less than half the density
// the points show at the pass. The arcs of a moon keep a third of it or
// so, overlapping classes well over half.
constexpr double misfit_share = 0.5;

// The density, at each row, of the Gaussian mixture whose components are
// `components` within each group of `found`: each component's weighted mean
// and variance per coordinate (plus `within`) over the rows it holds, and
// its share of its group's weight. Fills compare densities within one
// group, so each group's is scaled to 1 at its densest row, which no
// dimension underflows.
std::vector<double> mixture_density_at(const StrongCenters& c,
                                       const std::vector<int>& components,
                                       const std::vector<std::size_t>& found,
                                       double within) {
  const std::size_t n = components.size(), d = c.dimension;
  std::size_t g = 0;
  for (int j : components) g = std::max(g, static_cast<std::size_t>(j) + 1);
  std::vector<long double> held(g, 0.0L), sum(g * d, 0.0L), square(g * d, 0.0L);
  std::vector<long double> group_held(n, 0.0L);
  std::vector<std::size_t> group_of(g, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = static_cast<std::size_t>(components[i]);
    held[j] += c.weights[i];
    group_held[found[i]] += c.weights[i];
    group_of[j] = found[i];
    for (std::size_t l = 0; l < d; ++l) sum[j * d + l] += c.weights[i] * row_of(c, i)[l];
  }
  std::vector<double> mean(g * d), var(g * d), constant(g);
  for (std::size_t j = 0; j < g * d; ++j) {
    if (held[j / d] > 0) mean[j] = static_cast<double>(sum[j] / held[j / d]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = static_cast<std::size_t>(components[i]);
    for (std::size_t l = 0; l < d; ++l) {
      const double gap = row_of(c, i)[l] - mean[j * d + l];
      square[j * d + l] += c.weights[i] * gap * gap;
    }
  }
  for (std::size_t j = 0; j < g; ++j) {
    if (!(held[j] > 0)) continue;
    const long double share = held[j] / group_held[group_of[j]];
    long double log_constant = std::log(static_cast<double>(share));
    for (std::size_t l = 0; l < d; ++l) {
      var[j * d + l] = static_cast<double>(square[j * d + l] / held[j]) + within;
      log_constant -= 0.5L * std::log(two_pi * var[j * d + l]);
    }
    constant[j] = static_cast<double>(log_constant);
  }
  std::vector<double> log_density(n), top(n, -infinity);
  std::vector<double> terms;
  for (std::size_t i = 0; i < n; ++i) {
    terms.clear();
    for (std::size_t j = 0; j < g; ++j) {
      if (group_of[j] != found[i] || !(held[j] > 0)) continue;
      long double s = 0;
      for (std::size_t l = 0; l < d; ++l) {
        const double gap = row_of(c, i)[l] - mean[j * d + l];
        s += gap * gap / var[j * d + l];
      }
      terms.push_back(constant[j] - static_cast<double>(0.5L * s));
    }
    const double most = *std::max_element(terms.begin(), terms.end());
    long double total = 0;
    for (double t : terms) total += std::exp(t - most);
    log_density[i] = most + std::log(static_cast<double>(total));
    top[found[i]] = std::max(top[found[i]], log_density[i]);
  }
  std::vector<double> density(n);
  for (std::size_t i = 0; i < n; ++i) {
    density[i] = std::exp(log_density[i] - top[found[i]]);
  }
  return density;
}

// The fill of each valley over near pairs: its share of the lower of the
// peaks (densest rows) of its two groups.
std::vector<double> near_fills(const std::vector<Valley>& valleys,
                               const std::vector<std::size_t>& groups,
                               const std::vector<double>& density) {
  std::vector<double> peak(groups.size(), -infinity);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    peak[groups[i]] = std::max(peak[groups[i]], density[i]);
  }
  std::vector<double> fill(valleys.size());
  for (std::size_t v = 0; v < valleys.size(); ++v) {
    fill[v] = valleys[v].over_near /
              std::min(peak[valleys[v].low], peak[valleys[v].high]);
  }
  return fill;
}

// The components of split_by_mixture() joined again where one density
// group of `found` holds both and the mixture's valley between them is its
// own, not that of `density`, the micro-clusters'; each group is named by
// one of its components, as merge_valleys() takes groups.
std::vector<std::size_t> join_misfit_valleys(const StrongCenters& c,
                                             const std::vector<int>& components,
                                             const std::vector<std::size_t>& found,
                                             const std::vector<double>& density,
                                             const Pairs& pairs, double radius) {
  const std::size_t n = components.size();
  const std::vector<std::size_t> groups(components.begin(), components.end());
  const double within = radius * radius / static_cast<double>(c.dimension + 2);
  const std::vector<double> modelled = mixture_density_at(c, components, found, within);
  const std::vector<Valley> seen = valleys_between(groups, density, pairs);
  const std::vector<Valley> fitted = valleys_between(groups, modelled, pairs);
  const std::vector<double> seen_fill = near_fills(seen, groups, density);
  const std::vector<double> fitted_fill = near_fills(fitted, groups, modelled);
  std::vector<std::size_t> group_of(n, 0);
  for (std::size_t i = 0; i < n; ++i) group_of[groups[i]] = found[i];
  LowestNamedSets sets(n);
  for (std::size_t v = 0; v < seen.size(); ++v) {
    const std::size_t low = seen[v].low, high = seen[v].high;
    if (group_of[low] != group_of[high]) continue;
    if (!(fitted_fill[v] < misfit_share * seen_fill[v])) continue;
    sets.join_named(sets.find(low), sets.find(high));
  }
  std::vector<std::size_t> joined(n);
  for (std::size_t i = 0; i < n; ++i) joined[i] = sets.find(groups[i]);
  return joined;
}

// ---- Hierarchy ---------------------------------------------------------------

// The hierarchy links each strong micro-cluster to this many nearest others.
constexpr std::size_t hierarchy_neighbours = 16;
// A center's core distance is how far from it one reaches to gather the
// weight of this many strong micro-clusters of mean weight, its own
// included; a cluster of the hierarchy holds at least that weight.
constexpr double core_micro_clusters = 5;

// An edge of the graph of nearest centers, at the mutual reachability of
// its ends: their distance, or the larger core distance when that is longer.
struct Edge {
  double level;
  std::uint32_t a, b;  // rows, a < b
  bool operator<(const Edge& o) const {
    if (level != o.level) return level < o.level;
    return a != o.a ? a < o.a : b < o.b;
  }
  bool operator==(const Edge& o) const { return a == o.a && b == o.b; }
};

// The edges of a minimum spanning forest of the graph that links each center
// to its hierarchy_neighbours nearest, ascending by level (ties by rows).
std::vector<Edge> spanning_forest(const StrongCenters& c, double core_weight,
                                  const NeighbourQuery& neighbours) {
  const std::size_t n = c.ids.size();
  const std::size_t count = std::min(hierarchy_neighbours, n - 1);
  std::vector<std::uint32_t> nearest(n * count);
  std::vector<std::uint8_t> found(n);
  neighbours(count, infinity, nearest, found);
  const auto distance = [&](std::size_t a, std::size_t b) {
    if (a > b) std::swap(a, b);
    return std::sqrt(gap_squared(row_of(c, a), row_of(c, b), c.dimension));
  };
  std::vector<double> core(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double gathered = c.weights[i];
    for (std::size_t r = 0; r < found[i] && gathered < core_weight; ++r) {
      const std::size_t j = nearest[i * count + r];
      core[i] = distance(i, j);
      gathered += c.weights[j];
    }
  }
  std::vector<Edge> edges;
  edges.reserve(n * count);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < found[i]; ++r) {
      const std::size_t j = nearest[i * count + r];
      const double level = std::max({distance(i, j), core[i], core[j]});
      edges.push_back({level, static_cast<std::uint32_t>(std::min(i, j)),
                       static_cast<std::uint32_t>(std::max(i, j))});
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  LowestNamedSets sets(n);
  std::vector<Edge> forest;
  for (const Edge& e : edges) {
    const std::size_t x = sets.find(e.a), y = sets.find(e.b);
    if (x == y) continue;
    sets.join_named(x, y);
    forest.push_back(e);
  }
  return forest;
}

// The clusters of the hierarchy, condensed: a cluster is born where a group
// of at least the least weight splits from its parent's other such groups,
// and its centers leave it, one by one or in groups too light to count,
// until it splits or none is left. Density is 1 / level.
struct Condensed {
  std::vector<double> birth;              // density at which each was born
  std::vector<double> stability;          // weight times density held past birth
  std::vector<int> parent;                // -1 for the top
  std::vector<std::vector<int>> children;
  std::vector<int> left_from;             // per center: the cluster it left
  int add(double born, int from) {
    birth.push_back(born);
    stability.push_back(0);
    parent.push_back(from);
    children.emplace_back();
    if (from >= 0) children[from].push_back(static_cast<int>(birth.size()) - 1);
    return static_cast<int>(birth.size()) - 1;
  }
};

Condensed condense(const StrongCenters& c, const std::vector<Edge>& forest,
                   double least_weight, double radius) {
  const std::size_t n = c.ids.size();
  // The dendrogram: centers are nodes 0 to n - 1; each forest edge makes a
  // node; the roots left hang under one top at level infinity.
  std::vector<std::vector<std::size_t>> below(n);
  std::vector<double> level(n, 0.0), weight(c.weights);
  LowestNamedSets sets(n);
  std::vector<std::size_t> node_of(n);
  std::iota(node_of.begin(), node_of.end(), 0);
  const auto add_node = [&](std::vector<std::size_t> parts, double at) {
    double held = 0;
    for (std::size_t part : parts) held += weight[part];
    below.push_back(std::move(parts));
    level.push_back(at);
    weight.push_back(held);
    return below.size() - 1;
  };
  for (const Edge& e : forest) {
    const std::size_t x = sets.find(e.a), y = sets.find(e.b);
    const std::size_t joined = add_node({node_of[x], node_of[y]}, e.level);
    node_of[sets.join_named(x, y)] = joined;
  }
  std::vector<std::size_t> tops;
  for (std::size_t i = 0; i < n; ++i) {
    if (sets.find(i) == i) tops.push_back(node_of[i]);
  }
  const std::size_t top = tops.size() == 1 ? tops[0] : add_node(tops, infinity);
  // Densities past the closest centers are no denser.
  const double closest = 1e-6 * radius;
  const auto density = [&](double at) { return 1 / std::max(at, closest); };
  Condensed tree;
  tree.left_from.assign(n, -1);
  tree.add(0, -1);
  std::vector<std::size_t> stack;
  const auto leave = [&](std::size_t node, int cluster, double at) {
    stack.assign(1, node);
    while (!stack.empty()) {
      const std::size_t v = stack.back();
      stack.pop_back();
      if (v < n) {
        tree.stability[cluster] += c.weights[v] * (at - tree.birth[cluster]);
        tree.left_from[v] = cluster;
      } else {
        stack.insert(stack.end(), below[v].begin(), below[v].end());
      }
    }
  };
  struct Visit {
    std::size_t node;
    int cluster;
    double at;
  };
  std::vector<Visit> visits{{top, 0, 0.0}};
  while (!visits.empty()) {
    const Visit visit = visits.back();
    visits.pop_back();
    if (visit.node < n) {
      leave(visit.node, visit.cluster, visit.at);
      continue;
    }
    const double at = density(level[visit.node]);
    std::vector<std::size_t> heavy;
    for (std::size_t part : below[visit.node]) {
      if (weight[part] >= least_weight) {
        heavy.push_back(part);
      } else {
        leave(part, visit.cluster, at);
      }
    }
    if (heavy.size() == 1) {
      visits.push_back({heavy[0], visit.cluster, at});
      continue;
    }
    for (std::size_t part : heavy) {
      tree.stability[visit.cluster] += weight[part] * (at - tree.birth[visit.cluster]);
      visits.push_back({part, tree.add(at, visit.cluster), at});
    }
  }
  return tree;
}

// Without k, the clusters whose stability is at least that of the clusters
// chosen below them; the top counts only when it is all there is.
std::vector<char> most_stable(const Condensed& tree) {
  const std::size_t m = tree.birth.size();
  std::vector<char> chosen(m, 0);
  std::vector<double> best(m, 0.0);
  for (std::size_t i = m; i-- > 0;) {
    double below = 0;
    for (int child : tree.children[i]) below += best[child];
    const bool eligible = i > 0;
    if (tree.children[i].empty() || (eligible && tree.stability[i] >= below)) {
      chosen[i] = 1;
      best[i] = tree.stability[i];
    } else {
      best[i] = below;
    }
  }
  std::vector<char> covered(m, 0);
  for (std::size_t i = 1; i < m; ++i) {
    covered[i] = chosen[tree.parent[i]] || covered[tree.parent[i]];
    if (covered[i]) chosen[i] = 0;
  }
  return chosen;
}

// Given k, the k clusters, none within another, of the largest stability
// in all; none when the hierarchy has fewer than k leaves.
std::vector<char> k_most_stable(const Condensed& tree, int k) {
  const std::size_t m = tree.birth.size(), width = static_cast<std::size_t>(k) + 1;
  constexpr double none = -infinity;
  // best[i * width + j]: the largest stability of j clusters within cluster
  // i; itself[i]: whether one is best as cluster i itself; given[i]: per
  // child c of i in turn and per j, how many of the best j clusters among
  // its children up to c lie within c.
  std::vector<double> best(m * width, none);
  std::vector<char> itself(m, 0);
  std::vector<std::vector<std::size_t>> given(m);
  for (std::size_t i = m; i-- > 0;) {
    const std::vector<int>& kids = tree.children[i];
    std::vector<double> sum(width, none), next(width);
    sum[0] = 0;
    given[i].assign(kids.size() * width, 0);
    for (std::size_t c = 0; c < kids.size(); ++c) {
      std::fill(next.begin(), next.end(), none);
      for (std::size_t j = 0; j < width; ++j) {
        for (std::size_t a = 0; a <= j; ++a) {
          const double within = a == 0 ? 0.0 : best[kids[c] * width + a];
          if (sum[j - a] == none || within == none) continue;
          if (sum[j - a] + within > next[j]) {
            next[j] = sum[j - a] + within;
            given[i][c * width + j] = a;
          }
        }
      }
      sum.swap(next);
    }
    std::copy(sum.begin(), sum.end(), best.begin() + i * width);
    itself[i] = kids.empty() || tree.stability[i] > sum[1];
    if (itself[i]) best[i * width + 1] = tree.stability[i];
  }
  std::vector<char> chosen(m, 0);
  if (best[static_cast<std::size_t>(k)] == none) return chosen;
  std::vector<std::pair<std::size_t, std::size_t>> wanted{{0, k}};
  while (!wanted.empty()) {
    const auto [cluster, count] = wanted.back();
    wanted.pop_back();
    if (count == 0) continue;
    if (count == 1 && itself[cluster]) {
      chosen[cluster] = 1;
      continue;
    }
    std::size_t left = count;
    for (std::size_t c = tree.children[cluster].size(); c-- > 0;) {
      const std::size_t within = given[cluster][c * width + left];
      wanted.push_back({static_cast<std::size_t>(tree.children[cluster][c]), within});
      left -= within;
    }
  }
  return chosen;
}

// One group per center: the chosen cluster it belongs to, or, for a center
// that left the hierarchy outside every chosen cluster, the group it meets
// first along the forest. Groups the forest does not reach are their own.
std::vector<int> hierarchy_labels(const Condensed& tree, const std::vector<char>& chosen,
                                  const std::vector<Edge>& forest, std::size_t n) {
  const std::size_t m = tree.birth.size();
  std::vector<int> group_of(m, -1);
  for (std::size_t i = 0; i < m; ++i) {
    if (chosen[i]) group_of[i] = static_cast<int>(i);
    else if (i > 0 && group_of[tree.parent[i]] >= 0) group_of[i] = group_of[tree.parent[i]];
  }
  std::vector<int> label(n, -1);
  for (std::size_t i = 0; i < n; ++i) label[i] = group_of[tree.left_from[i]];
  LowestNamedSets sets(n);
  std::vector<int> held(n, -1);
  for (std::size_t i = 0; i < n; ++i) held[i] = label[i];
  for (const Edge& e : forest) {
    const std::size_t x = sets.find(e.a), y = sets.find(e.b);
    if (held[x] >= 0 && held[y] >= 0) continue;
    held[sets.join_named(x, y)] = std::max(held[x], held[y]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (label[i] < 0) {
      const std::size_t r = sets.find(i);
      label[i] = held[r] >= 0 ? held[r] : static_cast<int>(m + r);
    }
  }
  return label;
}

std::vector<int> hierarchy_groups(const StrongCenters& c, int k, double radius,
                                  const NeighbourQuery& neighbours) {
  const std::size_t n = c.ids.size();
  if (n == 1) return {0};
  const double core_weight = core_micro_clusters * mean_of(c.weights);
  const std::vector<Edge> forest = spanning_forest(c, core_weight, neighbours);
  const Condensed tree = condense(c, forest, core_weight, radius);
  if (k == 0) return hierarchy_labels(tree, most_stable(tree), forest, n);
  const std::vector<char> chosen = k_most_stable(tree, k);
  if (std::none_of(chosen.begin(), chosen.end(), [](char x) { return x != 0; })) {
    return weighted_kmeans(c.positions, c.dimension, c.weights, k);
  }
  const std::vector<int> labels = hierarchy_labels(tree, chosen, forest, n);
  return at_most_k(std::vector<std::size_t>(labels.begin(), labels.end()), c, k);
}

std::vector<int> as_groups(const std::vector<std::size_t>& rows) {
  return std::vector<int>(rows.begin(), rows.end());
}

std::size_t distinct(const std::vector<std::size_t>& groups) {
  return std::unordered_set<std::size_t>(groups.begin(), groups.end()).size();
}

// ---- Reach -------------------------------------------------------------------

// A strong micro-cluster's reach is how far from it one goes to gather the
// weight of reach_micro_clusters strong micro-clusters of mean weight, its
// own included, and never less than the radius (within which its own points
// lie, and below which no density shows): short in a dense cluster, long in
// a sparse one, whatever the radius. Its density is the weight gathered
// over the volume of the ball its reach spans (in units of the ball of one
// radius, so that the densest reach no higher than their weight).
constexpr double reach_micro_clusters = 5;
// Two strong micro-clusters are linked when each lies within this many of
// the other's reaches: neighbours by the scale of both ends, so a dense
// cluster's short reach does not stretch across to a sparse one, nor a sparse
// one's long reach into a dense one beside it.
constexpr double reach_links = 2;
// The reach and the links come from each one's nearest this many.
constexpr std::size_t reach_neighbours_searched = 16;

// Each strong micro-cluster's reach and density, and the pairs (a < b,
// rows) linked.
struct ReachLinks {
  std::vector<double> reach, density;
  Pairs pairs;
};

ReachLinks reach_links_of(const StrongCenters& c, double radius,
                          const NeighbourQuery& neighbours) {
  const std::size_t n = c.ids.size();
  const std::size_t count = std::min(reach_neighbours_searched, n - 1);
  std::vector<std::uint32_t> nearest(n * count);
  std::vector<std::uint8_t> found(n);
  neighbours(count, infinity, nearest, found);
  std::vector<double> gap(n * count, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < found[i]; ++r) {
      const std::size_t j = nearest[i * count + r];
      gap[i * count + r] = std::sqrt(gap_squared(row_of(c, std::min(i, j)),
                                                 row_of(c, std::max(i, j)), c.dimension));
    }
  }
  const double wanted = reach_micro_clusters * mean_of(c.weights);
  ReachLinks out;
  out.reach.assign(n, radius);
  out.density.assign(n, 0.0);
  const double d = static_cast<double>(c.dimension);
  for (std::size_t i = 0; i < n; ++i) {
    double gathered = c.weights[i];
    for (std::size_t r = 0; r < found[i] && gathered < wanted; ++r) {
      out.reach[i] = std::max(radius, gap[i * count + r]);
      gathered += c.weights[nearest[i * count + r]];
    }
    out.density[i] = gathered * std::pow(radius / out.reach[i], d);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> linked;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t r = 0; r < found[i]; ++r) {
      const std::size_t j = nearest[i * count + r];
      if (gap[i * count + r] > reach_links * std::min(out.reach[i], out.reach[j])) continue;
      linked.emplace_back(static_cast<std::uint32_t>(std::min(i, j)),
                          static_cast<std::uint32_t>(std::max(i, j)));
    }
  }
  std::sort(linked.begin(), linked.end());
  linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
  for (const auto& [a, b] : linked) out.pairs.add(a, b, true, 1.0);
  return out;
}

// Groups (rows, as climb() gives them) merged across every valley at least
// valley_depth full, the fullest first.
std::vector<std::size_t> merge_full_valleys(const std::vector<std::size_t>& groups,
                                            const std::vector<double>& density,
                                            const Pairs& pairs) {
  const std::size_t n = groups.size();
  std::vector<Valley> valleys = valleys_between(groups, density, pairs);
  std::vector<double> peak(n, -infinity);
  for (std::size_t i = 0; i < n; ++i) peak[groups[i]] = std::max(peak[groups[i]], density[i]);
  std::vector<double> fill(valleys.size());
  for (std::size_t v = 0; v < valleys.size(); ++v) {
    fill[v] = valleys[v].over_near / std::min(peak[valleys[v].low], peak[valleys[v].high]);
  }
  std::vector<std::size_t> order(valleys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return fill[x] > fill[y]; });
  LowestNamedSets sets(n);
  for (std::size_t v : order) {
    if (!(fill[v] >= valley_depth)) break;
    sets.join_named(sets.find(valleys[v].low), sets.find(valleys[v].high));
  }
  std::vector<std::size_t> merged(n);
  for (std::size_t i = 0; i < n; ++i) merged[i] = sets.find(groups[i]);
  return merged;
}

// Without k, the peaks of the reach density merged across full valleys.
// Given k, the peaks merged, the fullest valley first, until k remain, and
// weighted k-means where there are fewer peaks than k.
std::vector<int> reach_groups(const StrongCenters& c, int k, double radius,
                              const NeighbourQuery& neighbours) {
  const std::size_t n = c.ids.size();
  if (n == 1) return {0};
  const ReachLinks links = reach_links_of(c, radius, neighbours);
  const std::vector<double>& density = links.density;
  const std::vector<std::size_t> peaks = climb(density, links.pairs);
  if (k == 0) return as_groups(merge_full_valleys(peaks, density, links.pairs));
  if (distinct(peaks) < static_cast<std::size_t>(k)) {
    return weighted_kmeans(c.positions, c.dimension, c.weights, k);
  }
  return at_most_k(merge_valleys(peaks, density, links.pairs, c.weights, k, true), c, k);
}

}  // namespace

double labelling_reach(double spacing, double radius) {
  return reach_base * radius + std::min(spacing, reach_spacing * radius);
}

double longest_reach(double radius) {
  return (reach_base + reach_spacing) * radius;
}

std::vector<char> strong_among(const std::vector<double>& weights,
                               const MacroSettings& settings) {
  std::vector<char> strong(weights.size(), 0);
  if (weights.empty()) return strong;
  const double floor = settings.absolute_strength
                           ? settings.min_weight
                           : settings.min_weight * mean_of(weights);
  for (std::size_t i = 0; i < weights.size(); ++i) strong[i] = weights[i] >= floor;
  return strong;
}

std::vector<int> macro_groups(const StrongCenters& centers,
                              const std::vector<StrongRelation>& relations,
                              const MacroSettings& settings,
                              const NeighbourQuery& neighbours) {
  const std::size_t n = centers.ids.size();
  if (n == 0) return {};
  const int k = settings.k;
  if (settings.method == MacroMethod::kmeans) {
    return weighted_kmeans(centers.positions, centers.dimension, centers.weights, k);
  }
  if (settings.method == MacroMethod::hierarchy) {
    return hierarchy_groups(centers, k, settings.radius, neighbours);
  }
  if (settings.method == MacroMethod::reach) {
    return reach_groups(centers, k, settings.radius, neighbours);
  }
  const bool mixture = settings.method == MacroMethod::mixture;
  const Pairs pairs = method_pairs(centers, relations, settings, neighbours);
  const std::vector<double> density =
      density_at(centers, pairs, settings.radius, bandwidth_for(centers.dimension));
  const std::vector<std::size_t> peaks = climb(density, pairs);
  const std::vector<std::size_t> found =
      merge_valleys(peaks, density, pairs, centers.weights, 0, k > 0);
  const bool merged = settings.method == MacroMethod::mixture_merged;
  const std::vector<std::size_t> components =
      merged ? join_misfit_valleys(centers,
                                   split_by_mixture(found, centers, settings.radius),
                                   found, density, pairs, settings.radius)
             : std::vector<std::size_t>();
  if (k == 0) {
    if (merged) return as_groups(components);
    return mixture ? split_by_mixture(found, centers, settings.radius)
                   : as_groups(found);
  }
  // Given k, the groups found merge down to k. Where density found more than
  // one group but fewer than k, the k are cut from its peaks instead, the
  // fullest valleys merging first, so that small groups set apart by deep
  // valleys (outlying classes) stay apart where k-means would rather halve a
  // long cluster. One group (or fewer peaks than k) shows no structure to
  // cut, and k-means decides.
  const std::size_t wanted = static_cast<std::size_t>(k);
  const bool enough_found = distinct(found) >= wanted;
  // The joined components, where there are k of them at least, merge down to
  // k as density's groups do; fewer, and density's k decide.
  if (merged && distinct(components) >= wanted) {
    return at_most_k(merge_valleys(components, density, pairs, centers.weights, k, true),
                     centers, k);
  }
  if (mixture) {
    std::vector<std::vector<int>> starts{
        weighted_kmeans(centers.positions, centers.dimension, centers.weights, k)};
    if (enough_found || distinct(peaks) >= wanted) {
      starts.push_back(at_most_k(merge_valleys(enough_found ? found : peaks, density,
                                               pairs, centers.weights, k, true),
                                 centers, k));
    }
    return mixture_of_k(centers, settings.radius, starts);
  }
  if (!enough_found && (distinct(found) < 2 || distinct(peaks) < wanted)) {
    return weighted_kmeans(centers.positions, centers.dimension, centers.weights, k);
  }
  return at_most_k(merge_valleys(enough_found ? found : peaks, density, pairs,
                                 centers.weights, k, true),
                   centers, k);
}

Numbering number_groups(const std::vector<int>& groups,
                        const StrongCenters& centers, int next_label) {
  const std::size_t n = groups.size();
  // Groups by their first row.
  std::unordered_map<int, std::size_t> index;
  std::vector<std::size_t> group_of(n);
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < n; ++i) {
    group_of[i] = groups[i] < 0 ? none
                                : index.emplace(groups[i], index.size()).first->second;
  }
  // Each group and previous number share the weight of the rows that have
  // both.
  struct Shared {
    long double weight;
    int number;
    std::size_t group;
  };
  std::vector<Shared> shared;
  std::unordered_map<std::uint64_t, std::size_t> cell;
  for (std::size_t i = 0; i < n; ++i) {
    const int previous = centers.labels[i];
    if (group_of[i] == none || previous == kNoLabel) continue;
    const std::uint64_t key = (static_cast<std::uint64_t>(group_of[i]) << 32) |
                              static_cast<std::uint32_t>(previous);
    const auto at = cell.emplace(key, shared.size());
    if (at.second) shared.push_back({0, previous, group_of[i]});
    shared[at.first->second].weight += centers.weights[i];
  }
  // Going from the largest shared weight down, a group takes a previous
  // number while neither is taken yet.
  std::vector<double> rounded(shared.size());
  for (std::size_t s = 0; s < shared.size(); ++s) {
    rounded[s] = static_cast<double>(shared[s].weight);
  }
  std::vector<std::size_t> order(shared.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (rounded[x] != rounded[y]) return rounded[x] > rounded[y];
    if (shared[x].number != shared[y].number) return shared[x].number < shared[y].number;
    return shared[x].group < shared[y].group;
  });
  std::vector<int> number(index.size(), kNoLabel);
  std::unordered_set<int> taken;
  for (std::size_t s : order) {
    if (number[shared[s].group] != kNoLabel || taken.count(shared[s].number)) continue;
    number[shared[s].group] = shared[s].number;
    taken.insert(shared[s].number);
  }
  // The groups left over get new numbers, in the order of their first row.
  for (int& x : number) {
    if (x != kNoLabel) continue;
    if (next_label == INT_MAX) {
      throw std::length_error("the macro-cluster numbers are used up");
    }
    x = next_label++;
  }
  Numbering out{std::vector<int>(n, kNoLabel), next_label};
  for (std::size_t i = 0; i < n; ++i) {
    if (group_of[i] != none) out.labels[i] = number[group_of[i]];
  }
  return out;
}

MacroGrouping macro_step(const MicroClusters& micro, const CenterQueries& tree,
                         const MacroSettings& settings, int next_label) {
  MacroGrouping out;
  out.strong = strong_and_current(micro, tree, settings);
  const std::size_t n = micro.ids.size(), d = micro.dimension;
  StrongCenters centers;
  centers.dimension = d;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.strong[i]) continue;
    centers.ids.push_back(micro.ids[i]);
    centers.positions.insert(centers.positions.end(),
                             micro.positions.begin() + i * d,
                             micro.positions.begin() + (i + 1) * d);
    centers.weights.push_back(micro.weights[i]);
    centers.labels.push_back(micro.labels[i]);
  }
  const bool needs_relations = settings.method == MacroMethod::relations ||
                               settings.method == MacroMethod::joined;
  const std::vector<StrongRelation> relations =
      needs_relations ? tree.relations(out.strong) : std::vector<StrongRelation>();
  const NeighbourQuery neighbours = [&](std::size_t count, double reach2,
                                        std::vector<std::uint32_t>& nearest,
                                        std::vector<std::uint8_t>& found) {
    tree.nearest(out.strong, count, reach2, nearest, found);
  };
  const Numbering numbering = number_groups(
      macro_groups(centers, relations, settings, neighbours), centers, next_label);
  out.labels.assign(n, kNoLabel);
  for (std::size_t i = 0, row = 0; i < n; ++i) {
    if (out.strong[i]) out.labels[i] = numbering.labels[row++];
  }
  out.next_label = numbering.next_label;
  return out;
}

}  // namespace kelpvane
