// How well a grouping of weighted micro-clusters fits density-based
// clusters, without labels: dense inside each group, sparse between groups.
// Plain C++: no R in here.
#ifndef KELPVANE_VALIDITY_H
#define KELPVANE_VALIDITY_H

#include <cstddef>
#include <vector>

namespace kelpvane {

// Grouped micro-clusters: the strong ones of a model, say, with their
// macro-clusters.
struct WeightedGroups {
  std::size_t dimension = 0;
  std::vector<double> positions;  // row after row
  std::vector<double> weights;    // rows of weight 0 or less count for nothing
  std::vector<int> groups;        // any numbers, one per row
  double radius = 0;              // of the micro-clusters, in their units
};

// How many nearest micro-clusters of its own group a micro-cluster's core
// distance is measured over, and its group's spanning tree is drawn from.
constexpr std::size_t validity_neighbours = 8;

// The density-based validity of the grouping, from -1 to 1, higher better:
// the weighted mean over the groups of (separation - sparseness) /
// max(separation, sparseness), each group counting by its weight.
//
// * A micro-cluster's core distance is the mean distance to its
//   validity_neighbours nearest in its group, in the mean of the inverse
//   d-th powers (d the dimension), stretched by (mean weight / its weight)
//   ^ (1 / d): the distance within which a micro-cluster of the mean weight
//   would hold as much as it does. One alone in its group has the radius as
//   its distance.
// * The reachability of two micro-clusters is the largest of their
//   distance and their core distances.
// * A group's sparseness is the longest edge of its spanning tree by
//   reachability, drawn over the edges to the nearest neighbours and, where
//   those leave it in pieces, the shortest links between the pieces (a lone
//   micro-cluster: its core distance). Its separation is the lowest
//   reachability from one of its micro-clusters to another group's.
//
// No rows of positive weight: NaN. One group: -1, since nothing separates
// it from anything. Costs a tree over the rows and a few nearest-neighbour
// searches per row.
double density_validity(const WeightedGroups& input);

}  // namespace kelpvane

#endif
