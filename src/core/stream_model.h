// The clustering model of one stream: its centers, their weights and the
// fading clock, the relations between centers, and the schedule of halvings,
// sweeps and reference moves. Plain C++: no R in here.
#ifndef KELPVANE_STREAM_MODEL_H
#define KELPVANE_STREAM_MODEL_H

#include "center_tree.h"
#include "history.h"
#include "macro_step.h"
#include "pair_weights.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelpvane {

using CenterId = std::uint64_t;

// Ids, times and counts are doubles below 2^53, so that they are exact both
// here and in R.
constexpr double kLargestCount = 9007199254740992.0;

struct ModelParameters {
  double radius;          // NaN while the warm-up buffer decides it
  double lambda;          // 0 to 64
  double gap;             // whole, at least 1
  double relation_floor;  // at least 0
  bool scaled = false;    // coordinates standardized by the warm-up's points
  // The radius is chosen again from recent points when they no longer fit it.
  bool adaptive = false;
  // The warm-up chooses the radius by local scale (choose_local_radius()),
  // not from the distances between all its points.
  bool local_radius = false;
};

// Farther from the origin than this in any coordinate, a point could make a
// squared distance overflow.
double far_limit(std::size_t dimension);

// The square of `radius`, or the smallest positive double when it underflows
// to 0: `d2 < radius2` then still holds for identical points (d2 = 0) and for
// no others, so a tiny radius joins only what it should.
double squared_radius(double radius);

// Besides its weight, each center keeps a recent weight: the same points,
// fading this many times as fast (a half-life of 1 / (4 * lambda) points),
// so that it tells which centers points still reach.
constexpr double kRecentFading = 4;

// A warm-up whose buffer holds no two distinct points doubles, up to this
// many points; then the radius is kFallbackRadius.
constexpr double kLargestWarmup = 8000;
constexpr double kFallbackRadius = 1;

// Coordinates whose spreads differ by more than this many times cluster on
// the widest alone, unless the model is scaled.
constexpr double kSpreadRatioLimit = 100;

// How well recent points fit the radius is judged over windows of the
// clock `gap` long, each of at least kFitLeastPoints points, from the second
// window the model absorbed points in (the first starts empty). A window
// misfits when more than a share kFitShare of its points find no center
// within the radius (the radius is too small for them), or lie within
// kFitCloseRadius radii of their nearest center (it is too large): with a
// radius that fits, most points find a center within the radius (the
// radius rule has half the points see several others within it), and few
// lie this close to one, in any dimension.
constexpr double kFitLeastPoints = 100;
constexpr double kFitShare = 0.5;
constexpr double kFitCloseRadius = 0.25;

// After a window that misfits, an adaptive model keeps its next
// kRecentPoints points (as many as a warm-up), chooses a radius from them
// by the warm-up's rule, and takes it when it differs from the radius by
// more than kRefitFactor times either way: points that fit the radius
// choose about the same one again.
constexpr double kRecentPoints = 1000;
constexpr double kRefitFactor = 2;

// Which way a window's points misfit the radius.
enum class Misfit { none, too_small, too_large };

// A window whose points misfit the radius of a model that does not adapt.
struct MisfitNews {
  Misfit kind = Misfit::none;
  double share = 0;  // of the window's points that misfit
  double points = 0;  // in the window
  double radius = 0;
  double clock = 0;   // where the window ends
};

// What an absorb() call has to tell the user about the warm-up, and about
// points that no longer fit the radius.
struct WarmupNews {
  bool ended = false;     // the warm-up ended in this call
  bool fallback = false;  // ... with no two distinct points: kFallbackRadius
  // The spreads of the buffered points (of the whole warm-up when it ended)
  // first differ by more than kSpreadRatioLimit times in this call, in a
  // model that is not scaled.
  bool spreads_differ = false;
  std::vector<double> spreads;  // standard deviations, in data units
  // The first window that misfits in a model that does not adapt: told
  // once in the model's life.
  MisfitNews misfit;
};

// How often the model groups its micro-clusters on its own clock (see
// StreamModel::checkpoint_due()): every this many time units by default.
constexpr double kDefaultCheckpoint = 1000;

// Grouping costs about as much per micro-cluster as absorbing a point, so a
// model of many spaces its checkpoints by one checkpoint interval per this
// many live micro-clusters at the last checkpoint: grouping then costs about
// one micro-cluster grouped per point absorbed, however large the model.
constexpr double kCentersPerInterval = 1000;

// Why a row cannot be absorbed.
enum class RowProblem { none, not_finite, too_far };

// The name R code knows a problem by.
inline const char* name_of(RowProblem problem) {
  switch (problem) {
    case RowProblem::not_finite: return "not_finite";
    case RowProblem::too_far: return "too_far";
    default: return "none";
  }
}

// Everything a model holds, in plain vectors: what a snapshot saves and a
// restore checks before it builds a model.
struct ModelContents {
  ModelParameters parameters;
  double warmup_capacity = 0;
  // Buffered rows, row after row: in data units, or in model units when
  // the scale was given to the model beforehand (centre is not empty).
  std::vector<double> buffer;
  // The stream times of the buffered rows, when the clock reads them (a
  // scaled model given its radius buffers to choose its scale); else empty.
  std::vector<double> buffer_times;
  // Of a scaled model once its warm-up ended, one value per coordinate;
  // empty otherwise.
  std::vector<double> centre, spread;
  std::vector<std::string> coordinates;
  double clock = 0, reference = 0, halvings = 0, skipped = 0;
  double next_id = 1;
  int next_label = 1;
  std::vector<double> origin;
  // 1 when the clock reads the stream times given with the points, 0 when it
  // counts them. Decided by the first point: a model with points keeps its
  // kind.
  int stream_times = 0;
  // Points absorbed (not buffered). On a model that counts its points this
  // is its clock, unless it was merged from others.
  double points = 0;
  // Live centers ascending by id; positions relative to the origin.
  std::vector<double> ids, positions, weights;
  // Stored like `weights`, fading kRecentFading times as fast. Empty in a
  // snapshot saved before they were kept: each then starts at its weight.
  std::vector<double> recent_weights;
  // The macro-cluster of each center as of the last checkpoint, INT_MIN for
  // none: the strong ones then are those with one.
  std::vector<int> labels;
  // How the model groups (its radius is the model's), as a code: 1 density,
  // 2 relations, 3 k-means, 4 joined, 5 hierarchy, 6 mixture, 7 reach; 0
  // for none yet, as in a snapshot saved by 0.2.0, whose settings were kept
  // beside it and are adopted once read.
  int macro_method = 0;
  int k = 0;
  double min_weight = 0.2, alpha = 0.1;
  bool absolute_strength = false;
  // Stream time between two checkpoints; the time of the last checkpoint
  // and the live centers then (0 and 0 before the first).
  double checkpoint = kDefaultCheckpoint;
  double checkpoint_time = 0, checkpoint_centers = 0;
  HistoryContents history;
  // Relations by index into ids, a < b.
  std::vector<double> relation_a, relation_b, relation_weight;
  // How recent points fit the radius: the window of the clock being counted
  // (floor(clock / gap); -1 before the first point absorbed), the first
  // one counted, and of the points in it, how many found no center within
  // the radius and how many lay within kFitCloseRadius radii of one.
  double fit_window = -1, fit_first = -1;
  double fit_points = 0, fit_far = 0, fit_close = 0;
  int misfit_told = 0;  // 1 once a misfit was told
  // 1 while an adaptive model keeps its points to choose its radius from;
  // those kept so far, in model units, row after row.
  int refitting = 0;
  std::vector<double> recent_points;
};

// A field of ModelContents that holds rows of the model's dimension, row
// after row: `Cells` is std::vector<double>, const or not.
template <typename Cells>
struct PointRows {
  Cells& cells;
};

// A field added after kelpvane 0.2.0, which snapshots saved by 0.2.0 lack:
// reading one of those leaves it for the reader to derive.
template <typename Value>
struct Added {
  Value& value;
};

// Every field of ModelContents under the name it is saved with, in the order
// it is saved: the one list that writing a snapshot, reading one and reading
// a field by name go through. `visit(name, field)` is given a double, an int,
// a std::vector of doubles, ints (INT_MIN for none) or strings, or the
// PointRows of a std::vector<double>, or the Added of a bool, a double, an
// int or a std::vector of doubles or ints; `Contents` is ModelContents,
// const or not.
template <typename Contents, typename Visit>
void for_each_field(Contents& c, Visit&& visit) {
  using Cells = std::remove_reference_t<decltype((c.buffer))>;
  using Number = std::remove_reference_t<decltype((c.clock))>;
  using Flag = std::remove_reference_t<decltype((c.stream_times))>;
  using Switch = std::remove_reference_t<decltype((c.parameters.scaled))>;
  using Values = std::remove_reference_t<decltype((c.centre))>;
  using Ints = std::remove_reference_t<decltype((c.labels))>;
  visit("radius", c.parameters.radius);
  visit("lambda", c.parameters.lambda);
  visit("gap", c.parameters.gap);
  visit("relation_floor", c.parameters.relation_floor);
  visit("warmup", c.warmup_capacity);
  visit("buffer", PointRows<Cells>{c.buffer});
  visit("coordinates", c.coordinates);
  visit("clock", c.clock);
  visit("reference", c.reference);
  visit("halvings", c.halvings);
  visit("skipped", c.skipped);
  visit("next_id", c.next_id);
  visit("next_label", c.next_label);
  visit("origin", c.origin);
  visit("ids", c.ids);
  visit("positions", PointRows<Cells>{c.positions});
  visit("weights", c.weights);
  visit("labels", c.labels);
  visit("relation_a", c.relation_a);
  visit("relation_b", c.relation_b);
  visit("relation_weight", c.relation_weight);
  visit("stream_times", Added<Flag>{c.stream_times});
  visit("points", Added<Number>{c.points});
  visit("scaled", Added<Switch>{c.parameters.scaled});
  visit("centre", Added<Values>{c.centre});
  visit("spread", Added<Values>{c.spread});
  visit("recent_weights", Added<Values>{c.recent_weights});
  visit("buffer_times", Added<Values>{c.buffer_times});
  visit("macro_method", Added<Flag>{c.macro_method});
  visit("k", Added<Flag>{c.k});
  visit("min_weight", Added<Number>{c.min_weight});
  visit("alpha", Added<Number>{c.alpha});
  visit("absolute_strength", Added<Switch>{c.absolute_strength});
  visit("checkpoint", Added<Number>{c.checkpoint});
  visit("checkpoint_time", Added<Number>{c.checkpoint_time});
  visit("checkpoint_centers", Added<Number>{c.checkpoint_centers});
  visit("history", Added<Switch>{c.history.on});
  visit("history_checkpoints", Added<Number>{c.history.checkpoints});
  visit("history_ordinal", Added<Values>{c.history.ordinal});
  visit("history_time", Added<Values>{c.history.time});
  visit("history_macro", Added<Ints>{c.history.macro});
  visit("history_weight", Added<Values>{c.history.weight});
  visit("history_micro_clusters", Added<Values>{c.history.micro_clusters});
  visit("history_centroid", Added<Values>{c.history.centroid});
  visit("history_spread", Added<Values>{c.history.spread});
  visit("event_time", Added<Values>{c.history.event_time});
  visit("event_kind", Added<Ints>{c.history.event_kind});
  visit("event_from", Added<Ints>{c.history.event_from});
  visit("event_to", Added<Ints>{c.history.event_to});
  visit("event_weight", Added<Values>{c.history.event_weight});
  visit("events_pending", Added<Number>{c.history.events_pending});
  visit("events_dropped", Added<Number>{c.history.events_dropped});
  visit("adaptive", Added<Switch>{c.parameters.adaptive});
  visit("local_radius", Added<Switch>{c.parameters.local_radius});
  visit("fit_window", Added<Number>{c.fit_window});
  visit("fit_first", Added<Number>{c.fit_first});
  visit("fit_points", Added<Number>{c.fit_points});
  visit("fit_far", Added<Number>{c.fit_far});
  visit("fit_close", Added<Number>{c.fit_close});
  visit("misfit_told", Added<Flag>{c.misfit_told});
  visit("refitting", Added<Flag>{c.refitting});
  visit("recent_points", Added<Values>{c.recent_points});
}

// The grouping settings of `c`, with no radius; throws
// std::invalid_argument naming a value out of range.
MacroSettings macro_settings_of(const ModelContents& c);
// The settings as `c` holds them.
void set_macro_settings(ModelContents& c, const MacroSettings& settings);

// A unique_ptr whose copy copies what it points to, so that a model copies
// whole.
template <typename T>
class Owned : public std::unique_ptr<T> {
 public:
  Owned() = default;
  Owned(const Owned& other)
      : std::unique_ptr<T>(other ? std::make_unique<T>(*other) : nullptr) {}
  Owned& operator=(std::unique_ptr<T> other) {
    std::unique_ptr<T>::operator=(std::move(other));
    return *this;
  }
};

class StreamModel {
 public:
  // The same state, tree and relations, slot for slot, so that the copy goes
  // on as the model does; nothing is checked or built anew.
  StreamModel(const StreamModel&) = default;
  StreamModel& operator=(const StreamModel&) = delete;
  // Checks everything; throws std::invalid_argument naming the fault.
  explicit StreamModel(const ModelContents& contents);

  ModelContents contents() const;
  // The parameters and counters of contents(), without its vectors.
  ModelContents counters() const;

  const ModelParameters& parameters() const { return parameters_; }
  std::size_t dimension() const { return coordinates_.size(); }
  const std::vector<std::string>& coordinates() const { return coordinates_; }

  // While warming up, the model buffers its points until it has enough to
  // choose its radius (and, when scaled without a scale given, its centre
  // and spread) from them.
  bool warming_up() const {
    return radius_unknown() || (parameters_.scaled && centre_.empty());
  }
  std::size_t buffered() const;
  // What readers see: the model itself, or while it warms up a provisional
  // model of the buffered points as if the warm-up ended now, made at the
  // first reading after the buffer changed and kept until it changes again.
  const StreamModel& readable() const;
  // The same, for readers that keep what they derive in it (the grouping).
  StreamModel& readable() {
    return const_cast<StreamModel&>(std::as_const(*this).readable());
  }
  const std::vector<double>& centre() const { return centre_; }
  const std::vector<double>& spread() const { return spread_; }

  double seen() const { return points_ + static_cast<double>(buffered()); }
  double skipped() const { return skipped_; }
  double clock() const { return clock_; }
  // The latest stream time given: that of the last buffered row while the
  // model buffers, else the clock.
  double latest_time() const {
    return buffer_times_.empty() ? clock_ : buffer_times_.back();
  }
  // Choosing its radius; a model that only chooses its scale takes stream
  // times while it buffers.
  bool radius_unknown() const { return !(parameters_.radius > 0); }
  bool on_stream_times() const { return stream_times_; }

  // What is wrong with row `row` of the column-major `x` of `rows` rows and
  // `columns` columns, which must be the model's dimension once it is fixed.
  RowProblem row_problem(const double* x, std::size_t rows,
                         std::size_t columns, std::size_t row) const {
    return row_problem(x, rows, columns, row, origin_);
  }

  // The first row of `x` that absorb() without skipping would stop at, and
  // why; `rows` and RowProblem::none when there is none. Before the first
  // point, the first row stands for the origin.
  std::pair<std::size_t, RowProblem> first_problem(const double* x,
                                                   std::size_t rows,
                                                   std::size_t columns) const;

  // Takes rows first, ..., last - 1 of `x` in order, absorbing (or, while
  // warming up, buffering) the usable ones and, when `skip_invalid`,
  // counting the others as skipped. The first usable row fixes the model's
  // coordinates to `names`. Stops early at an unusable row when not
  // skipping. When the warm-up buffer fills, the warm-up ends (or the
  // buffer doubles); `news` says what the user should hear of it. Returns
  // the rows taken. `times`, one per row of `x` or null, are the rows'
  // stream times: given, the clock moves to each point's time instead of by
  // one. They must be finite, below 2^53, not before the clock nor each
  // other, and given to a model from its first point on or never; a model
  // choosing its radius takes none. Throws std::invalid_argument otherwise,
  // absorbing nothing.
  std::size_t absorb(const double* x, std::size_t rows, std::size_t first,
                     std::size_t last, bool skip_invalid,
                     const std::vector<std::string>& names, WarmupNews& news,
                     const double* times = nullptr);

  // Live slots ascending by id.
  std::vector<std::size_t> slots_by_id() const;
  // Every relation between rows a < b, in (a, b) order, with its stored
  // weight; `row_of` gives each live slot's row (as slots_by_id() ranks
  // them, say), `rows` their number.
  struct RowRelation {
    std::size_t a, b;
    double weight;
  };
  std::vector<RowRelation> relations_by_row(const std::vector<std::size_t>& row_of,
                                            std::size_t rows) const;
  CenterId id(std::size_t slot) const { return ids_[slot]; }
  // Copies a live slot's position into `point`: the center tree holds the
  // only copy.
  void position(std::size_t slot, double* point) const {
    tree_->position(slot, point);
  }
  const std::vector<double>& origin() const { return origin_; }
  // A stored weight times weight_fade() is the current weight, as of the
  // clock; likewise the recent ones. Readers of many slots take the
  // factors once.
  double weight_fade() const;
  double recent_weight_fade() const;
  double stored_weight(std::size_t slot) const { return weights_[slot]; }
  double stored_recent_weight(std::size_t slot) const {
    return recent_weights_[slot];
  }
  double current_weight(std::size_t slot) const {
    return weights_[slot] * weight_fade();
  }
  double current_recent_weight(std::size_t slot) const {
    return recent_weights_[slot] * recent_weight_fade();
  }
  double relation_scale() const;
  const PairWeights& relations() const { return relations_; }
  int label(std::size_t slot) const { return labels_[slot]; }
  int next_label() const { return next_label_; }
  std::size_t center_count() const { return live_; }

  // Coordinate j of data units in the model's units, and back.
  double to_model_units(double x, std::size_t j) const {
    return centre_.empty() ? x : (x - centre_[j]) / spread_[j];
  }
  double to_data_units(double x, std::size_t j) const {
    return centre_.empty() ? x : x * spread_[j] + centre_[j];
  }

  // How the model groups, and whether it knows: a model read from a 0.2.0
  // snapshot does not until it adopts the settings kept beside it.
  const MacroSettings& macro_settings() const { return macro_; }
  bool knows_macro_settings() const { return macro_known_; }
  // Sets how a model groups: one with no points yet, or one that does not
  // know, which then takes a checkpoint. Throws std::invalid_argument
  // otherwise.
  void adopt_macro_settings(const MacroSettings& settings);
  double checkpoint() const { return checkpoint_; }
  double checkpoint_time() const { return checkpoint_time_; }
  // What the model recorded at its checkpoints (see history.h).
  const HistoryContents& history() const { return history_; }

  // The model groups its strong micro-clusters into numbered macro-clusters
  // at checkpoints of its own clock, inside absorb() and never when it is
  // read: right after a point whose time is a multiple of checkpoint()
  // (every ceil(live / kCentersPerInterval)-th multiple, live counted at the
  // last checkpoint), before the first point past such a time that no point
  // reached, and
  // after a point that finds the clock more than doubled or the live
  // micro-clusters doubled since the last checkpoint.
  // Readers see the grouping of the last checkpoint: label(slot), strong().
  bool strong(std::size_t slot) const { return labels_[slot] != kNoLabel; }
  // A checkpoint at the clock's time, out of schedule: a merged model's
  // grouping starts at the merge.
  void checkpoint_now();
  std::vector<std::size_t> strong_slots() const;
  // The grouping of this moment, numbered after the last checkpoint's,
  // without keeping it: the live slots ascending by id and their labels.
  void grouping_now(std::vector<std::size_t>& slots,
                    std::vector<int>& labels) const;
  // The macro-cluster `rule` labels `query` (data units) with, kNoLabel for
  // none, by the grouping of the last checkpoint. The nearest strong
  // micro-cluster is the one of the lowest id among the nearest. Measures
  // the reach of the micro-clusters it needs and keeps it until the model
  // changes; `scratch` and `found` are the caller's, kept from call to call.
  int predicted_label(const double* query, AssignRule rule,
                      std::vector<double>& scratch,
                      std::vector<CenterTree::Near>& found);

 private:
  RowProblem row_problem(const double* x, std::size_t rows,
                         std::size_t columns, std::size_t row,
                         const std::vector<double>& origin) const;
  // Row `row` of `x` in the model's units in row_, and what row_problem()
  // would say of it, in one pass over its cells; `limit` is far_limit() of
  // the model's dimension.
  RowProblem read_row(const double* x, std::size_t rows, std::size_t row,
                      double limit);
  void set_radius(double radius);
  bool buffer_full() const;
  // Ends the warm-up with the buffered points; returns false, doubling the
  // buffer instead, when they hold no two distinct points and `may_double`.
  bool end_warmup(bool may_double, WarmupNews& news);
  std::size_t absorb_rows(const double* x, std::size_t rows, std::size_t first,
                          std::size_t last, bool skip_invalid,
                          const std::vector<std::string>& names,
                          std::size_t columns, WarmupNews& news,
                          const double* times);
  // spread_ratio() of the buffered points' standard deviations.
  double buffer_spread_ratio() const;
  void start(std::vector<std::string> names);
  void check_times(const double* times, std::size_t first,
                   std::size_t last) const;
  void step(const double* point, double time);
  // Finds the centers within the radius of query_ (relative to the origin)
  // and makes room for what placing a point there allocates; returns the
  // squared distance to the nearest found, infinite for none.
  double prepare_place();
  // Places the point at query_ on the centers prepare_place() found, or
  // opens a center there when it found none. `grow` and `grow_recent` are a
  // new point's stored weight and recent weight, of which the point weighs
  // `weight` and `recent` times; it relates the centers by `weight`.
  // Allocates nothing.
  void place(double grow, double grow_recent, double weight, double recent);
  // Ends the warm-up with its `points` in model units (row after row), each
  // of `weights` and `recent` times a new point's weight and recent weight,
  // at time `end`.
  void place_warmup(const std::vector<double>& points,
                    const std::vector<double>& weights,
                    const std::vector<double>& recent, double end);
  // Before a point, apart from its step: chooses the radius again once a
  // refitting model holds all the recent points it keeps. Changes nothing
  // when it throws.
  void refit_when_due();
  // At the end of a point's step: judges the window the point closes, if
  // any, and counts the point in its own (`nearest2`, its squared distance
  // to the nearest center found; infinite for none), keeping it while the
  // model is refitting. Allocates nothing.
  void count_fit(const double* point, double nearest2);
  // Judges the window being counted and starts counting `window`; a misfit
  // to tell waits in misfit_news_ for absorb().
  void judge_window(double window);
  // Chooses the radius from the recent points; when it takes a larger one,
  // merges the centers within it of a heavier one. Changes nothing when it
  // throws.
  void rechoose_radius();
  void catch_up(double time);
  bool checkpoint_due() const;
  double next_checkpoint() const;
  // A checkpoint is prepared (which may run out of memory) and then
  // committed (which cannot fail), so that it is kept whole or not at all.
  struct Checkpoint {
    bool taken = false;
    std::vector<std::size_t> slots;  // live ones ascending by id
    MacroGrouping grouping;
    double time = 0, centers = 0;
    HistoryContents history;  // the history with this checkpoint
  };
  Checkpoint prepare_checkpoint(double time) const;
  void commit(Checkpoint& checkpoint);
  // The history after the checkpoint at `time` that groups as `checkpoint`.
  HistoryContents recorded(const Checkpoint& checkpoint, double time) const;
  // Groups and numbers the live micro-clusters as of time `time`.
  void take_checkpoint(double time);
  MacroGrouping grouping(const std::vector<std::size_t>& slots) const;
  void events(double previous);
  // Halves the relations until `halvings` are done; with `remove_dropped`,
  // also removes those of the slots no longer live.
  void halve_until(double halvings, bool remove_dropped);
  void move_reference();
  bool sweep();
  std::size_t next_slot() const;
  void reserve_slot();
  std::size_t new_slot();
  // Frees the slot; removing its relations is left to the caller, which
  // drops many at a time.
  void drop(std::size_t slot);

  ModelParameters parameters_;
  double radius2_ = 0;
  double warmup_capacity_;
  std::vector<double> buffer_;
  std::vector<double> buffer_times_;
  mutable Owned<StreamModel> provisional_;
  std::vector<double> centre_, spread_;
  std::vector<std::string> coordinates_;
  double clock_ = 0, reference_ = 0, halvings_ = 0, skipped_ = 0;
  double next_id_ = 1;
  int next_label_ = 1;
  std::vector<double> origin_;  // empty before the first point
  bool stream_times_ = false;
  double points_ = 0;
  double fit_window_ = -1, fit_first_ = -1;
  double fit_points_ = 0, fit_far_ = 0, fit_close_ = 0;
  bool misfit_told_ = false;
  bool refitting_ = false;
  std::vector<double> recent_points_;
  MisfitNews misfit_news_;

  std::vector<CenterId> ids_;
  std::vector<double> weights_;
  std::vector<double> recent_weights_;
  std::vector<int> labels_;
  std::vector<char> live_slot_;
  // The slots dropped, last first, as a stack threaded through their ids
  // (a dead slot has none): each holds the next, the last kNoSlot.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t free_slot_ = kNoSlot;
  std::size_t live_ = 0;
  Owned<CenterTree> tree_;
  PairWeights relations_;

  MacroSettings macro_;
  bool macro_known_ = true;
  double checkpoint_ = kDefaultCheckpoint;
  double checkpoint_time_ = 0, checkpoint_centers_ = 0;
  HistoryContents history_;
  // By slot: whether it is strong, for the tree's searches, and the reach
  // measured (valid while its stamp is `changes_`), kept only once a
  // prediction needs one.
  std::vector<char> strong_slot_;
  std::vector<double> reach_;
  std::vector<std::uint64_t> reach_stamp_;
  // Bumped by every absorb(): a measured reach is kept until then.
  std::uint64_t changes_ = 1;
  double reach_of(std::size_t slot);

  // Scratch for the per-point step, kept to avoid an allocation per point.
  std::vector<double> row_, query_, pulled_;
  std::vector<std::size_t> found_;
  std::vector<char> blocked_;
};

}  // namespace kelpvane

#endif
