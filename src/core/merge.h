// Merging the models of shards of one stream into one model. Plain C++: no
// R in here.
#ifndef KELPVANE_MERGE_H
#define KELPVANE_MERGE_H

#include "stream_model.h"

#include <cstddef>
#include <vector>

namespace kelpvane {

// Where a center of a merged model came from: its shard, counted from 0 in
// the order given, and its id there.
struct MergedFrom {
  std::size_t shard;
  double id;
};

// The contents of the model that holds every center of `shards`, which must
// share their parameters, and, once fed, their coordinates and kind of clock.
// Positions are brought to the origin of the first model fed; weights and
// relations are faded to the latest clock among them, as if each shard had
// seen no point since its own; relations stay within their shard. Centers
// are numbered 1, 2, ... shard after shard, each shard's in the order of its
// ids, and `from` gets one element per center; macro-cluster numbers are
// those of the first model fed, the others' centers have none. Throws
// std::invalid_argument naming the first difference.
ModelContents merge_contents(const std::vector<ModelContents>& shards,
                             std::vector<MergedFrom>& from);

}  // namespace kelpvane

#endif
