// The history of a model's macro-clusters: a summary of each at checkpoints
// of the model's clock, thinned with age, and the events between two
// checkpoints (appear, disappear, split, merge). Plain C++: no R.
#ifndef KELPVANE_HISTORY_H
#define KELPVANE_HISTORY_H

#include <climits>
#include <cstddef>
#include <vector>

namespace kelpvane {

// The most recent checkpoints kept at each power of two of spacing: the
// last 8 at full resolution, then 8 of every second, 8 of every fourth, ...
// so a stream of n checkpoints keeps about 8 * log2(n / 8) of them.
constexpr double kCheckpointsPerOrder = 8;
// Confirmed event rows kept; older ones are dropped and counted.
constexpr double kEventCap = 500;

// A part holds at least this share of the weight that leaves a
// macro-cluster (a split) or that makes one (a merge).
constexpr double kPartShare = 0.2;
// A macro-cluster appears when less than this share of its weight comes from
// those of the last checkpoint, and disappears when less than this share of
// its weight (faded to now) goes on into those of this one.
constexpr double kCarriedShare = 0.25;

enum class EventKind { appear = 1, disappear = 2, split = 3, merge = 4 };

// Everything the history holds, as the snapshot saves it: one row per
// macro-cluster and kept checkpoint, and one per event and part.
struct HistoryContents {
  bool on = true;
  double checkpoints = 0;  // checkpoints recorded, ever
  std::vector<double> ordinal;  // which checkpoint, counted from 1
  std::vector<double> time;
  std::vector<int> macro;
  std::vector<double> weight, micro_clusters;
  std::vector<double> centroid;  // data units, row after row
  std::vector<double> spread;
  std::vector<double> event_time;
  std::vector<int> event_kind, event_from, event_to;  // INT_MIN for none
  std::vector<double> event_weight;
  // The last rows, events of the last checkpoint, wait for the next one to
  // confirm them: one that a cluster undoes at once is not reported.
  double events_pending = 0;
  double events_dropped = 0;
};

// One macro-cluster at a checkpoint, in data units.
struct MacroSummary {
  int macro;
  double weight, micro_clusters, spread;
  std::vector<double> centroid;
};

// Weight of strong micro-clusters that were in macro-cluster `from` at the
// last checkpoint (INT_MIN for none) and are in `to` now.
struct Flow {
  int from, to;
  double weight;
};

// Throws std::invalid_argument naming the first fault.
void check_history(const HistoryContents& h, std::size_t dimension, double clock,
                   int next_label);

// The history after a checkpoint at `time` (the last one's time faded by
// `fade` to it), whose macro-clusters are `now` (ascending by number) and
// whose strong micro-clusters carry `flows` from the last one's. Leaves
// `h` as it is.
HistoryContents next_history(const HistoryContents& h, double time, double fade,
                             const std::vector<MacroSummary>& now,
                             const std::vector<Flow>& flows);

}  // namespace kelpvane

#endif
