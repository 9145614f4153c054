// Merging the models of shards of one stream into one model. Plain C++: no
// R in here.
#ifndef KELPVANE_MERGE_H
#define KELPVANE_MERGE_H

#include "stream_model.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpvane {

// Where a center of a shard went: its shard, counted from 0 in the order
// given, its id there, and the index of the merged center that holds it.
struct MergedFrom {
  std::size_t shard;
  double id;
  std::size_t merged;
};

// A merge refused because of one shard, counted from 0.
class ShardRefused : public std::invalid_argument {
 public:
  ShardRefused(std::size_t shard, const std::string& why)
      : std::invalid_argument(why), shard_(shard) {}
  std::size_t shard() const { return shard_; }

 private:
  std::size_t shard_;
};

// The contents of the model of `shards`, which must share their parameters,
// and, once fed, their coordinates and kind of clock. Positions are brought
// to the origin of the first model fed, weights and relations are faded to
// the latest clock among them, as if each shard had seen no point since its
// own. Shard after shard, each center of a shard (in the order of its ids)
// joins the nearest center of the earlier shards within the radius that no
// other center of its shard joined: weights and recent weights add, the
// position becomes their weighted mean. The others are new centers, numbered
// on from the last. Relations follow their centers and add. Then the
// centers that hold a part of a shard whose clock had not reached the last
// sweep due by the merged clock go through that sweep, and the centers left
// are numbered 1, 2, ... in order. `from` gets one element per center of a
// shard that a merged center holds. Macro-cluster numbers are those of the
// first model fed. Throws ShardRefused for a shard whose centers lie too
// far from the first model's origin, and std::invalid_argument naming the
// first difference.
ModelContents merge_contents(const std::vector<ModelContents>& shards,
                             std::vector<MergedFrom>& from);

}  // namespace kelpvane

#endif
