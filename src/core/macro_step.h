// The macro-cluster step: which strong micro-clusters belong together, and
// the numbers the groups are reported under. The stream model runs it on its
// own state and keeps the result until the model changes. Plain C++: no R.
#ifndef KELPVANE_MACRO_STEP_H
#define KELPVANE_MACRO_STEP_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelpvane {

enum class MacroMethod { density, relations, kmeans };

struct MacroSettings {
  MacroMethod method = MacroMethod::density;
  int k = 0;           // 0: as many groups as the data show
  double radius = 0;   // of the micro-clusters
  double alpha = 0.1;  // relation share of the mean weight that joins two
};

constexpr int kNoLabel = INT_MIN;

// What the step reads: the strong micro-clusters, ascending by id, and the
// relations between them.
struct StrongCenters {
  std::size_t dimension = 0;
  std::vector<std::uint64_t> ids;
  std::vector<double> positions;  // row after row, ids.size() x dimension
  std::vector<double> weights;    // faded to the model's clock
  std::vector<int> labels;        // number last reported, kNoLabel for none
};

struct StrongRelation {
  std::size_t a, b;  // rows of StrongCenters, a < b
  double weight;     // faded to the model's clock
};

// The rows of StrongCenters within `reach` of row `row`, answered by the
// model's own center tree.
using NeighbourQuery =
    std::function<void(std::size_t row, double reach, std::vector<std::size_t>& out)>;

// One group per row, any non-negative integers.
std::vector<int> macro_groups(const StrongCenters& centers,
                              const std::vector<StrongRelation>& relations,
                              const MacroSettings& settings,
                              const NeighbourQuery& neighbours);

struct Numbering {
  std::vector<int> labels;  // per row of StrongCenters
  int next_label;           // the next number never given
};

// Numbers `groups` after the rows' previous labels, so that a group that
// persists keeps its number; new groups count up from `next_label`.
Numbering number_groups(const std::vector<int>& groups,
                        const StrongCenters& centers, int next_label);

}  // namespace kelpvane

#endif
