// The macro-cluster step: which micro-clusters are strong, which strong ones
// belong together, and the numbers the groups are reported under, with every
// rule and constant of the grouping. Plain C++: no R.
#ifndef KELPVANE_MACRO_STEP_H
#define KELPVANE_MACRO_STEP_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelpvane {

// joined: density, with neighbours only within one group of centers that
// relations join (so no gap without shared points is crossed). hierarchy:
// the clusters that last longest in a hierarchy of the strong micro-clusters
// by density, each center's reach set by the weight around it.
// mixture: density, then each group split where a Gaussian mixture of its
// micro-clusters tells components apart (by ICL); given k, the mixture of k
// components started from k-means and from the density cut, the better.
// mixture_merged: mixture, with two components of a group joined again where
// the mixture's valley between them is much deeper than the micro-clusters'
// (the Gaussians misfit one body there); given k, those components merged
// down to k as density merges its groups.
// reach: density by each strong micro-cluster's own reach (how far it looks
// to gather a few micro-clusters' weight), with links only between
// micro-clusters within each other's reach, and groups apart where the
// density between them falls well below their peaks.
enum class MacroMethod { density, relations, kmeans, joined, hierarchy, mixture,
                         mixture_merged, reach };
// Saved settings number the methods from 1 in the order above.
constexpr int kMacroMethods = static_cast<int>(MacroMethod::reach) + 1;

struct MacroSettings {
  MacroMethod method = MacroMethod::density;
  int k = 0;                   // 0: as many groups as the data show
  double radius = 0;           // of the micro-clusters
  double alpha = 0.1;          // relation share of the mean weight that joins two
  double min_weight = 0.2;     // share of the mean weight that makes one strong
  bool absolute_strength = false;  // min_weight is a weight, not a share

  bool operator==(const MacroSettings& o) const {
    return method == o.method && k == o.k && radius == o.radius &&
           alpha == o.alpha && min_weight == o.min_weight &&
           absolute_strength == o.absolute_strength;
  }
  bool operator!=(const MacroSettings& o) const { return !(*this == o); }
};

constexpr int kNoLabel = INT_MIN;

// How predict() labels a point: by the nearest strong micro-cluster within
// its reach, within the radius, or however far.
enum class AssignRule { reach = 1, radius = 2, nearest = 3 };

// How many nearest strong micro-clusters a strong micro-cluster's spacing is
// measured among.
constexpr std::size_t reach_neighbours = 5;

// How far from a strong micro-cluster AssignRule::reach labels points: 2
// radii plus `spacing`, the distance to the nearest other strong
// micro-cluster of its macro-cluster among its reach_neighbours nearest (0
// for none), counted up to 2 radii. A cluster's micro-clusters lie about as
// far apart as its points do, so its edge and the points just ahead of its
// drift are reached while space between clusters is not.
double labelling_reach(double spacing, double radius);
// No reach is longer than this.
double longest_reach(double radius);

// ---- The step ----------------------------------------------------------------
//
// The stream model hands the step every live micro-cluster and a way to ask
// its center tree; the step decides which micro-clusters are strong and which
// macro-cluster each strong one belongs to, and numbers the macro-clusters
// after the numbers given last time. What the step computes is all here (its
// rules and constants in macro_step.cpp); when it runs, and what is kept of
// its results, is the stream model's.

// What the step reads: every live micro-cluster, ascending by id.
struct MicroClusters {
  std::size_t dimension = 0;
  std::vector<std::uint64_t> ids;
  std::vector<double> positions;       // model units, row after row
  std::vector<double> weights;         // faded to the model's clock
  std::vector<double> recent_weights;  // the same points, fading faster
  std::vector<int> labels;             // the numbers last given, kNoLabel for none
};

struct StrongRelation {
  std::size_t a, b;  // rows of StrongCenters, a < b
  double weight;     // faded to the model's clock
};

// The model's center tree, asked about rows of MicroClusters. `among` marks
// rows of MicroClusters; the rows it marks, in order, are the rows of the
// StrongCenters built from them.
struct CenterQueries {
  // Every row within sqrt(reach2) of row `row`, itself included, in any
  // order.
  std::function<void(std::size_t row, double reach2, std::vector<std::size_t>& rows)>
      within;
  // For every marked row, the marked rows nearest it (other than itself),
  // nearest first and ties to the lower id, at most `count` of them and
  // only those whose squared distance is below `reach2` (which may be
  // infinite), as rows among the marked: the i-th marked row's in
  // nearest[i * count], ..., found[i] of them.
  std::function<void(const std::vector<char>& among, std::size_t count, double reach2,
                     std::vector<std::uint32_t>& nearest,
                     std::vector<std::uint8_t>& found)>
      nearest;
  // The relations between marked rows, as rows among the marked.
  std::function<std::vector<StrongRelation>(const std::vector<char>& among)> relations;
};

// What the step gives.
struct MacroGrouping {
  std::vector<char> strong;  // per row of MicroClusters
  std::vector<int> labels;   // per row of MicroClusters, kNoLabel for the weak
  int next_label;            // the next number never given
};

// Groups and numbers the micro-clusters; new numbers count up from
// `next_label`. Throws std::length_error when the numbers are used up.
MacroGrouping macro_step(const MicroClusters& micro, const CenterQueries& tree,
                         const MacroSettings& settings, int next_label);

// ---- Its parts, which the plain-R reference checks one by one ----------------

// Which of the live micro-clusters' current weights make them strong.
std::vector<char> strong_among(const std::vector<double>& weights,
                               const MacroSettings& settings);

// The strong micro-clusters, ascending by id.
struct StrongCenters {
  std::size_t dimension = 0;
  std::vector<std::uint64_t> ids;
  std::vector<double> positions;  // model units, row after row, ids.size() x dimension
  std::vector<double> weights;    // faded to the model's clock
  std::vector<int> labels;        // number last reported, kNoLabel for none
};

// CenterQueries::nearest, over the rows of one StrongCenters.
using NeighbourQuery = std::function<void(
    std::size_t count, double reach2, std::vector<std::uint32_t>& nearest,
    std::vector<std::uint8_t>& found)>;

// One group per row: the row of the group's peak, or any non-negative
// integers for groups made by k-means.
std::vector<int> macro_groups(const StrongCenters& centers,
                              const std::vector<StrongRelation>& relations,
                              const MacroSettings& settings,
                              const NeighbourQuery& neighbours);

struct Numbering {
  std::vector<int> labels;  // per row of StrongCenters
  int next_label;           // the next number never given
};

// Numbers `groups` (negative for a row in none) after the rows' previous
// labels, so that a group that persists keeps its number; new groups count
// up from `next_label`.
Numbering number_groups(const std::vector<int>& groups,
                        const StrongCenters& centers, int next_label);

}  // namespace kelpvane

#endif
