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
  m.macro_method = shards[0].macro_method;
  m.k = shards[0].k;
  m.min_weight = shards[0].min_weight;
  m.alpha = shards[0].alpha;
  m.absolute_strength = shards[0].absolute_strength;
  m.checkpoint = shards[0].checkpoint;
  // The shards' histories end at the merge, where the merged model's starts.
  m.history.on = shards[0].history.on;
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
    const double base = static_cast<double>(m.ids.size());
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      m.ids.push_back(base + static_cast<double>(i) + 1);
      for (std::size_t j = 0; j < d; ++j) {
        m.positions.push_back(s.positions[i * d + j] + shift[j]);
      }
      m.weights.push_back(s.weights[i] * fade);
      m.recent_weights.push_back(s.recent_weights[i] *
                                 std::pow(fade, kRecentFading));
      m.labels.push_back(&s == first_fed ? s.labels[i] : INT_MIN);
      from.push_back({k, s.ids[i]});
    }
    for (std::size_t r = 0; r < s.relation_weight.size(); ++r) {
      const double w = std::ldexp(s.relation_weight[r], -missed);
      // A relation the shard's own halvings would have dropped.
      if (missed > 0 && w < m.parameters.relation_floor) continue;
      m.relation_a.push_back(s.relation_a[r] + base);
      m.relation_b.push_back(s.relation_b[r] + base);
      m.relation_weight.push_back(w);
    }
  }
  m.next_id = static_cast<double>(m.ids.size()) + 1;
  return m;
}

}  // namespace kelpvane
