#include "merge.h"

#include "center_tree.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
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
  // This test comes before the comparison because NaN differs from itself: the first model,
  // compared with itself, would otherwise be said to have another radius.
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

// The merged model as it grows, shard after shard: its centers by index
// (their ids less 1), with the center tree over their positions.
class MergedCenters {
 public:
  MergedCenters(ModelContents& m, std::size_t d)
      : m_(m), d_(d), tree_(d), lower_(d, HUGE_VAL),
        upper_(d, -HUGE_VAL) {}

  // Takes in the centers of shard `k`, whose positions are `shift` away
  // from the merged model's origin, whose weights fade by `fade` to the
  // merged clock and by `sweep_fade` to the last sweep's time, which the
  // shard `missed` or not. Each joins the nearest merged center of the
  // earlier shards within `radius2`, unless another of its shard joined that
  // one already: weights and recent weights add, and the position becomes
  // their weighted mean. The others become new centers. Gives each one's
  // merged index.
  std::vector<std::size_t> take(const ModelContents& s, std::size_t k,
                                const std::vector<double>& shift, double fade,
                                double sweep_fade, bool missed, double radius2,
                                bool keep_labels, std::vector<MergedFrom>& from);

  // Runs the last sweep on the centers that hold a part of a shard that
  // missed it, with `limit` the log2 of the weight below which a center
  // goes, and numbers the others anew. Gives each center's new index, or
  // `gone`.
  static constexpr std::size_t gone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> sweep(double limit);

 private:
  // Whether a center of `s` shifted by `shift` may lie within the radius of
  // a merged one: their boxes, widened by the radius, meet.
  bool may_meet(const ModelContents& s, const std::vector<double>& shift,
                double radius) const;
  // Puts the centers added since into the tree: built anew when they are at
  // least as many as it holds, so that every center is built into it a few
  // times at most, else inserted one by one.
  void fill_tree();

  ModelContents& m_;
  std::size_t d_;
  // Shards apart from the centers before them (as shards split by key
  // often are) need no search, and the tree is filled only for a shard
  // that needs one.
  CenterTree tree_;
  std::vector<std::size_t> pending_;
  std::vector<std::uint64_t> ids_;  // the tree's ties: each slot's id
  // A box around every merged center: joins move centers within it.
  std::vector<double> lower_, upper_;
  // By center: its weight at the last sweep's time (a sum over its parts,
  // each faded as its shard would have faded it), and whether a part of it
  // missed that sweep. Between its shard's last point and the sweep no
  // point added weight to a part, so this one sweep removes what every
  // sweep the shard missed would have.
  std::vector<double> at_sweep_;
  std::vector<char> missed_;
};

std::vector<std::size_t> MergedCenters::take(
    const ModelContents& s, std::size_t k, const std::vector<double>& shift,
    double fade, double sweep_fade, bool missed, double radius2,
    bool keep_labels, std::vector<MergedFrom>& from) {
  const double far = far_limit(d_);
  const double fade_recent = std::pow(fade, kRecentFading);
  const std::size_t before = m_.ids.size();
  const bool search = before > 0 && may_meet(s, shift, std::sqrt(radius2));
  if (search) fill_tree();
  // The earlier shards' centers this shard has not joined yet.
  std::vector<char> open(search ? before : 0, 1);
  std::vector<std::size_t> merged_index(s.ids.size());
  std::vector<double> point(d_);
  std::vector<std::size_t> within;
  std::vector<std::size_t> joined;
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    for (std::size_t j = 0; j < d_; ++j) {
      point[j] = s.positions[i * d_ + j] + shift[j];
      if (!(std::fabs(point[j]) < far)) {
        throw ShardRefused(k, "its micro-clusters lie too far from the "
                              "first point of the models before it");
      }
    }
    // The nearest open one within the radius, ties to the lower id: the
    // few within it are fewer to measure than a nearest search visits.
    std::size_t nearest = CenterTree::none;
    double nearest2 = 0;
    if (search) {
      within.clear();
      tree_.search(point.data(), radius2, within);
      for (std::size_t slot : within) {
        if (!open[slot]) continue;
        const double d2 = squared_distance(&m_.positions[slot * d_], point.data(), d_);
        if (nearest == CenterTree::none || d2 < nearest2 ||
            (d2 == nearest2 && ids_[slot] < ids_[nearest])) {
          nearest = slot;
          nearest2 = d2;
        }
      }
    }
    std::size_t index;
    if (nearest == CenterTree::none) {
      index = m_.ids.size();
      m_.ids.push_back(static_cast<double>(index) + 1);
      ids_.push_back(index + 1);
      m_.positions.insert(m_.positions.end(), point.begin(), point.end());
      m_.weights.push_back(s.weights[i] * fade);
      m_.recent_weights.push_back(s.recent_weights[i] * fade_recent);
      m_.labels.push_back(keep_labels ? s.labels[i] : INT_MIN);
      at_sweep_.push_back(s.weights[i] * sweep_fade);
      missed_.push_back(missed);
      pending_.push_back(index);
      for (std::size_t j = 0; j < d_; ++j) {
        lower_[j] = std::min(lower_[j], point[j]);
        upper_[j] = std::max(upper_[j], point[j]);
      }
    } else {
      // Moved once the shard is taken in: until then the tree measures the
      // positions it holds.
      index = nearest;
      open[index] = 0;
      joined.push_back(i);
    }
    merged_index[i] = index;
    from.push_back({k, s.ids[i], index});
  }
  for (std::size_t i : joined) {
    const std::size_t index = merged_index[i];
    const double w = s.weights[i] * fade;
    const double total = m_.weights[index] + w;
    double* p = &m_.positions[index * d_];
    for (std::size_t j = 0; j < d_; ++j) {
      const double x = s.positions[i * d_ + j] + shift[j];
      // Two centers faded to nothing meet halfway.
      p[j] = total > 0 ? (p[j] * m_.weights[index] + x * w) / total
                       : (p[j] + x) / 2;
    }
    m_.weights[index] = total;
    m_.recent_weights[index] += s.recent_weights[i] * fade_recent;
    at_sweep_[index] += s.weights[i] * sweep_fade;
    missed_[index] = missed_[index] || missed;
    tree_.move(index, p);
  }
  return merged_index;
}

bool MergedCenters::may_meet(const ModelContents& s,
                             const std::vector<double>& shift,
                             double radius) const {
  if (s.ids.empty()) return false;
  for (std::size_t j = 0; j < d_; ++j) {
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      const double x = s.positions[i * d_ + j] + shift[j];
      low = std::min(low, x);
      high = std::max(high, x);
    }
    // Rounding in a squared distance cannot make centers this far apart in
    // one coordinate closer than the radius.
    const double margin = 2 * radius;
    if (low > upper_[j] + margin || high < lower_[j] - margin) return false;
  }
  return true;
}

void MergedCenters::fill_tree() {
  if (pending_.size() >= tree_.size()) {
    tree_.insert_all(pending_, m_.positions.data());
  } else {
    for (std::size_t slot : pending_) tree_.insert(slot, &m_.positions[slot * d_]);
  }
  pending_.clear();
}

std::vector<std::size_t> MergedCenters::sweep(double limit) {
  const std::size_t n = m_.ids.size();
  std::vector<std::size_t> renumbered(n, gone);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (missed_[i] && std::log2(at_sweep_[i]) < limit) continue;
    renumbered[i] = kept;
    std::copy_n(&m_.positions[i * d_], d_, &m_.positions[kept * d_]);
    m_.weights[kept] = m_.weights[i];
    m_.recent_weights[kept] = m_.recent_weights[i];
    m_.labels[kept] = m_.labels[i];
    m_.ids[kept] = static_cast<double>(kept) + 1;
    ++kept;
  }
  m_.positions.resize(kept * d_);
  m_.weights.resize(kept);
  m_.recent_weights.resize(kept);
  m_.labels.resize(kept);
  m_.ids.resize(kept);
  return renumbered;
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
  const double sweep = last_sweep(m.parameters, m.clock);
  const double radius2 = squared_radius(m.parameters.radius);
  std::size_t centers = 0;
  for (const ModelContents& s : shards) {
    if (fed(s)) centers += s.ids.size();
  }
  // At most this many: the merged centers are fewer where shards overlap.
  m.ids.reserve(centers);
  m.positions.reserve(centers * d);
  m.weights.reserve(centers);
  m.recent_weights.reserve(centers);
  m.labels.reserve(centers);
  from.reserve(centers);

  MergedCenters merged(m, d);
  // Relations as the pairs of merged indices they join, a < b, and their
  // weights; pairs joined in several shards add up once sorted.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, double>> relations;
  std::size_t relation_count = 0;
  for (const ModelContents& s : shards) {
    if (fed(s)) relation_count += s.relation_weight.size();
  }
  relations.reserve(relation_count);
  for (std::size_t k = 0; k < shards.size(); ++k) {
    const ModelContents& s = shards[k];
    if (!fed(s)) continue;
    std::vector<double> shift(d);
    for (std::size_t j = 0; j < d; ++j) shift[j] = s.origin[j] - m.origin[j];
    const double fade = std::pow(2.0, -lambda * (m.clock - s.reference));
    const double sweep_fade = std::pow(2.0, -lambda * (sweep - s.reference));
    const std::vector<std::size_t> index =
        merged.take(s, k, shift, fade, sweep_fade, sweep > std::floor(s.clock),
                    radius2, &s == first_fed, from);
    // Halvings the shard has not had yet, exactly: a power of 2.
    const int missed = static_cast<int>(
        std::min(m.halvings - s.halvings, 2000.0));
    for (std::size_t r = 0; r < s.relation_weight.size(); ++r) {
      const std::size_t a = index[static_cast<std::size_t>(s.relation_a[r])];
      const std::size_t b = index[static_cast<std::size_t>(s.relation_b[r])];
      const double w = std::ldexp(s.relation_weight[r], -missed);
      // A relation the shard's own halvings would have dropped.
      if (missed > 0 && w < m.parameters.relation_floor) continue;
      relations.push_back({{std::min(a, b), std::max(a, b)}, w});
    }
  }

  const std::vector<std::size_t> renumbered =
      merged.sweep(-lambda * m.parameters.gap);
  std::size_t kept = 0;
  for (const MergedFrom& part : from) {
    if (renumbered[part.merged] == MergedCenters::gone) continue;
    from[kept] = part;
    from[kept++].merged = renumbered[part.merged];
  }
  from.resize(kept);
  // Shard by shard, so that a pair's weights add in the order of the shards.
  std::stable_sort(relations.begin(), relations.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  m.relation_a.reserve(relations.size());
  m.relation_b.reserve(relations.size());
  m.relation_weight.reserve(relations.size());
  for (std::size_t r = 0; r < relations.size(); ++r) {
    const std::size_t a = renumbered[relations[r].first.first];
    const std::size_t b = renumbered[relations[r].first.second];
    if (a == MergedCenters::gone || b == MergedCenters::gone) continue;
    if (r > 0 && relations[r].first == relations[r - 1].first) {
      m.relation_weight.back() += relations[r].second;
      continue;
    }
    m.relation_a.push_back(static_cast<double>(a));
    m.relation_b.push_back(static_cast<double>(b));
    m.relation_weight.push_back(relations[r].second);
  }
  m.next_id = static_cast<double>(m.ids.size()) + 1;
  return m;
}

}  // namespace kelpvane
