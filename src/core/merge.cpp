#include "merge.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kelpvane {

namespace {

[[noreturn]] void fault(const std::string& text) {
  throw std::invalid_argument(text);
}

bool fed(const ModelContents& c) { return c.points > 0; }

void check_alike(const ModelContents& a, const ModelContents& b,
                 std::size_t shard) {
  const std::string which = "model " + std::to_string(shard + 1);
  if (std::isnan(b.parameters.radius)) {
    fault(which + " is still choosing its radius");
  }
  if (b.parameters.radius != a.parameters.radius) {
    fault(which + " has another radius");
  }
  if (b.parameters.lambda != a.parameters.lambda) {
    fault(which + " has another lambda");
  }
  if (b.parameters.gap != a.parameters.gap) fault(which + " has another gap");
  if (b.parameters.relation_floor != a.parameters.relation_floor) {
    fault(which + " has another relation floor");
  }
  // A scaled model's positions are in its own units.
  if (b.parameters.scaled != a.parameters.scaled || b.centre != a.centre ||
      b.spread != a.spread) {
    fault(which + " has another scale");
  }
}

// The time of the last sweep the model of the whole stream ran by `clock`,
// 0 for none: sweeps fall on the positive multiples of the gap, and one
// that no point reached runs with the first point after it.
double last_sweep(const ModelParameters& p, double clock) {
  if (!(p.lambda > 0)) return 0;
  return std::floor(std::floor(clock) / p.gap) * p.gap;
}

// Which centers of `s` the sweep at `sweep` keeps: all when the shard's own
// clock reached it. Between its last point and the sweep no point of the
// shard added weight, so this one sweep removes what every sweep it missed
// would have.
std::vector<char> swept(const ModelContents& s, double sweep) {
  std::vector<char> kept(s.ids.size(), 1);
  if (!(sweep > std::floor(s.clock))) return kept;
  const double lambda = s.parameters.lambda;
  const double fade = std::pow(2.0, -lambda * (sweep - s.reference));
  const double limit = -lambda * s.parameters.gap;
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    if (std::log2(s.weights[i] * fade) < limit) kept[i] = 0;
  }
  return kept;
}

}  // namespace

ModelContents merge_contents(const std::vector<ModelContents>& shards,
                             std::vector<MergedFrom>& from) {
  if (shards.empty()) fault("there is no model to merge");
  const ModelContents* first_fed = nullptr;
  for (std::size_t k = 0; k < shards.size(); ++k) {
    check_alike(shards[0], shards[k], k);
    if (!fed(shards[k])) continue;
    if (first_fed == nullptr) {
      first_fed = &shards[k];
    } else if (shards[k].coordinates != first_fed->coordinates) {
      fault("model " + std::to_string(k + 1) + " has other coordinates");
    } else if (shards[k].stream_times != first_fed->stream_times) {
      fault("model " + std::to_string(k + 1) + " has another kind of clock");
    }
  }

  ModelContents m;
  m.parameters = shards[0].parameters;
  m.centre = shards[0].centre;
  m.spread = shards[0].spread;
  m.warmup_capacity = shards[0].warmup_capacity;
  for (const ModelContents& s : shards) {
    m.clock = std::max(m.clock, s.clock);
    m.skipped += s.skipped;
    m.points += s.points;
  }
  const double lambda = m.parameters.lambda;
  m.reference = m.clock;
  m.halvings = lambda > 0 ? std::floor(lambda * std::floor(m.clock)) : 0;
  from.clear();
  if (first_fed == nullptr) return m;
  m.coordinates = first_fed->coordinates;
  m.origin = first_fed->origin;
  m.stream_times = first_fed->stream_times;
  m.next_label = first_fed->next_label;
  const std::size_t d = m.coordinates.size();
  const double far = far_limit(d);
  const double sweep = last_sweep(m.parameters, m.clock);
  std::size_t centers = 0, relations = 0;
  for (const ModelContents& s : shards) {
    if (!fed(s)) continue;
    centers += s.ids.size();
    relations += s.relation_weight.size();
  }
  m.ids.reserve(centers);
  m.positions.reserve(centers * d);
  m.weights.reserve(centers);
  m.recent_weights.reserve(centers);
  m.labels.reserve(centers);
  from.reserve(centers);
  m.relation_a.reserve(relations);
  m.relation_b.reserve(relations);
  m.relation_weight.reserve(relations);

  for (std::size_t k = 0; k < shards.size(); ++k) {
    const ModelContents& s = shards[k];
    if (!fed(s)) continue;
    std::vector<double> shift(d);
    for (std::size_t j = 0; j < d; ++j) shift[j] = s.origin[j] - m.origin[j];
    const double fade = std::pow(2.0, -lambda * (m.clock - s.reference));
    // Halvings the shard has not had yet, exactly: a power of 2.
    const int missed = static_cast<int>(
        std::min(m.halvings - s.halvings, 2000.0));
    const std::vector<char> kept = swept(s, sweep);
    // The merged index of each center of the shard that is kept.
    std::vector<double> merged_index(s.ids.size(), -1);
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      if (!kept[i]) continue;
      const std::size_t index = m.ids.size();
      merged_index[i] = static_cast<double>(index);
      m.ids.push_back(static_cast<double>(index) + 1);
      for (std::size_t j = 0; j < d; ++j) {
        const double x = s.positions[i * d + j] + shift[j];
        if (!(std::fabs(x) < far)) {
          throw ShardRefused(k, "its micro-clusters lie too far from the "
                                "first point of the models before it");
        }
        m.positions.push_back(x);
      }
      m.weights.push_back(s.weights[i] * fade);
      m.recent_weights.push_back(s.recent_weights[i] *
                                 std::pow(fade, kRecentFading));
      m.labels.push_back(&s == first_fed ? s.labels[i] : INT_MIN);
      from.push_back({k, s.ids[i], index});
    }
    for (std::size_t r = 0; r < s.relation_weight.size(); ++r) {
      const double a = merged_index[static_cast<std::size_t>(s.relation_a[r])];
      const double b = merged_index[static_cast<std::size_t>(s.relation_b[r])];
      if (a < 0 || b < 0) continue;
      const double w = std::ldexp(s.relation_weight[r], -missed);
      // A relation the shard's own halvings would have dropped.
      if (missed > 0 && w < m.parameters.relation_floor) continue;
      m.relation_a.push_back(a);
      m.relation_b.push_back(b);
      m.relation_weight.push_back(w);
    }
  }
  m.next_id = static_cast<double>(m.ids.size()) + 1;
  return m;
}

}  // namespace kelpvane
