// The per-point step, the events it schedules, and checking and building a
// model from its contents.
#include "stream_model.h"

#include "radius_rule.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace kelpvane {

// ---- The model -------------------------------------------------------------

double far_limit(std::size_t dimension) {
  // Two points within this limit of the origin differ by less than sqrt(DBL_MAX / dimension) in a
  // coordinate, so the sum of `dimension` squares stays below DBL_MAX. The halving is there
  // because the two may lie on opposite sides of the origin.
  return std::sqrt(DBL_MAX / static_cast<double>(dimension)) / 2;
}

// The square of `radius`, or the smallest positive double when it underflows
// to 0: `d2 < radius2` then still holds for identical points (d2 = 0) and for
// no others, so a tiny radius joins only what it should.
double squared_radius(double radius) {
  return std::max(radius * radius, std::numeric_limits<double>::denorm_min());
}

namespace {

// The finiteness test is needed because an infinity equals its own floor.
bool whole(double x) { return std::isfinite(x) && x == std::floor(x); }

[[noreturn]] void fault(const std::string& text) {
  throw std::invalid_argument(text);
}

// The mean and the standard deviation of each column of `rows`.
void column_spreads(const std::vector<double>& rows, std::size_t d,
                    std::vector<double>& mean, std::vector<double>& sd) {
  const std::size_t n = rows.size() / d;
  mean.assign(d, 0);
  sd.assign(d, 0);
  for (std::size_t at = 0; at < rows.size(); ++at) mean[at % d] += rows[at];
  for (double& m : mean) m /= static_cast<double>(n);
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const double dev = rows[at] - mean[at % d];
    sd[at % d] += dev * dev;
  }
  for (double& s : sd) s = n > 1 ? std::sqrt(s / static_cast<double>(n - 1)) : 0;
  for (std::size_t j = 0; j < d; ++j) {
    if (std::isfinite(mean[j]) && std::isfinite(sd[j])) continue;
    // Sums of huge values overflow: the column again, scaled down by its
    // largest value.
    double scale = 0;
    for (std::size_t at = j; at < rows.size(); at += d) {
      scale = std::max(scale, std::fabs(rows[at]));
    }
    double sum = 0, squares = 0;
    for (std::size_t at = j; at < rows.size(); at += d) sum += rows[at] / scale;
    const double scaled_mean = sum / static_cast<double>(n);
    for (std::size_t at = j; at < rows.size(); at += d) {
      const double dev = rows[at] / scale - scaled_mean;
      squares += dev * dev;
    }
    mean[j] = scaled_mean * scale;
    sd[j] = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) * scale : 0;
  }
}

// The largest of the positive `spreads` over the smallest; 0 with fewer
// than two.
double spread_ratio(const std::vector<double>& spreads) {
  double low = 0, high = 0;
  for (double s : spreads) {
    if (!(s > 0)) continue;
    low = low > 0 ? std::min(low, s) : s;
    high = std::max(high, s);
  }
  // Spreads 0, 2 and 10 give 5, the constant column being left out. Equal positive spreads give 0
  // rather than 1.
  return low > 0 && high > low ? high / low : 0;
}

// -1, 0 or 1 as row `a` comes before, with or after row `b` by their
// coordinates, the first coordinate first.
int compare_rows(const double* a, const double* b, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    if (a[j] != b[j]) return a[j] < b[j] ? -1 : 1;
  }
  return 0;
}

// The order the warm-up's rows (`d` values a row, sorted by their
// coordinates) are placed in. A row's density is how many rows lie within
// the radius (squared, `radius2`) of it. Densest first (ties in the rows'
// own order), each row that no earlier leader lies within the radius of is
// a leader; the leaders come first, then the other rows, both densest
// first. The leaders open the micro-clusters at the set's modes, so every
// other row finds all the micro-clusters near it open, and relates them,
// as the points of a stream do once its micro-clusters have formed. One
// pass over all pairs: at most kLargestWarmup rows.
std::vector<std::size_t> warmup_order(const std::vector<double>& rows,
                                      std::size_t d, double radius2) {
  const std::size_t n = rows.size() / d;
  std::vector<double> near(n, 0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      if (closer_than(&rows[a * d], &rows[b * d], d, radius2)) {
        near[a] += 1;
        near[b] += 1;
      }
    }
  }
  std::vector<std::size_t> densest(n);
  std::iota(densest.begin(), densest.end(), 0);
  std::stable_sort(densest.begin(), densest.end(),
                   [&](std::size_t a, std::size_t b) { return near[a] > near[b]; });
  std::vector<std::size_t> order, others;
  order.reserve(n);
  for (const std::size_t row : densest) {
    const bool covered = std::any_of(order.begin(), order.end(), [&](std::size_t leader) {
      return closer_than(&rows[leader * d], &rows[row * d], d, radius2);
    });
    (covered ? others : order).push_back(row);
  }
  order.insert(order.end(), others.begin(), others.end());
  return order;
}

}  // namespace

double StreamModel::buffer_spread_ratio() const {
  // This also covers a model without coordinates, for which buffered() is 0, so column_spreads()
  // never divides by a dimension of 0.
  if (buffered() < 2) return 0;
  std::vector<double> mean, sd;
  column_spreads(buffer_, dimension(), mean, sd);
  return spread_ratio(sd);
}

void StreamModel::start(std::vector<std::string> names) {
  auto tree = std::make_unique<CenterTree>(names.size());
  row_.resize(names.size());
  query_.resize(names.size());
  tree_ = std::move(tree);
  coordinates_ = std::move(names);
}

bool StreamModel::buffer_full() const {
  return static_cast<double>(buffered()) >= warmup_capacity_;
}

std::size_t StreamModel::buffered() const {
  return dimension() == 0 ? 0 : buffer_.size() / dimension();
}

// Keeps radius2_ in step with the radius, as searches read only the square. The change count makes
// group() drop a result made with the old radius.
void StreamModel::set_radius(double radius) {
  ++changes_;
  parameters_.radius = radius;
  radius2_ = squared_radius(radius);
}

bool StreamModel::end_warmup(bool may_double, WarmupNews& news) {
  const std::size_t d = dimension();
  const std::size_t n = buffered();
  const double lambda = parameters_.lambda;
  // The buffered points arrive together at the time of the last. On stream
  // times each weighs what its age then gives it (the recent weight too),
  // as if it had been absorbed at its own time. Counting its points, the
  // clock gives them no times of their own (their order is no one's): each
  // weighs the mean of what their ages would give them, so that the
  // warm-up holds the weight it would have held had they come one by one.
  const double end = buffer_times_.empty() ? clock_ + static_cast<double>(n)
                                           : buffer_times_.back();
  std::vector<double> weights(n), recent(n);
  if (buffer_times_.empty()) {
    double sum = 0, recent_sum = 0;
    for (std::size_t age = 0; age < n; ++age) {
      sum += std::exp2(-lambda * static_cast<double>(age));
      recent_sum += std::exp2(-kRecentFading * lambda * static_cast<double>(age));
    }
    std::fill(weights.begin(), weights.end(), sum / static_cast<double>(n));
    std::fill(recent.begin(), recent.end(), recent_sum / static_cast<double>(n));
  } else {
    for (std::size_t row = 0; row < n; ++row) {
      weights[row] = std::exp2(-lambda * (end - buffer_times_[row]));
      recent[row] = std::exp2(-kRecentFading * lambda * (end - buffer_times_[row]));
    }
  }
  // The buffered points are a set, whatever order they came in: everything
  // below is made of them sorted by their coordinates (the older first
  // among equal ones), so that no sum depends on the arrival order.
  std::vector<std::size_t> arrival(n);
  for (std::size_t row = 0; row < n; ++row) arrival[row] = row;
  std::sort(arrival.begin(), arrival.end(), [&](std::size_t a, std::size_t b) {
    const int order = compare_rows(&buffer_[a * d], &buffer_[b * d], d);
    return order != 0 ? order < 0 : weights[a] < weights[b];
  });
  std::vector<double> points(n * d), point_weights(n), point_recent(n);
  for (std::size_t row = 0; row < n; ++row) {
    std::copy_n(&buffer_[arrival[row] * d], d, &points[row * d]);
    point_weights[row] = weights[arrival[row]];
    point_recent[row] = recent[arrival[row]];
  }
  std::vector<double> mean, sd;
  column_spreads(points, d, mean, sd);
  // A scale given beforehand has standardized the buffered points already.
  const bool choose_scale = parameters_.scaled && centre_.empty();
  if (choose_scale) {
    // A column constant through the warm-up keeps its units.
    for (double& s : sd) s = s > 0 ? s : 1;
    for (std::size_t at = 0; at < points.size(); ++at) {
      points[at] = (points[at] - mean[at % d]) / sd[at % d];
    }
  }
  double radius = parameters_.radius;
  bool fallback = false;
  if (radius_unknown()) {
    radius = parameters_.local_radius ? choose_local_radius(points, d)
                                      : choose_radius(points, d);
    if (std::isnan(radius)) {
      if (may_double && 2 * warmup_capacity_ <= kLargestWarmup) {
        warmup_capacity_ *= 2;
        return false;
      }
      radius = kFallbackRadius;
      fallback = true;
    }
  }
  news.ended = true;
  news.fallback = fallback;
  news.spreads = sd;
  set_radius(radius);
  if (choose_scale) {
    centre_ = mean;
    spread_ = sd;
  }
  if (parameters_.adaptive) recent_points_.reserve(static_cast<std::size_t>(kRecentPoints) * d);
  buffer_times_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  place_warmup(points, point_weights, point_recent, end);
  return true;
}

// The warm-up's points arrive together at time `end`, after the halvings
// and the sweep due by then, which find the model empty, in warmup_order();
// those of no weight left add nothing. One checkpoint follows.
void StreamModel::place_warmup(const std::vector<double>& points,
                               const std::vector<double>& weights,
                               const std::vector<double>& recent, double end) {
  const std::size_t d = dimension();
  const std::vector<std::size_t> order = warmup_order(points, d, radius2_);
  const double lambda = parameters_.lambda;
  origin_.assign(&points[order[0] * d], &points[order[0] * d] + d);
  const double previous = clock_;
  catch_up(end);
  clock_ = end;
  events(previous);
  const double grow = std::pow(2.0, lambda * (end - reference_));
  const double grow_squared = grow * grow;
  const double grow_recent = grow_squared * grow_squared;
  for (const std::size_t row : order) {
    points_ += 1;
    // A point faded to nothing (on stream times) would open a center of no
    // weight, whose position the next such point would make 0 / 0.
    if (!(weights[row] > 0)) continue;
    const double* point = &points[row * d];
    for (std::size_t j = 0; j < d; ++j) query_[j] = point[j] - origin_[j];
    const double nearest2 = prepare_place();
    place(grow, grow_recent, weights[row], recent[row]);
    count_fit(point, nearest2);
  }
  take_checkpoint(clock_);
}

// Lets a model be read in mid warm-up without ending it: a copy built from contents() ends its own
// warm-up on the rows buffered so far. The copy is kept for later readings until absorb_rows()
// buffers another point and discards it.
const StreamModel& StreamModel::readable() const {
  if (!warming_up() || buffer_.empty()) return *this;
  if (!provisional_) {
    auto provisional = std::make_unique<StreamModel>(contents());
    WarmupNews news;
    provisional->end_warmup(false, news);
    provisional_ = std::move(provisional);
  }
  return *provisional_;
}

// `x` is laid out column after column, so coordinate j of a row is at row + j * rows. Finiteness
// is tested for the whole row first, which makes not_finite win over too_far.
RowProblem StreamModel::row_problem(const double* x, std::size_t rows,
                                    std::size_t columns, std::size_t row,
                                    const std::vector<double>& origin) const {
  for (std::size_t j = 0; j < columns; ++j) {
    if (!std::isfinite(x[row + j * rows])) return RowProblem::not_finite;
  }
  // Without an origin the row would become the origin itself, at distance 0, so no limit applies.
  if (origin.empty()) return RowProblem::none;
  const double limit = far_limit(columns);
  for (std::size_t j = 0; j < columns; ++j) {
    // Written as a negated `<` so that a NaN arising from the conversion or the subtraction counts
    // as too far.
    if (!(std::fabs(to_model_units(x[row + j * rows], j) - origin[j]) < limit)) {
      return RowProblem::too_far;
    }
  }
  return RowProblem::none;
}

// Column by column, so that the cells are read in memory order: a row has a
// problem exactly when one of its cells is not below the far limit from the
// origin in the model's units (a cell that is not finite is not), and the
// first such row is the one row_problem() names.
std::pair<std::size_t, RowProblem> StreamModel::first_problem(
    const double* x, std::size_t rows, std::size_t columns) const {
  if (rows == 0) return {rows, RowProblem::none};
  std::vector<double> origin = origin_;
  std::size_t from = 0;
  if (origin.empty()) {
    const RowProblem problem = row_problem(x, rows, columns, 0, origin);
    if (problem != RowProblem::none) return {0, problem};
    for (std::size_t j = 0; j < columns; ++j) origin.push_back(x[j * rows]);
    from = 1;
  }
  const double limit = far_limit(columns);
  std::size_t first = rows;
  for (std::size_t j = 0; j < columns; ++j) {
    const double* column = x + j * rows;
    for (std::size_t i = from; i < first; ++i) {
      if (!(std::fabs(to_model_units(column[i], j) - origin[j]) < limit)) {
        first = i;
        break;
      }
    }
  }
  if (first == rows) return {rows, RowProblem::none};
  return {first, row_problem(x, rows, columns, first, origin)};
}

RowProblem StreamModel::read_row(const double* x, std::size_t rows,
                                 std::size_t row, double limit) {
  const std::size_t d = dimension();
  const bool from_origin = !origin_.empty();
  bool finite = true, near = true;
  for (std::size_t j = 0; j < d; ++j) {
    const double cell = x[row + j * rows];
    finite = finite && std::isfinite(cell);
    row_[j] = to_model_units(cell, j);
    near = near && (!from_origin || std::fabs(row_[j] - origin_[j]) < limit);
  }
  return !finite ? RowProblem::not_finite
         : !near ? RowProblem::too_far
                 : RowProblem::none;
}

void StreamModel::check_times(const double* times, std::size_t first,
                              std::size_t last) const {
  if (times == nullptr) {
    if (stream_times_) {
      fault("the model's clock reads stream times, and none are given");
    }
    return;
  }
  if (!stream_times_ && (points_ > 0 || buffered() > 0)) {
    fault("the model's clock counts its points, and stream times are given");
  }
  if (radius_unknown()) {
    fault("a model choosing its radius takes no stream times");
  }
  double before = latest_time();
  for (std::size_t i = first; i < last; ++i) {
    if (!(times[i] >= before && times[i] < kLargestCount)) {
      fault("the stream times are not finite numbers from the model's clock "
            "on, in order, below 2^53");
    }
    before = times[i];
  }
}

std::size_t StreamModel::absorb(const double* x, std::size_t rows,
                                std::size_t first, std::size_t last,
                                bool skip_invalid,
                                const std::vector<std::string>& names,
                                WarmupNews& news, const double* times) {
  check_times(times, first, last);
  const std::size_t columns = dimension() > 0 ? dimension() : names.size();
  if (dimension() == 0 && !centre_.empty() && columns != centre_.size()) {
    fault("the points have " + std::to_string(columns) +
          " coordinates, the model's scale " + std::to_string(centre_.size()));
  }
  if (times != nullptr) stream_times_ = true;
  const bool was_warming_up = warming_up();
  const double ratio_before = was_warming_up ? buffer_spread_ratio() : 0;
  const std::size_t taken = absorb_rows(x, rows, first, last, skip_invalid,
                                        names, columns, news, times);
  news.misfit = misfit_news_;
  misfit_news_ = MisfitNews{};
  if (was_warming_up && !parameters_.scaled) {
    const double ratio_after =
        news.ended ? spread_ratio(news.spreads) : buffer_spread_ratio();
    news.spreads_differ = !(ratio_before > kSpreadRatioLimit) &&
                          ratio_after > kSpreadRatioLimit;
    if (news.spreads_differ && !news.ended) {
      std::vector<double> mean;
      column_spreads(buffer_, dimension(), mean, news.spreads);
    }
  }
  return taken;
}

std::size_t StreamModel::absorb_rows(const double* x, std::size_t rows,
                                     std::size_t first, std::size_t last,
                                     bool skip_invalid,
                                     const std::vector<std::string>& names,
                                     std::size_t columns, WarmupNews& news,
                                     const double* times) {
  ++changes_;
  const double limit = far_limit(columns);
  for (std::size_t i = first; i < last; ++i) {
    // The first row fixes the coordinates, and has no origin to be far from.
    const bool starting = dimension() == 0;
    const RowProblem problem = starting ? row_problem(x, rows, columns, i)
                                        : read_row(x, rows, i, limit);
    if (problem != RowProblem::none) {
      if (!skip_invalid) return i - first;
      skipped_ += 1;
      continue;
    }
    // Running out of memory on the first row also undoes the start.
    if (starting) {
      start(names);
      read_row(x, rows, i, limit);
    }
    try {
      if (warming_up()) {
        grow_capacity(buffer_, columns);
        if (times != nullptr) grow_capacity(buffer_times_, 1);
        if (origin_.empty()) origin_ = row_;
        buffer_.insert(buffer_.end(), row_.begin(), row_.end());
        if (times != nullptr) buffer_times_.push_back(times[i]);
        provisional_.reset();
        if (buffer_full()) end_warmup(true, news);
      } else {
        refit_when_due();
        step(row_.data(), times != nullptr ? times[i] : clock_ + 1);
      }
    } catch (const std::bad_alloc&) {
      if (starting) {
        tree_.reset();
        coordinates_.clear();
      }
      throw;
    }
  }
  return last - first;
}

// Events due before the point come first; they allocate nothing. Then
// everything that may allocate comes before the point's first change, so
// that running out of memory leaves the model as it was before the point
// (counting points, no event falls before one).
void StreamModel::step(const double* point, double time) {
  const std::size_t d = dimension();
  // A checkpoint the point passes holds the model before it; one left
  // behind by running out of memory is taken now, on the model it was due
  // on. Either is kept only once the point cannot fail.
  Checkpoint passed;
  if (checkpoint_due()) {
    passed = prepare_checkpoint(clock_);
  } else if (next_checkpoint() < time) {
    passed = prepare_checkpoint((std::ceil(time / checkpoint_) - 1) * checkpoint_);
  }
  const double previous = clock_;
  catch_up(time);
  if (origin_.empty()) origin_.reserve(d);
  const double* origin = origin_.empty() ? point : origin_.data();
  for (std::size_t j = 0; j < d; ++j) query_[j] = point[j] - origin[j];
  const double grow = std::pow(2.0, parameters_.lambda * (time - reference_));
  // grow^kRecentFading by two squarings: no second power per point.
  const double grow_squared = grow * grow;
  const double grow_recent = grow_squared * grow_squared;
  const double nearest2 = prepare_place();

  // Nothing below allocates: a tree rebuild that would is given up.
  if (passed.taken) commit(passed);
  clock_ = time;
  points_ += 1;
  if (origin_.empty()) origin_.assign(point, point + d);
  place(grow, grow_recent, 1, 1);
  count_fit(point, nearest2);
  events(previous);
  // The point is absorbed: a checkpoint that runs out of memory here stays
  // due, and the next point takes it first, on this same model.
  if (checkpoint_due()) {
    try {
      take_checkpoint(clock_);
    } catch (const std::bad_alloc&) {
    }
  }
}

double StreamModel::prepare_place() {
  const std::size_t d = dimension();
  found_.clear();
  tree_->search(query_.data(), radius2_, found_);
  std::sort(found_.begin(), found_.end(), [this](std::size_t a, std::size_t b) {
    return ids_[a] < ids_[b];
  });
  const std::size_t b = found_.size();
  // The found centers' positions, which place() replaces by pulled ones.
  pulled_.resize(b * d);
  double nearest2 = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < b; ++k) {
    position(found_[k], &pulled_[k * d]);
    nearest2 = std::min(nearest2, squared_distance(&pulled_[k * d], query_.data(), d));
  }
  if (b == 0) {
    reserve_slot();
    tree_->reserve_insert(next_slot(), query_.data());
  } else {
    blocked_.assign(b, 0);
    relations_.reserve_pairs(found_);
  }
  return nearest2;
}

void StreamModel::place(double grow, double grow_recent, double weight,
                        double recent) {
  const std::size_t d = dimension();
  const std::size_t b = found_.size();
  const double added = grow * weight;
  const double added_recent = grow_recent * recent;
  if (b == 0) {
    const std::size_t slot = new_slot();
    ids_[slot] = static_cast<CenterId>(next_id_);
    next_id_ += 1;
    weights_[slot] = added;
    recent_weights_[slot] = added_recent;
    labels_[slot] = INT_MIN;
    tree_->insert(slot, query_.data());
    return;
  }
  const double share = weight / static_cast<double>(b);
  for (std::size_t k = 0; k < b; ++k) {
    double* p = &pulled_[k * d];
    const double w = weights_[found_[k]] / grow;
    for (std::size_t j = 0; j < d; ++j) {
      p[j] = (p[j] * w + share * query_[j]) / (share + w);
    }
  }
  // A center stays put when its move would bring it within the radius of
  // another found center's new position. One such center blocks it, so
  // in four dimensions or more (where a distance costs more than the
  // test) a pair is measured only while one of the two is free, and only
  // until its sum reaches the radius.
  const bool skip_blocked = d >= 4;
  for (std::size_t k = 0; k < b; ++k) {
    for (std::size_t l = k + 1; l < b; ++l) {
      if (skip_blocked && blocked_[k] && blocked_[l]) continue;
      if (closer_than(&pulled_[k * d], &pulled_[l * d], d, radius2_)) {
        blocked_[k] = blocked_[l] = 1;
      }
    }
  }
  for (std::size_t k = 0; k < b; ++k) {
    if (blocked_[k]) continue;
    tree_->move(found_[k], &pulled_[k * d]);
  }
  for (std::size_t slot : found_) {
    weights_[slot] += added;
    recent_weights_[slot] += added_recent;
  }
  for (std::size_t k = 0; k < b; ++k) {
    for (std::size_t l = k + 1; l < b; ++l) {
      relations_.add(found_[k], found_[l], weight);
    }
  }
}

double StreamModel::next_checkpoint() const {
  const double intervals =
      std::max(1.0, std::ceil(checkpoint_centers_ / kCentersPerInterval));
  return (std::floor(checkpoint_time_ / checkpoint_) + intervals) * checkpoint_;
}

// A young model's checkpoints come as the clock doubles, and any model's
// when its micro-clusters double: changes that would otherwise wait long.
bool StreamModel::checkpoint_due() const {
  const double live = static_cast<double>(live_);
  return clock_ >= next_checkpoint() || clock_ > 2 * checkpoint_time_ ||
         (live > 0 && live >= 2 * checkpoint_centers_);
}

void StreamModel::refit_when_due() {
  const std::size_t kept = static_cast<std::size_t>(kRecentPoints) * dimension();
  if (!refitting_ || recent_points_.size() < kept) return;
  rechoose_radius();
  refitting_ = false;
  recent_points_.clear();
}

void StreamModel::judge_window(double window) {
  Misfit kind = Misfit::none;
  double far = 0, close = 0;
  if (fit_window_ > fit_first_ && fit_points_ >= kFitLeastPoints) {
    far = fit_far_ / fit_points_;
    close = fit_close_ / fit_points_;
    kind = far > kFitShare     ? Misfit::too_small
           : close > kFitShare ? Misfit::too_large
                               : Misfit::none;
  }
  if (kind != Misfit::none && parameters_.adaptive) {
    refitting_ = true;
  } else if (kind != Misfit::none && !misfit_told_) {
    misfit_news_ = MisfitNews{kind, kind == Misfit::too_small ? far : close,
                              fit_points_, parameters_.radius,
                              (fit_window_ + 1) * parameters_.gap};
    misfit_told_ = true;
  }
  if (fit_first_ < 0) fit_first_ = window;
  fit_window_ = window;
  fit_points_ = fit_far_ = fit_close_ = 0;
}

void StreamModel::count_fit(const double* point, double nearest2) {
  const double window = std::floor(clock_ / parameters_.gap);
  if (window != fit_window_) judge_window(window);
  fit_points_ += 1;
  if (!(nearest2 < radius2_)) {
    fit_far_ += 1;
  } else if (nearest2 < kFitCloseRadius * kFitCloseRadius * radius2_) {
    fit_close_ += 1;
  }
  // The room for every recent point is reserved when an adaptive model
  // starts.
  const std::size_t d = dimension();
  if (refitting_ && recent_points_.size() < static_cast<std::size_t>(kRecentPoints) * d) {
    recent_points_.insert(recent_points_.end(), point, point + d);
  }
}

void StreamModel::rechoose_radius() {
  const std::size_t d = dimension();
  const double radius = choose_radius(recent_points_, d);
  const double ratio = radius / parameters_.radius;
  // NaN when no two recent points differ.
  if (!(ratio > kRefitFactor || ratio < 1 / kRefitFactor)) return;
  if (ratio < 1) {
    // Centers cannot be split: those the new radius finds too large fade as
    // points reach the new, smaller ones instead.
    set_radius(radius);
    return;
  }
  // Each center, heaviest first (the lower id first among equal weights),
  // takes in the centers within the new radius that no heavier one took:
  // their weights, recent weights and relations add, and its position moves
  // to their mean by weight. Everything is planned first, so that running
  // out of memory changes nothing.
  const double reach2 = squared_radius(radius);
  std::vector<std::size_t> order = slots_by_id();
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return weights_[a] > weights_[b];
  });
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> keeper(live_slot_.size(), none);
  std::vector<std::size_t> near, kept;
  std::vector<char> takes(live_slot_.size(), 0);
  std::vector<double> point(d);
  for (std::size_t a : order) {
    if (keeper[a] != none) continue;
    keeper[a] = a;
    kept.push_back(a);
    near.clear();
    position(a, point.data());
    tree_->search(point.data(), reach2, near);
    for (std::size_t b : near) {
      if (keeper[b] != none) continue;
      keeper[b] = a;
      takes[a] = 1;
    }
  }
  std::vector<double> sums(live_slot_.size() * d, 0.0), weight(live_slot_.size(), 0.0),
      recent(live_slot_.size(), 0.0);
  for (std::size_t slot : order) {
    const std::size_t a = keeper[slot];
    position(slot, point.data());
    for (std::size_t j = 0; j < d; ++j) sums[a * d + j] += weights_[slot] * point[j];
    weight[a] += weights_[slot];
    recent[a] += recent_weights_[slot];
  }
  PairWeights relations;
  relations_.for_each([&](std::size_t a, std::size_t b, double w) {
    if (keeper[a] != keeper[b]) relations.add(keeper[a], keeper[b], w);
  });

  // Nothing below allocates: the new relations hold none of the slots
  // dropped.
  relations_ = std::move(relations);
  for (std::size_t slot : order) {
    if (keeper[slot] != slot) drop(slot);
  }
  for (std::size_t a : kept) {
    if (takes[a] && weight[a] > 0) {
      for (std::size_t j = 0; j < d; ++j) point[j] = sums[a * d + j] / weight[a];
      tree_->move(a, point.data());
    }
    weights_[a] = weight[a];
    recent_weights_[a] = recent[a];
  }
  set_radius(radius);
}

// Events fall on whole times of the clock: at each, relations halve while
// floor(lambda * t) exceeds the halvings done, and a multiple of `gap` sweeps.
// A point at time t runs those of the whole times from t - 1 up to t after it
// is absorbed, and those before, which no point reached, before it: each
// point's weight and relation increments then fade by its own time only,
// whatever other points the model was fed.
void StreamModel::catch_up(double time) {
  const double lambda = parameters_.lambda;
  if (!(lambda > 0)) return;
  const double last_whole = std::ceil(time) - 1;
  if (last_whole > std::floor(clock_)) {
    // Sweeps with no point between them remove what the last of them would.
    const double gap = parameters_.gap;
    const double last_sweep = std::floor(last_whole / gap) * gap;
    bool dropped_related = false;
    if (last_sweep > std::floor(clock_)) {
      clock_ = last_sweep;
      dropped_related = sweep();
    }
    halve_until(std::floor(lambda * last_whole), dropped_related);
  }
  // Counting points, the clock never gets this far ahead of the reference;
  // a stream time can, and new weight would overflow (new recent weight,
  // 2^(kRecentFading * 128) at most, does not).
  if (lambda * (time - reference_) >= 128) {
    clock_ = time;
    move_reference();
  }
}

void StreamModel::events(double previous) {
  const double lambda = parameters_.lambda;
  if (!(lambda > 0)) return;
  bool dropped_related = false;
  if (clock_ > previous && std::fmod(clock_, parameters_.gap) == 0) {
    dropped_related = sweep();
  } else if (lambda * (clock_ - reference_) >= 64) {
    // Keeps the growth of new weight, 2^(lambda * (t - reference)), far from
    // overflow when sweeps are many half-lives apart.
    move_reference();
  }
  halve_until(std::floor(lambda * std::floor(clock_)), dropped_related);
}

// After this many halvings every relation, a weight below 2^53, is zero or
// dropped, and more change nothing.
constexpr int kHalvingsToNothing = 1200;

// The first halving also removes the relations of the centers a sweep just
// dropped, so that a sweep and a halving at the same time walk the table
// once.
void StreamModel::halve_until(double halvings, bool remove_dropped) {
  const auto dropped = [this](std::size_t slot) { return !live_slot_[slot]; };
  for (int pass = 0; halvings_ < halvings; ++pass) {
    if (pass == kHalvingsToNothing) {
      halvings_ = halvings;
      break;
    }
    if (remove_dropped) {
      relations_.halve(parameters_.relation_floor, dropped);
      remove_dropped = false;
    } else {
      relations_.halve(parameters_.relation_floor);
    }
    halvings_ += 1;
  }
  if (remove_dropped) relations_.remove_slots(dropped);
}

static_assert(kRecentFading * 128 < 1000, "new recent weight would overflow");
static_assert(kRecentFading == 4, "step() raises grow to kRecentFading by two squarings");

// Rewrites the stored weights so that their present values stay the same while growth starts again
// from 1. With lambda 0.1 and a clock 20 past the reference, a weight stored as 4 becomes 1 and a
// recent weight is divided by 2^8. Relations do not depend on the reference and are left alone.
void StreamModel::move_reference() {
  const double fade = std::pow(2.0, -parameters_.lambda * (clock_ - reference_));
  const double fade_recent = std::pow(fade, kRecentFading);
  for (std::size_t slot = 0; slot < live_slot_.size(); ++slot) {
    if (!live_slot_[slot]) continue;
    weights_[slot] *= fade;
    recent_weights_[slot] *= fade_recent;
  }
  reference_ = clock_;
}

// Removes the centers that have faded below a single point absorbed a whole
// gap ago, comparing logarithms since 2^(-lambda * gap) may underflow. Their
// relations are left to halve_until(); true when they have any.
bool StreamModel::sweep() {
  move_reference();
  const double limit = -parameters_.lambda * parameters_.gap;
  bool related = false;
  for (std::size_t slot = 0; slot < live_slot_.size(); ++slot) {
    if (live_slot_[slot] && std::log2(weights_[slot]) < limit) {
      related = related || relations_.has_pairs(slot);
      drop(slot);
    }
  }
  return related;
}

std::size_t StreamModel::next_slot() const {
  return free_slot_ == kNoSlot ? ids_.size() : free_slot_;
}

// Room for a new slot, so that new_slot() allocates nothing (drop() never
// does).
void StreamModel::reserve_slot() {
  if (free_slot_ != kNoSlot) return;
  const std::size_t slots = ids_.size() + 1;
  if (slots - 1 > 0xffffffffu) throw std::length_error("too many micro-clusters");
  grow_sparingly(ids_, 1);
  grow_sparingly(weights_, 1);
  grow_sparingly(recent_weights_, 1);
  grow_sparingly(labels_, 1);
  grow_sparingly(live_slot_, 1);
  grow_sparingly(strong_slot_, 1);
}

std::size_t StreamModel::new_slot() {
  reserve_slot();
  std::size_t slot;
  if (free_slot_ != kNoSlot) {
    slot = free_slot_;
    free_slot_ = static_cast<std::size_t>(ids_[slot]);
  } else {
    slot = ids_.size();
    ids_.push_back(0);
    weights_.push_back(0);
    recent_weights_.push_back(0);
    labels_.push_back(INT_MIN);
    live_slot_.push_back(0);
    strong_slot_.push_back(0);
  }
  live_slot_[slot] = 1;
  ++live_;
  return slot;
}

void StreamModel::drop(std::size_t slot) {
  tree_->remove(slot);
  live_slot_[slot] = 0;
  labels_[slot] = INT_MIN;
  strong_slot_[slot] = 0;
  ids_[slot] = free_slot_;
  free_slot_ = slot;
  --live_;
}

std::vector<std::size_t> StreamModel::slots_by_id() const {
  // Ids are below next_id: while they are not much sparser than the live
  // centers, each slot is put at its id, in one pass and no sort.
  const std::size_t none = static_cast<std::size_t>(-1);
  if (next_id_ <= 4.0 * static_cast<double>(live_) + 64) {
    std::vector<std::size_t> at_id(static_cast<std::size_t>(next_id_), none);
    for (std::size_t slot = 0; slot < live_slot_.size(); ++slot) {
      if (live_slot_[slot]) at_id[static_cast<std::size_t>(ids_[slot])] = slot;
    }
    std::vector<std::size_t> slots;
    slots.reserve(live_);
    for (const std::size_t slot : at_id) {
      if (slot != none) slots.push_back(slot);
    }
    return slots;
  }
  // Else sorted with their ids beside them: no lookup per comparison.
  std::vector<std::pair<CenterId, std::size_t>> by_id;
  by_id.reserve(live_);
  for (std::size_t slot = 0; slot < live_slot_.size(); ++slot) {
    if (live_slot_[slot]) by_id.push_back({ids_[slot], slot});
  }
  std::sort(by_id.begin(), by_id.end());
  std::vector<std::size_t> slots(by_id.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) slots[i] = by_id[i].second;
  return slots;
}

// ---- Readings --------------------------------------------------------------

MacroGrouping StreamModel::grouping(const std::vector<std::size_t>& slots) const {
  MacroSettings settings = macro_;
  settings.radius = parameters_.radius;
  const std::size_t d = dimension();
  MicroClusters micro;
  micro.dimension = d;
  micro.positions.reserve(slots.size() * d);
  std::vector<std::size_t> row_of(live_slot_.size());
  std::vector<double> point(d);
  const double fade = weight_fade(), recent_fade = recent_weight_fade();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t slot = slots[i];
    row_of[slot] = i;
    micro.ids.push_back(ids_[slot]);
    position(slot, point.data());
    for (std::size_t j = 0; j < d; ++j) {
      micro.positions.push_back(point[j] + origin_[j]);
    }
    micro.weights.push_back(weights_[slot] * fade);
    micro.recent_weights.push_back(recent_weights_[slot] * recent_fade);
    micro.labels.push_back(labels_[slot]);
  }
  // The marked rows as slots, and each marked slot's row among the marked.
  std::vector<char> marked_slot;
  std::vector<std::size_t> marked_row(live_slot_.size());
  const auto mark = [&](const std::vector<char>& among) {
    marked_slot.assign(live_slot_.size(), 0);
    std::size_t row = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!among[i]) continue;
      marked_slot[slots[i]] = 1;
      marked_row[slots[i]] = row++;
    }
    return row;
  };
  CenterQueries tree;
  tree.within = [&](std::size_t row, double reach2, std::vector<std::size_t>& rows) {
    std::vector<std::size_t> near;
    position(slots[row], point.data());
    tree_->search(point.data(), reach2, near);
    for (std::size_t slot : near) rows.push_back(row_of[slot]);
  };
  tree.relations = [&](const std::vector<char>& among) {
    mark(among);
    const double scale = relation_scale();
    std::vector<StrongRelation> relations;
    relations_.for_each([&](std::size_t a, std::size_t b, double weight) {
      if (!marked_slot[a] || !marked_slot[b]) return;
      relations.push_back({std::min(marked_row[a], marked_row[b]),
                           std::max(marked_row[a], marked_row[b]), weight * scale});
    });
    return relations;
  };
  tree.nearest = [&](const std::vector<char>& among, std::size_t count, double reach2,
                     std::vector<std::uint32_t>& nearest,
                     std::vector<std::uint8_t>& found) {
    const std::size_t rows = mark(among);
    std::vector<CenterTree::Near> near;
    std::vector<std::size_t> sizes;
    tree_->nearest_among(count, reach2, marked_slot.data(), ids_.data(),
                         marked_row.data(), rows, near, sizes);
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t k = 0; k < sizes[row]; ++k) {
        nearest[row * count + k] =
            static_cast<std::uint32_t>(marked_row[near[row * count + k].slot]);
      }
      found[row] = static_cast<std::uint8_t>(sizes[row]);
    }
  };
  return macro_step(micro, tree, settings, next_label_);
}

StreamModel::Checkpoint StreamModel::prepare_checkpoint(double time) const {
  Checkpoint checkpoint;
  checkpoint.slots = slots_by_id();
  checkpoint.grouping = grouping(checkpoint.slots);
  checkpoint.time = time;
  checkpoint.centers = static_cast<double>(live_);
  if (history_.on) checkpoint.history = recorded(checkpoint, time);
  checkpoint.taken = true;
  return checkpoint;
}

HistoryContents StreamModel::recorded(const Checkpoint& checkpoint, double time) const {
  const std::size_t d = dimension();
  const double lambda = parameters_.lambda;
  const double to_time = std::pow(2.0, -lambda * (time - clock_));
  const std::vector<std::size_t>& slots = checkpoint.slots;
  const std::vector<int>& labels = checkpoint.grouping.labels;
  // Each macro-cluster's weight, count and weighted centroid in data units,
  // then its spread: the weighted root mean square distance of its
  // micro-clusters from the centroid.
  const double weight_now = weight_fade();
  std::map<int, MacroSummary> summaries;
  std::vector<double> point(d);
  const auto data_point = [&](std::size_t slot) {
    position(slot, point.data());
    for (std::size_t j = 0; j < d; ++j) {
      point[j] = to_data_units(point[j] + origin_[j], j);
    }
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (labels[i] == kNoLabel) continue;
    MacroSummary& s = summaries[labels[i]];
    if (s.centroid.empty()) s = MacroSummary{labels[i], 0, 0, 0, std::vector<double>(d, 0)};
    const double w = weights_[slots[i]] * weight_now * to_time;
    data_point(slots[i]);
    s.weight += w;
    s.micro_clusters += 1;
    for (std::size_t j = 0; j < d; ++j) s.centroid[j] += w * point[j];
  }
  for (auto& entry : summaries) {
    MacroSummary& s = entry.second;
    for (double& x : s.centroid) x = s.weight > 0 ? x / s.weight : 0;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (labels[i] == kNoLabel) continue;
    MacroSummary& s = summaries[labels[i]];
    data_point(slots[i]);
    double d2 = 0;
    for (std::size_t j = 0; j < d; ++j) d2 += (point[j] - s.centroid[j]) * (point[j] - s.centroid[j]);
    s.spread += weights_[slots[i]] * weight_now * to_time * d2;
  }
  std::vector<MacroSummary> now;
  now.reserve(summaries.size());
  for (auto& entry : summaries) {
    MacroSummary& s = entry.second;
    s.spread = s.weight > 0 ? std::sqrt(s.spread / s.weight) : 0;
    now.push_back(std::move(s));
  }
  // Where the strong micro-clusters were at the last checkpoint: in their
  // macro-cluster then, or, for one that was not strong, in that of the
  // nearest that was, within the longest labelling reach.
  std::vector<Flow> flows;
  const double reach = longest_reach(parameters_.radius);
  std::vector<CenterTree::Near> near;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (labels[i] == kNoLabel) continue;
    const std::size_t slot = slots[i];
    int from = labels_[slot];
    if (from == kNoLabel) {
      position(slot, point.data());
      tree_->nearest(point.data(), 1, reach * reach, strong_slot_.data(), ids_.data(), near);
      if (!near.empty()) from = labels_[near[0].slot];
    }
    flows.push_back({from, labels[i], weights_[slot] * weight_now * to_time});
  }
  const double fade = std::pow(2.0, -lambda * (time - checkpoint_time_));
  return next_history(history_, time, fade, now, flows);
}

// Throws nothing. Events since the checkpoint was prepared (the sweeps
// before a point) may have dropped some of its slots, which stay as they are.
void StreamModel::commit(Checkpoint& checkpoint) {
  const std::vector<std::size_t>& slots = checkpoint.slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!live_slot_[slots[i]]) continue;
    labels_[slots[i]] = checkpoint.grouping.labels[i];
    strong_slot_[slots[i]] = checkpoint.grouping.labels[i] != kNoLabel;
  }
  next_label_ = checkpoint.grouping.next_label;
  checkpoint_time_ = checkpoint.time;
  checkpoint_centers_ = checkpoint.centers;
  if (history_.on) history_ = std::move(checkpoint.history);
  ++changes_;
}

void StreamModel::take_checkpoint(double time) {
  Checkpoint checkpoint = prepare_checkpoint(time);
  commit(checkpoint);
}

void StreamModel::checkpoint_now() {
  if (!warming_up()) take_checkpoint(clock_);
}

std::vector<std::size_t> StreamModel::strong_slots() const {
  std::vector<std::size_t> slots = slots_by_id();
  slots.erase(std::remove_if(slots.begin(), slots.end(),
                             [this](std::size_t slot) { return !strong(slot); }),
              slots.end());
  return slots;
}

void StreamModel::grouping_now(std::vector<std::size_t>& slots,
                               std::vector<int>& labels) const {
  slots = slots_by_id();
  labels = grouping(slots).labels;
}

void StreamModel::adopt_macro_settings(const MacroSettings& settings) {
  if (macro_known_ && (points_ > 0 || buffered() > 0)) {
    fault("a model with points keeps how it groups");
  }
  ModelContents checked;
  set_macro_settings(checked, settings);
  macro_ = macro_settings_of(checked);
  macro_known_ = true;
  // A model saved before its grouping was kept on its clock groups at once,
  // on the state it was saved with.
  checkpoint_now();
}

int StreamModel::predicted_label(const double* query, AssignRule rule,
                                 std::vector<double>& scratch,
                                 std::vector<CenterTree::Near>& found) {
  const std::size_t d = dimension();
  scratch.resize(d);
  for (std::size_t j = 0; j < d; ++j) {
    if (!std::isfinite(query[j])) return kNoLabel;
    scratch[j] = to_model_units(query[j], j) - origin_[j];
    if (!std::isfinite(scratch[j])) return kNoLabel;
  }
  double bound2 = std::numeric_limits<double>::infinity();
  if (rule == AssignRule::radius) bound2 = radius2_;
  if (rule == AssignRule::reach) {
    // A little beyond, for the rounding of the distances compared below.
    const double longest = longest_reach(parameters_.radius);
    bound2 = 1.000001 * longest * longest;
  }
  tree_->nearest(scratch.data(), 1, bound2, strong_slot_.data(), ids_.data(),
                 found);
  if (found.empty() && rule == AssignRule::nearest) {
    // Every squared distance overflows: compared scaled down by the query's
    // largest coordinate, they keep their order (ties to the lower id).
    double scale = 0;
    for (double q : scratch) scale = std::max(scale, std::fabs(q));
    const std::vector<std::size_t> strong = strong_slots();
    if (strong.empty()) return kNoLabel;
    std::size_t best = strong[0];
    double best2 = std::numeric_limits<double>::infinity();
    std::vector<double> p(d);
    for (std::size_t slot : strong) {
      position(slot, p.data());
      double d2 = 0;
      for (std::size_t j = 0; j < d; ++j) {
        const double gap = p[j] / scale - scratch[j] / scale;
        d2 += gap * gap;
      }
      if (d2 < best2 || (d2 == best2 && ids_[slot] < ids_[best])) {
        best = slot;
        best2 = d2;
      }
    }
    return labels_[best];
  }
  if (found.empty()) return kNoLabel;
  const std::size_t slot = found[0].slot;
  const double d2 = found[0].distance2;
  if (rule != AssignRule::reach || d2 < radius2_ ||
      std::sqrt(d2) < reach_of(slot)) {
    return labels_[slot];
  }
  return kNoLabel;
}

double StreamModel::reach_of(std::size_t slot) {
  if (slot >= reach_.size()) {
    reach_.resize(ids_.size(), 0);
    reach_stamp_.resize(ids_.size(), 0);
  }
  if (reach_stamp_[slot] == changes_) return reach_[slot];
  std::vector<CenterTree::Near> near;
  std::vector<double> point(dimension());
  position(slot, point.data());
  tree_->nearest(point.data(), reach_neighbours + 1,
                 std::numeric_limits<double>::infinity(), strong_slot_.data(),
                 ids_.data(), near);
  double spacing = std::numeric_limits<double>::infinity();
  std::size_t counted = 0;
  for (const CenterTree::Near& other : near) {
    if (other.slot == slot || counted == reach_neighbours) continue;
    ++counted;
    if (labels_[other.slot] == labels_[slot]) {
      spacing = std::min(spacing, std::sqrt(other.distance2));
    }
  }
  if (std::isinf(spacing)) spacing = 0;
  reach_[slot] = labelling_reach(spacing, parameters_.radius);
  reach_stamp_[slot] = changes_;
  return reach_[slot];
}

double StreamModel::weight_fade() const {
  return std::pow(2.0, -parameters_.lambda * (clock_ - reference_));
}

double StreamModel::recent_weight_fade() const {
  return std::pow(2.0, -kRecentFading * parameters_.lambda * (clock_ - reference_));
}

// Relations are halved at whole steps, and this supplies the part of the fading in between. With
// lambda 0.3 and clock 5, the fading due is 2^-1.5 and one halving is done, so the factor is
// 2^-0.5, about 0.71.
double StreamModel::relation_scale() const {
  const double lambda = parameters_.lambda;
  return lambda > 0 ? std::pow(2.0, halvings_ - lambda * clock_) : 1.0;
}

// ---- Contents --------------------------------------------------------------

ModelContents StreamModel::counters() const {
  ModelContents c;
  c.parameters = parameters_;
  c.warmup_capacity = warmup_capacity_;
  c.clock = clock_;
  c.reference = reference_;
  c.halvings = halvings_;
  c.skipped = skipped_;
  c.next_id = next_id_;
  c.next_label = next_label_;
  c.stream_times = stream_times_ ? 1 : 0;
  c.points = points_;
  c.fit_window = fit_window_;
  c.fit_first = fit_first_;
  c.fit_points = fit_points_;
  c.fit_far = fit_far_;
  c.fit_close = fit_close_;
  c.misfit_told = misfit_told_ ? 1 : 0;
  c.refitting = refitting_ ? 1 : 0;
  set_macro_settings(c, macro_);
  if (!macro_known_) c.macro_method = 0;
  c.checkpoint = checkpoint_;
  c.checkpoint_time = checkpoint_time_;
  c.checkpoint_centers = checkpoint_centers_;
  c.history.on = history_.on;
  return c;
}

ModelContents StreamModel::contents() const {
  ModelContents c = counters();
  c.history = history_;
  c.buffer = buffer_;
  c.buffer_times = buffer_times_;
  c.centre = centre_;
  c.spread = spread_;
  c.coordinates = coordinates_;
  c.origin = origin_;
  c.recent_points = recent_points_;
  const std::vector<std::size_t> slots = slots_by_id();
  std::vector<std::size_t> index_of(live_slot_.size());
  c.ids.reserve(slots.size());
  c.positions.reserve(slots.size() * dimension());
  c.weights.reserve(slots.size());
  c.labels.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t slot = slots[i];
    index_of[slot] = i;
    c.ids.push_back(static_cast<double>(ids_[slot]));
    c.positions.resize(c.positions.size() + dimension());
    position(slot, &c.positions[i * dimension()]);
    c.weights.push_back(weights_[slot]);
    c.recent_weights.push_back(recent_weights_[slot]);
    c.labels.push_back(labels_[slot]);
  }
  const std::vector<RowRelation> relations = relations_by_row(index_of, slots.size());
  c.relation_a.reserve(relations.size());
  c.relation_b.reserve(relations.size());
  c.relation_weight.reserve(relations.size());
  for (const RowRelation& r : relations) {
    c.relation_a.push_back(static_cast<double>(r.a));
    c.relation_b.push_back(static_cast<double>(r.b));
    c.relation_weight.push_back(r.weight);
  }
  return c;
}

// Counted by their first row, placed there, and each row's few sorted by
// the second: no sort of them all.
std::vector<StreamModel::RowRelation> StreamModel::relations_by_row(
    const std::vector<std::size_t>& row_of, std::size_t rows) const {
  std::vector<std::size_t> start(rows + 1, 0);
  relations_.for_each([&](std::size_t a, std::size_t b, double) {
    ++start[std::min(row_of[a], row_of[b]) + 1];
  });
  for (std::size_t i = 0; i < rows; ++i) start[i + 1] += start[i];
  std::vector<RowRelation> relations(relations_.size());
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  relations_.for_each([&](std::size_t a, std::size_t b, double weight) {
    const std::size_t i = std::min(row_of[a], row_of[b]);
    const std::size_t j = std::max(row_of[a], row_of[b]);
    relations[next[i]++] = {i, j, weight};
  });
  for (std::size_t i = 0; i < rows; ++i) {
    std::sort(relations.begin() + static_cast<std::ptrdiff_t>(start[i]),
              relations.begin() + static_cast<std::ptrdiff_t>(start[i + 1]),
              [](const RowRelation& x, const RowRelation& y) { return x.b < y.b; });
  }
  return relations;
}

namespace {

void check_parameters(const ModelParameters& p) {
  // NaN is allowed and means that the radius is still to be chosen. The tests are written as
  // negations so that NaN fails the others.
  if (!(std::isnan(p.radius) || (p.radius > 0 && std::isfinite(p.radius)))) {
    fault("'radius' is not a positive finite number");
  }
  if (!(p.lambda >= 0 && p.lambda <= 64)) {
    fault("'lambda' is not a number from 0 to 64");
  }
  if (!(whole(p.gap) && p.gap >= 1 && p.gap < 4503599627370496.0)) {
    fault("'gap' is not a positive whole number");
  }
  if (!(p.relation_floor >= 0 && std::isfinite(p.relation_floor))) {
    fault("'relation_floor' is not a finite number at least 0");
  }
}

// Counts are held in doubles, which represent whole numbers exactly up to 2^53.
void check_count(double x, const char* name) {
  if (!(whole(x) && x >= 0 && x < kLargestCount)) {
    fault(std::string("'") + name + "' is not a whole number from 0 to 2^53");
  }
}

void check_points(const std::vector<double>& points, double limit,
                  const char* name) {
  for (double x : points) {
    if (!(std::fabs(x) < limit)) {
      fault(std::string("'") + name + "' has a value that is not finite or "
            "is too large");
    }
  }
}

// The counts of how recent points fit the radius, and the recent points.
void check_fit(const ModelContents& c, std::size_t d) {
  const bool counting = c.fit_window != -1;
  if (counting) check_count(c.fit_window, "fit_window");
  if (counting ? !(whole(c.fit_first) && c.fit_first >= 0 && c.fit_first <= c.fit_window)
               : c.fit_first != -1) {
    fault("'fit_first' is not -1 with 'fit_window' or a window up to it");
  }
  check_count(c.fit_points, "fit_points");
  check_count(c.fit_far, "fit_far");
  check_count(c.fit_close, "fit_close");
  if (c.fit_far + c.fit_close > c.fit_points) {
    fault("'fit_far' and 'fit_close' count more points than 'fit_points'");
  }
  if (c.misfit_told != 0 && c.misfit_told != 1) fault("'misfit_told' is not 0 or 1");
  if (c.refitting != 0 && (c.refitting != 1 || !c.parameters.adaptive)) {
    fault("'refitting' is not 0, or 1 in an adaptive model");
  }
  const std::size_t rows = d == 0 ? 0 : c.recent_points.size() / d;
  if (!c.recent_points.empty() &&
      (!c.refitting || rows * d != c.recent_points.size() ||
       static_cast<double>(rows) > kRecentPoints)) {
    fault("'recent_points' does not hold rows of a refitting model's points, "
          "at most 1000");
  }
  check_points(c.recent_points, far_limit(d == 0 ? 1 : d), "recent_points");
}

}  // namespace

MacroSettings macro_settings_of(const ModelContents& c) {
  const int method = c.macro_method;
  if (!(method >= 1 && method <= kMacroMethods)) {
    fault("'macro_method' is not a whole number from 1 to " + std::to_string(kMacroMethods));
  }
  if (!(c.k >= 0)) fault("'k' is below 0");
  if (method == 3 && c.k == 0) fault("'macro_method' is k-means without 'k'");
  if (!(c.min_weight >= 0 && std::isfinite(c.min_weight))) {
    fault("'min_weight' is not a finite number at least 0");
  }
  if (!(c.alpha >= 0 && c.alpha <= 1)) fault("'alpha' is not a number from 0 to 1");
  MacroSettings settings;
  settings.method = static_cast<MacroMethod>(method - 1);
  settings.k = c.k;
  settings.min_weight = c.min_weight;
  settings.alpha = c.alpha;
  settings.absolute_strength = c.absolute_strength;
  return settings;
}

void set_macro_settings(ModelContents& c, const MacroSettings& settings) {
  c.macro_method = static_cast<int>(settings.method) + 1;
  c.k = settings.k;
  c.min_weight = settings.min_weight;
  c.alpha = settings.alpha;
  c.absolute_strength = settings.absolute_strength;
}

StreamModel::StreamModel(const ModelContents& c)
    : parameters_(c.parameters), warmup_capacity_(c.warmup_capacity) {
  check_parameters(parameters_);
  macro_known_ = c.macro_method != 0;
  if (macro_known_) macro_ = macro_settings_of(c);
  if (!(whole(c.checkpoint) && c.checkpoint >= 1 && c.checkpoint < kLargestCount)) {
    fault("'checkpoint' is not a positive whole number");
  }
  if (!(c.checkpoint_time >= 0 && c.checkpoint_time <= c.clock)) {
    fault("'checkpoint_time' is not a time from 0 to 'clock'");
  }
  check_count(c.checkpoint_centers, "checkpoint_centers");
  checkpoint_ = c.checkpoint;
  checkpoint_time_ = c.checkpoint_time;
  checkpoint_centers_ = c.checkpoint_centers;
  check_history(c.history, c.coordinates.size(), c.clock, c.next_label);
  if (!c.history.on && (c.history.checkpoints > 0 || !c.history.event_time.empty())) {
    fault("a model without history holds one");
  }
  history_ = c.history;
  if (!radius_unknown()) radius2_ = squared_radius(parameters_.radius);
  const std::size_t d = c.coordinates.size();
  const std::size_t n = c.ids.size();
  if (!(whole(warmup_capacity_) && warmup_capacity_ >= 1 &&
        warmup_capacity_ < kLargestCount)) {
    fault("'warmup' is not a positive whole number");
  }
  if (c.stream_times != 0 && c.stream_times != 1) {
    fault("'stream_times' is not 0 or 1");
  }
  if (c.stream_times) {
    if (!(c.clock >= 0 && c.clock < kLargestCount)) {
      fault("'clock' is not a number from 0 to 2^53");
    }
    if (!(c.reference >= 0 && c.reference < kLargestCount)) {
      fault("'reference' is not a number from 0 to 2^53");
    }
  } else {
    check_count(c.clock, "clock");
    check_count(c.reference, "reference");
  }
  check_count(c.points, "points");
  check_count(c.halvings, "halvings");
  check_count(c.skipped, "skipped");
  check_count(c.next_id, "next_id");
  if (c.next_id < 1) fault("'next_id' is below 1");
  if (c.next_label < 1) fault("'next_label' is below 1");
  if (c.reference > c.clock) fault("'reference' is after 'clock'");
  const double lambda = parameters_.lambda;
  if (lambda > 0 && !(lambda * (c.clock - c.reference) < 64)) {
    fault("'reference' is too far behind 'clock'");
  }
  if (c.halvings != (lambda > 0 ? std::floor(lambda * std::floor(c.clock)) : 0)) {
    fault("'halvings' does not match 'clock' and 'lambda'");
  }

  const bool started = c.points > 0 || !c.buffer.empty();
  // Checked for an empty model too: the next point is read against the
  // origin, one value per coordinate of that point.
  if (c.origin.size() != (started ? d : 0)) {
    fault("'origin' does not have one value per coordinate");
  }
  if (d == 0) {
    if (started || n > 0) fault("'coordinates' is empty in a model with points");
  } else {
    const double limit = far_limit(d);
    check_points(c.origin, DBL_MAX, "origin");
    if (c.buffer.size() % d != 0) {
      fault("'buffer' does not have one column per coordinate");
    }
    if (!c.buffer.empty()) {
      if ((!radius_unknown() && !parameters_.scaled) || c.points > 0) {
        fault("'buffer' holds points of a model whose radius is chosen");
      }
      if (c.stream_times != 0 &&
          c.buffer_times.size() != c.buffer.size() / d) {
        fault("'buffer_times' does not have one time per buffered point");
      }
      if (static_cast<double>(c.buffer.size() / d) > warmup_capacity_) {
        fault("'buffer' holds more points than 'warmup'");
      }
      if (!std::equal(c.origin.begin(), c.origin.end(), c.buffer.begin())) {
        fault("'origin' is not the first buffered point");
      }
      for (std::size_t at = 0; at < c.buffer.size(); ++at) {
        if (!(std::fabs(c.buffer[at] - c.origin[at % d]) < limit)) {
          fault("'buffer' has a value that is not finite or is too far from "
                "'origin'");
        }
      }
    }
    if (c.positions.size() != n * d) {
      fault("'positions' does not have one row per center and one column "
            "per coordinate");
    }
    check_points(c.positions, limit, "positions");
  }
  const bool scale_chosen = !c.centre.empty();
  if (scale_chosen && !parameters_.scaled) {
    fault("'centre' is given in a model that is not scaled");
  }
  // A scale given to a new model fixes its dimension.
  if (scale_chosen && ((d > 0 && c.centre.size() != d) ||
                       c.spread.size() != c.centre.size())) {
    fault("'centre' and 'spread' do not have one value per coordinate");
  }
  if (!scale_chosen && !c.spread.empty()) fault("'spread' is given without 'centre'");
  check_points(c.centre, DBL_MAX, "centre");
  for (double s : c.spread) {
    if (!(s > 0 && std::isfinite(s))) {
      fault("'spread' has a value that is not a positive finite number");
    }
  }
  if (parameters_.scaled && !scale_chosen && (c.points > 0 || n > 0)) {
    fault("'centre' is missing in a scaled model with centers");
  }
  if (scale_chosen && !radius_unknown() && !c.buffer.empty()) {
    fault("'buffer' holds points of a model whose scale and radius are chosen");
  }
  if (!c.buffer_times.empty()) {
    if (c.stream_times == 0 || radius_unknown()) {
      fault("'buffer_times' is given in a model that takes no stream times "
            "while it buffers");
    }
    double before = c.clock;
    for (double t : c.buffer_times) {
      if (!(t >= before && t < kLargestCount)) {
        fault("'buffer_times' is not in order from 'clock', below 2^53");
      }
      before = t;
    }
  }
  if (radius_unknown() && (c.points > 0 || n > 0)) {
    fault("'radius' is missing in a model with centers");
  }
  if (c.weights.size() != n || c.labels.size() != n) {
    fault("'weights' and 'labels' do not have one value per center");
  }
  if (!c.recent_weights.empty() && c.recent_weights.size() != n) {
    fault("'recent_weights' does not have one value per center");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double id = c.ids[i];
    if (!(whole(id) && id >= 1 && id < c.next_id)) {
      fault("'ids' has a value that is not a whole number from 1 to below "
            "'next_id'");
    }
    if (i > 0 && !(id > c.ids[i - 1])) fault("'ids' is not increasing");
    if (!(c.weights[i] >= 0 && std::isfinite(c.weights[i]))) {
      fault("'weights' has a value that is not a finite number at least 0");
    }
    if (!c.recent_weights.empty() &&
        !(c.recent_weights[i] >= 0 && std::isfinite(c.recent_weights[i]))) {
      fault("'recent_weights' has a value that is not a finite number at "
            "least 0");
    }
    if (c.labels[i] != INT_MIN &&
        !(c.labels[i] >= 1 && c.labels[i] < c.next_label)) {
      fault("'labels' has a value that is not NA or from 1 to below "
            "'next_label'");
    }
  }
  const std::size_t relations = c.relation_weight.size();
  if (c.relation_a.size() != relations || c.relation_b.size() != relations) {
    fault("the relation columns differ in length");
  }
  // Snapshots list their relations in order, so that a repeat shows as a
  // pair no greater than the one before; others are sorted to find one.
  bool in_order = true;
  for (std::size_t k = 0; k < relations; ++k) {
    const double a = c.relation_a[k], b = c.relation_b[k];
    if (!(whole(a) && whole(b) && a >= 0 && a < b &&
          b < static_cast<double>(n))) {
      fault("a relation does not join two different centers");
    }
    if (k > 0 && in_order) {
      const double a0 = c.relation_a[k - 1], b0 = c.relation_b[k - 1];
      in_order = a > a0 || (a == a0 && b > b0);
    }
    const double w = c.relation_weight[k];
    if (!(w >= 0 && std::isfinite(w))) {
      fault("a relation weight is not a finite number at least 0");
    }
  }
  if (!in_order) {
    std::vector<std::pair<double, double>> pairs(relations);
    for (std::size_t k = 0; k < relations; ++k) {
      pairs[k] = {c.relation_a[k], c.relation_b[k]};
    }
    std::sort(pairs.begin(), pairs.end());
    if (std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end()) {
      fault("a relation is repeated");
    }
  }

  check_fit(c, d);

  buffer_ = c.buffer;
  buffer_times_ = c.buffer_times;
  centre_ = c.centre;
  spread_ = c.spread;
  clock_ = c.clock;
  stream_times_ = c.stream_times != 0;
  points_ = c.points;
  reference_ = c.reference;
  halvings_ = c.halvings;
  skipped_ = c.skipped;
  next_id_ = c.next_id;
  next_label_ = c.next_label;
  origin_ = c.origin;
  fit_window_ = c.fit_window;
  fit_first_ = c.fit_first;
  fit_points_ = c.fit_points;
  fit_far_ = c.fit_far;
  fit_close_ = c.fit_close;
  misfit_told_ = c.misfit_told != 0;
  if (parameters_.adaptive) {
    recent_points_.reserve(static_cast<std::size_t>(kRecentPoints) * d);
  }
  refitting_ = c.refitting != 0;
  recent_points_ = c.recent_points;
  if (d > 0) start(c.coordinates);
  ids_.reserve(n);
  weights_.reserve(n);
  recent_weights_.reserve(n);
  labels_.reserve(n);
  live_slot_.reserve(n);
  std::vector<std::size_t> slots(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = new_slot();
    ids_[slot] = static_cast<CenterId>(c.ids[i]);
    weights_[slot] = c.weights[i];
    // A snapshot without recent weights: each starts at the current weight
    // (2^(kRecentFading * 64) at most in stored units).
    recent_weights_[slot] =
        c.recent_weights.empty()
            ? c.weights[i] * std::pow(2.0, (kRecentFading - 1) * lambda *
                                               (c.clock - c.reference))
            : c.recent_weights[i];
    labels_[slot] = c.labels[i];
    strong_slot_[slot] = c.labels[i] != INT_MIN;
    slots[i] = slot;
  }
  // A new model's slots are 0, ..., n - 1, in the order of the rows.
  if (n > 0) tree_->insert_all(slots, c.positions.data());
  relations_.reserve_more(relations);
  for (std::size_t k = 0; k < relations; ++k) {
    relations_.add(static_cast<std::size_t>(c.relation_a[k]),
                   static_cast<std::size_t>(c.relation_b[k]),
                   c.relation_weight[k]);
  }
}

}  // namespace kelpvane
