// The history's events without R: hand-made checkpoints of macro-clusters
// and the weight flowing between them, checked against the events they
// must give. A split that merges back at the next checkpoint (a cluster
// wavering across a threshold once) must give no event at all; one that
// lasts, a row per part. Exits non-zero at the first difference.
// Usage: history-test   (built and run by tools/check-center-tree)
#include <climits>
#include <cstdio>
#include <vector>

#include "../src/core/history.h"

namespace {

using kelpvane::Flow;
using kelpvane::HistoryContents;
using kelpvane::MacroSummary;

MacroSummary cluster(int macro, double weight) {
  return MacroSummary{macro, weight, 1, 0, std::vector<double>{0, 0}};
}

// The history after checkpoints at times 1, 2, ... of `steps`, each its
// macro-clusters and flows, with no fading.
HistoryContents after(const std::vector<std::pair<std::vector<MacroSummary>, std::vector<Flow>>>& steps) {
  HistoryContents h;
  double time = 0;
  for (const auto& step : steps) h = kelpvane::next_history(h, ++time, 1, step.first, step.second);
  return h;
}

struct Row {
  int kind, from, to;
};

bool same(const HistoryContents& h, const std::vector<Row>& rows, const char* what) {
  const std::size_t confirmed = h.event_kind.size() - static_cast<std::size_t>(h.events_pending);
  bool ok = confirmed == rows.size();
  for (std::size_t i = 0; ok && i < rows.size(); ++i) {
    ok = h.event_kind[i] == rows[i].kind && h.event_from[i] == rows[i].from &&
         h.event_to[i] == rows[i].to;
  }
  if (!ok) std::fprintf(stderr, "%s: %zu confirmed events, not as expected\n", what, confirmed);
  return ok;
}

}  // namespace

int main() {
  const int none = INT_MIN;
  const std::vector<MacroSummary> one = {cluster(1, 10)};
  const std::vector<MacroSummary> two = {cluster(1, 5), cluster(2, 5)};
  const std::vector<Flow> stays = {{1, 1, 10}};
  const std::vector<Flow> splits = {{1, 1, 5}, {1, 2, 5}};
  const std::vector<Flow> merges_back = {{1, 1, 5}, {2, 1, 5}};
  const std::vector<Flow> parted = {{1, 1, 5}, {2, 2, 5}};
  bool ok = true;
  // Wavering once: split, then merged back. Neither is reported.
  ok &= same(after({{one, {}}, {two, splits}, {one, merges_back}, {one, stays}}), {},
             "a split undone at once");
  // A split that lasts: two rows from 1, confirmed one checkpoint later.
  ok &= same(after({{one, {}}, {two, splits}, {two, parted}}),
             {{3, 1, 1}, {3, 1, 2}}, "a lasting split");
  // An appearance undone at once is no event; one that lasts is.
  const std::vector<MacroSummary> with_new = {cluster(1, 10), cluster(2, 5)};
  ok &= same(after({{one, {}}, {with_new, stays}, {one, stays}, {one, stays}}), {},
             "an appearance undone at once");
  ok &= same(after({{one, {}}, {with_new, stays}, {with_new, {{1, 1, 10}, {2, 2, 5}}}}),
             {{1, none, 2}}, "a lasting appearance");
  // A disappearance: 2's weight goes nowhere.
  ok &= same(after({{with_new, {}}, {one, stays}, {one, stays}}), {{2, 2, none}},
             "a disappearance");
  std::printf("history events: %s\n", ok ? "as expected" : "FAILED");
  return ok ? 0 : 1;
}
