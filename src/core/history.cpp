// Recording a checkpoint: its summaries, the thinning of older checkpoints,
// and the events since the last one, confirmed one checkpoint later.
#include "history.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelpvane {

namespace {

// Shared exit of the checks below: the first rule broken throws std::invalid_argument, and the
// rules after it go untested.
[[noreturn]] void fault(const std::string& text) {
  throw std::invalid_argument(text);
}

// isfinite() is needed because infinity equals its own floor. Negative whole numbers pass, so
// callers test the range themselves.
bool whole(double x) { return std::isfinite(x) && x == std::floor(x); }

// Whether checkpoint `n` is kept once `last` checkpoints were recorded: it is
// among the last kCheckpointsPerOrder multiples of the largest power of two
// that divides it.
bool kept(double n, double last) {
  // `k & (~k + 1)` leaves the lowest set bit of k: 12 is 1100 in binary, which gives 4, and an odd
  // number gives 1. `n` must be at least 1, since 0 would make the step 0 and the division below
  // meaningless.
  const std::uint64_t k = static_cast<std::uint64_t>(n);
  const double step = static_cast<double>(k & (~k + 1));
  // As `last` grows this bound only rises, so a checkpoint that was thinned out would not qualify
  // again later. That is why dropping its rows for good loses nothing.
  return n > (std::floor(last / step) - kCheckpointsPerOrder) * step;
}

// A split or a merge is stored as several of these, one for each part, with the same kind and the
// same subject. INT_MIN stands in `from` of an appearance and in `to` of a disappearance.
struct Event {
  EventKind kind;
  int from, to;
  double weight;
};

// The events between the last checkpoint's macro-clusters (`before`, weights
// faded to now) and this one's, by the weight they share.
std::vector<Event> events_between(const std::map<int, double>& before,
                                  const std::vector<MacroSummary>& now,
                                  const std::vector<Flow>& flows) {
  // Ordered by (from, to), so parts are listed by number and the same input gives its events in
  // the same order.
  std::map<std::pair<int, int>, double> shared;
  std::map<int, double> leaving, coming;
  for (const Flow& f : flows) {
    // Weight that was in no macro-cluster at the last checkpoint is left out of `coming`, so a
    // cluster made mostly of such weight can count as an appearance.
    if (f.from == INT_MIN || before.count(f.from) == 0) continue;
    shared[{f.from, f.to}] += f.weight;
    leaving[f.from] += f.weight;
    coming[f.to] += f.weight;
  }
  // A number that persists is the same cluster: it neither appears nor
  // disappears.
  std::map<int, double> present;
  for (const MacroSummary& c : now) present[c.macro] = c.weight;
  std::vector<Event> events;
  for (const MacroSummary& c : now) {
    // A cluster that no flow reaches gets 0 from `coming[...]` and so appears, provided its weight
    // is above 0.
    if (before.count(c.macro) == 0 && coming[c.macro] < kCarriedShare * c.weight) {
      events.push_back({EventKind::appear, INT_MIN, c.macro, c.weight});
    }
  }
  for (const auto& p : before) {
    if (present.count(p.first) == 0 && leaving[p.first] < kCarriedShare * p.second) {
      events.push_back({EventKind::disappear, p.first, INT_MIN, p.second});
    }
  }
  // A part counts when it holds kPartShare of what leaves (or makes) the
  // cluster, and the cluster is no appearance or disappearance.
  std::map<int, std::vector<std::pair<int, double>>> parts_of_split, parts_of_merge;
  // A cluster can be a part of its own split: if 6 flows from 1 to 1 and 4 from 1 to 2,
  // `leaving[1]` is 10 and the shares are 0.6 and 0.4, each held against kPartShare. The same flow
  // is tested twice, against what leaves its source and against what reaches its target.
  for (const auto& s : shared) {
    const int from = s.first.first, to = s.first.second;
    if (s.second >= kPartShare * leaving[from]) {
      parts_of_split[from].push_back({to, s.second});
    }
    if (s.second >= kPartShare * coming[to]) {
      parts_of_merge[to].push_back({from, s.second});
    }
  }
  for (const auto& split : parts_of_split) {
    // One part is a mere move, so at least two are needed. `before.at()` finds its key because
    // flows from clusters outside `before` were skipped at the top.
    if (split.second.size() < 2 || leaving[split.first] < kCarriedShare * before.at(split.first)) {
      continue;
    }
    for (const auto& part : split.second) {
      events.push_back({EventKind::split, split.first, part.first, part.second});
    }
  }
  // Walks `now` rather than the map of parts because the cluster's present weight is needed. A
  // target that is not in `now` therefore gets no merge.
  for (const MacroSummary& c : now) {
    const auto merge = parts_of_merge.find(c.macro);
    if (merge == parts_of_merge.end() || merge->second.size() < 2 ||
        coming[c.macro] < kCarriedShare * c.weight) {
      continue;
    }
    for (const auto& part : merge->second) {
      events.push_back({EventKind::merge, part.first, c.macro, part.second});
    }
  }
  return events;
}

// The macro-cluster an event is about: the one that splits, the one merged
// into, the one that appears or disappears.
int subject(EventKind kind, int from, int to) {
  return kind == EventKind::merge || kind == EventKind::appear ? to : from;
}

// Whether `later` undoes the pending event (kind, its subject, its parts):
// a split whose parts merge again, a merge that splits again, an appearance
// that disappears.
bool undoes(EventKind kind, int who, const std::vector<int>& parts,
            const Event& later, const std::vector<Event>& all) {
  // Takes at least two of the split's parts going into one cluster. After a split of 1 into 1 and
  // 2, merge rows 1 to 1 and 2 to 1 give `back` 2; a single part merging with some other cluster
  // gives 1 and undoes nothing. `all` is needed because each row of a merge names one part only.
  if (kind == EventKind::split && later.kind == EventKind::merge) {
    int back = 0;
    for (const Event& e : all) {
      if (e.kind == EventKind::merge && e.to == later.to &&
          std::find(parts.begin(), parts.end(), e.from) != parts.end()) {
        ++back;
      }
    }
    return back >= 2;
  }
  // Any later split of the merged cluster counts, whatever its parts are. A pending disappearance
  // falls through to false, so it is confirmed in every case.
  if (kind == EventKind::merge) return later.kind == EventKind::split && later.from == who;
  if (kind == EventKind::appear) return later.kind == EventKind::disappear && later.from == who;
  return false;
}

}  // namespace

// Throws unless the history has the shape that next_history() relies on: rows in checkpoint order,
// pending events at the tail, columns of equal length. Most range tests are written as `!(in
// range)` so that a NaN, which fails each comparison, is refused too.
void check_history(const HistoryContents& h, std::size_t d, double clock, int next_label) {
  const std::size_t rows = h.ordinal.size();
  // Lengths come first because the loops below index every column with the same `i`. The centroids
  // are one flat column with `d` values to a row.
  if (h.time.size() != rows || h.macro.size() != rows || h.weight.size() != rows ||
      h.micro_clusters.size() != rows || h.spread.size() != rows ||
      h.centroid.size() != rows * d) {
    fault("the history columns differ in length");
  }
  // Below 2^53 a double still holds each whole number exactly, so adding 1 for the next checkpoint
  // gives a new ordinal.
  if (!(whole(h.checkpoints) && h.checkpoints >= 0 && h.checkpoints < 9007199254740992.0)) {
    fault("'history_checkpoints' is not a whole number from 0 to 2^53");
  }
  // Equal neighbours pass, for ordinals and times alike: a checkpoint has one row for each of its
  // macro-clusters.
  for (std::size_t i = 0; i < rows; ++i) {
    if (!(whole(h.ordinal[i]) && h.ordinal[i] >= 1 && h.ordinal[i] <= h.checkpoints) ||
        (i > 0 && h.ordinal[i] < h.ordinal[i - 1])) {
      fault("'history_ordinal' is not increasing whole numbers up to the checkpoints");
    }
    if (!(h.time[i] >= 0 && h.time[i] <= clock) || (i > 0 && h.time[i] < h.time[i - 1])) {
      fault("'history_time' is not increasing times up to the clock");
    }
    if (!(h.macro[i] >= 1 && h.macro[i] < next_label)) {
      fault("'history_macro' has a value that is not a number given");
    }
    if (!(h.weight[i] >= 0 && std::isfinite(h.weight[i])) ||
        !(whole(h.micro_clusters[i]) && h.micro_clusters[i] >= 1) ||
        !(h.spread[i] >= 0 && std::isfinite(h.spread[i]))) {
      fault("the history has a weight, count or spread out of range");
    }
  }
  for (double x : h.centroid) {
    if (!std::isfinite(x)) fault("'history_centroid' has a value that is not finite");
  }
  const std::size_t events = h.event_time.size();
  if (h.event_kind.size() != events || h.event_from.size() != events ||
      h.event_to.size() != events || h.event_weight.size() != events) {
    fault("the event columns differ in length");
  }
  // next_history() subtracts this from the number of events in unsigned arithmetic, so a larger
  // value would wrap round to a huge index.
  if (!(whole(h.events_pending) && h.events_pending >= 0 &&
        h.events_pending <= static_cast<double>(events))) {
    fault("'events_pending' is not a whole number up to the events");
  }
  if (!(whole(h.events_dropped) && h.events_dropped >= 0 && h.events_dropped < 9007199254740992.0)) {
    fault("'events_dropped' is not a whole number from 0 to 2^53");
  }
  const auto number = [&](int x) { return x == INT_MIN || (x >= 1 && x < next_label); };
  for (std::size_t i = 0; i < events; ++i) {
    const int kind = h.event_kind[i];
    if (!(h.event_time[i] >= 0 && h.event_time[i] <= clock) ||
        (i > 0 && h.event_time[i] < h.event_time[i - 1])) {
      fault("'event_time' is not increasing times up to the clock");
    }
    // The two comparisons work both ways: kind 1 must lack `from` and no other kind may, and
    // likewise kind 2 and `to`. Kinds 3 and 4 thus need both numbers.
    if (!(kind >= 1 && kind <= 4) || !number(h.event_from[i]) || !number(h.event_to[i]) ||
        (h.event_from[i] == INT_MIN) != (kind == 1) ||
        (h.event_to[i] == INT_MIN) != (kind == 2)) {
      fault("an event has a kind or numbers out of range");
    }
    if (!(h.event_weight[i] >= 0 && std::isfinite(h.event_weight[i]))) {
      fault("'event_weight' has a value that is not a finite number at least 0");
    }
  }
}

// Works on a copy and leaves `h` as it was. `fade` is the factor that brings the last checkpoint's
// weights to the present, so that they compare with those in `now`.
HistoryContents next_history(const HistoryContents& h, double time, double fade,
                             const std::vector<MacroSummary>& now,
                             const std::vector<Flow>& flows) {
  HistoryContents next = h;
  std::map<int, double> before;
  // The last checkpoint's rows are at the end, so the walk stops at the first older ordinal. If
  // that checkpoint had no macro-clusters, `before` stays empty.
  for (std::size_t i = h.ordinal.size(); i > 0 && h.ordinal[i - 1] == h.checkpoints; --i) {
    before[h.macro[i - 1]] = h.weight[i - 1] * fade;
  }
  // The first checkpoint has nothing to be compared with; without this test its clusters would all
  // be reported as appearing.
  const std::vector<Event> found = h.checkpoints > 0 ? events_between(before, now, flows)
                                                     : std::vector<Event>();

  // The pending events of the last checkpoint are confirmed unless one
  // found now undoes them; then neither is reported.
  const std::size_t events = h.event_time.size();
  // Events before this index were confirmed earlier and keep their 1 in `confirmed`; only the tail
  // can still be cancelled.
  const std::size_t first_pending = events - static_cast<std::size_t>(h.events_pending);
  std::vector<char> cancelled(found.size(), 0);
  std::vector<char> confirmed(events, 1);
  for (std::size_t i = first_pending; i < events; ++i) {
    const EventKind kind = static_cast<EventKind>(h.event_kind[i]);
    const int who = subject(kind, h.event_from[i], h.event_to[i]);
    std::vector<int> parts;
    // Gathers the parts of the whole event from its rows. Each row of a split or merge finds the
    // same subject and parts, so the rows are confirmed or cancelled together.
    for (std::size_t j = first_pending; j < events; ++j) {
      if (h.event_kind[j] == h.event_kind[i] &&
          subject(kind, h.event_from[j], h.event_to[j]) == who) {
        parts.push_back(kind == EventKind::split ? h.event_to[j] : h.event_from[j]);
      }
    }
    // Goes on after a match, since more than one event found now may undo the same pending one.
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (undoes(kind, who, parts, found[k], found)) {
        confirmed[i] = 0;
        // The whole of the later event goes with it.
        for (std::size_t l = 0; l < found.size(); ++l) {
          if (found[l].kind == found[k].kind &&
              subject(found[l].kind, found[l].from, found[l].to) ==
                  subject(found[k].kind, found[k].from, found[k].to)) {
            cancelled[l] = 1;
          }
        }
      }
    }
  }
  // Only the copy is emptied; the old events are read again from `h` below.
  next.event_time.clear();
  next.event_kind.clear();
  next.event_from.clear();
  next.event_to.clear();
  next.event_weight.clear();
  const auto add = [&](double t, int kind, int from, int to, double weight) {
    next.event_time.push_back(t);
    next.event_kind.push_back(kind);
    next.event_from.push_back(from);
    next.event_to.push_back(to);
    next.event_weight.push_back(weight);
  };
  std::size_t kept_confirmed = 0;
  for (std::size_t i = 0; i < events; ++i) {
    if (!confirmed[i]) continue;
    add(h.event_time[i], h.event_kind[i], h.event_from[i], h.event_to[i], h.event_weight[i]);
    ++kept_confirmed;
  }
  // Counts confirmed events only, before the new pending ones are added, so the columns may exceed
  // kEventCap by the number pending. With 3 confirmed events over the cap, the first 3 go, which
  // are the oldest as events are in time order.
  const std::size_t over =
      kept_confirmed > static_cast<std::size_t>(kEventCap)
          ? kept_confirmed - static_cast<std::size_t>(kEventCap)
          : 0;
  if (over > 0) {
    next.event_time.erase(next.event_time.begin(), next.event_time.begin() + over);
    next.event_kind.erase(next.event_kind.begin(), next.event_kind.begin() + over);
    next.event_from.erase(next.event_from.begin(), next.event_from.begin() + over);
    next.event_to.erase(next.event_to.begin(), next.event_to.begin() + over);
    next.event_weight.erase(next.event_weight.begin(), next.event_weight.begin() + over);
    next.events_dropped += static_cast<double>(over);
  }
  double pending = 0;
  // Added last, so that the pending events are again the tail that `events_pending` counts. A
  // cancelled one is not stored, and the next checkpoint will not see it.
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (cancelled[k]) continue;
    add(time, static_cast<int>(found[k].kind), found[k].from, found[k].to, found[k].weight);
    pending += 1;
  }
  next.events_pending = pending;

  // This checkpoint, then the older ones thinned.
  next.checkpoints = h.checkpoints + 1;
  for (const MacroSummary& c : now) {
    next.ordinal.push_back(next.checkpoints);
    next.time.push_back(time);
    next.macro.push_back(c.macro);
    next.weight.push_back(c.weight);
    next.micro_clusters.push_back(c.micro_clusters);
    next.centroid.insert(next.centroid.end(), c.centroid.begin(), c.centroid.end());
    next.spread.push_back(c.spread);
  }
  const std::size_t rows = next.ordinal.size();
  // The dimension is worked out from the flat column, which requires centroids of one length; the
  // test avoids dividing by 0 when there are no rows.
  const std::size_t d = rows == 0 ? 0 : next.centroid.size() / rows;
  std::size_t to = 0;
  // Closes the gaps in place: `to` is at most `from`, so no row is overwritten before it was read.
  // A new column of the history has to be moved here and cut below as well, or its rows would no
  // longer match the others.
  for (std::size_t from = 0; from < rows; ++from) {
    if (!kept(next.ordinal[from], next.checkpoints)) continue;
    next.ordinal[to] = next.ordinal[from];
    next.time[to] = next.time[from];
    next.macro[to] = next.macro[from];
    next.weight[to] = next.weight[from];
    next.micro_clusters[to] = next.micro_clusters[from];
    std::copy_n(next.centroid.begin() + from * d, d, next.centroid.begin() + to * d);
    next.spread[to] = next.spread[from];
    ++to;
  }
  next.ordinal.resize(to);
  next.time.resize(to);
  next.macro.resize(to);
  next.weight.resize(to);
  next.micro_clusters.resize(to);
  next.centroid.resize(to * d);
  next.spread.resize(to);
  // Kept as it is until the next checkpoint copies it: no room to grow.
  for (auto* v : {&next.ordinal, &next.time, &next.weight, &next.micro_clusters,
                  &next.centroid, &next.spread, &next.event_time, &next.event_weight}) {
    v->shrink_to_fit();
  }
  // A second loop because these columns hold integers, and one braced list can only hold pointers
  // of a single type.
  for (auto* v : {&next.macro, &next.event_kind, &next.event_from, &next.event_to}) {
    v->shrink_to_fit();
  }
  return next;
}

}  // namespace kelpvane
