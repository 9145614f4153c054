// The calls that read a model: its fields, its state, its macro-clusters,
// their validity, the macro-cluster of new rows and the first row it cannot
// absorb; and the
// numbering of groups and the radius rule on their own.
#include "model_glue.h"
#include "core/radius_rule.h"
#include "core/validity.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kelpvane {

namespace {

// A parameter or counter of a model by name: a field of single values in
// the table of its contents, or what is derived from them.
struct Counter {
  enum Type { number, integer, logical };
  bool found = false;
  Type type = number;
  double value = 0;
};

// Visits the table of contents for the single value named `wanted`.
struct CounterFinder {
  const char* wanted;
  Counter& counter;

  void operator()(const char* name, bool x) { take(name, x, Counter::logical); }
  void operator()(const char* name, double x) { take(name, x, Counter::number); }
  void operator()(const char* name, int x) { take(name, x, Counter::integer); }
  template <typename Value>
  void operator()(const char* name, Added<Value> x) {
    (*this)(name, x.value);
  }
  template <typename Values>
  void operator()(const char*, const Values&) {}

  void take(const char* name, double x, Counter::Type type) {
    if (std::strcmp(name, wanted) == 0) counter = Counter{true, type, x};
  }
};

Counter counter_named(const StreamModel& model, const char* name) {
  if (std::strcmp(name, "seen") == 0) {
    return {true, Counter::number, model.seen()};
  }
  if (std::strcmp(name, "dimension") == 0) {
    return {true, Counter::integer, static_cast<double>(model.dimension())};
  }
  Counter counter;
  // The radius readers see is that of the provisional model while the model
  // warms up; every other counter is the model's own, read at no cost.
  const ModelContents counters = std::strcmp(name, "radius") == 0
                                     ? model.readable().counters()
                                     : model.counters();
  for_each_field(counters, CounterFinder{name, counter});
  return counter;
}


int r_label(int label) { return label == kNoLabel ? NA_INTEGER : label; }

}  // namespace

}  // namespace kelpvane

using namespace kelpvane;

// The first row the model cannot absorb, with the name of its problem, or
// NULL when there is none.
extern "C" SEXP ModelCheckRows(SEXP holder, SEXP x) {
  return guarded([&]() -> SEXP {
    const StreamModel& model = model_of(holder);
    const Rows rows = rows_argument(x);
    check_columns(model, rows);
    const auto problem = model.first_problem(rows.cells, rows.rows, rows.columns);
    if (problem.second == RowProblem::none) return R_NilValue;
    ListBuilder list(2);
    return list.add("row", Rf_ScalarReal(static_cast<double>(problem.first + 1)))
        .add("problem", Rf_mkString(name_of(problem.second)))
        .done();
  });
}

// One of the model's parameters and counters by name, NULL for another name:
// reading one costs no list of them all.
extern "C" SEXP ModelField(SEXP holder, SEXP name) {
  return guarded([&]() -> SEXP {
    const StreamModel& model = model_of(holder);
    if (TYPEOF(name) != STRSXP || Rf_xlength(name) != 1) {
      throw std::invalid_argument("'name' must be a single string");
    }
    const char* field = CHAR(STRING_ELT(name, 0));
    if (std::strcmp(field, "coordinates") == 0) {
      return model.dimension() == 0 ? R_NilValue : strings(model.coordinates());
    }
    if (std::strcmp(field, "warming_up") == 0) {
      return Rf_ScalarLogical(model.warming_up());
    }
    if (std::strcmp(field, "choosing_radius") == 0) {
      return Rf_ScalarLogical(model.radius_unknown());
    }
    if (std::strcmp(field, "latest_time") == 0) {
      return Rf_ScalarReal(model.latest_time());
    }
    if (std::strcmp(field, "centre") == 0 || std::strcmp(field, "spread") == 0) {
      const StreamModel& readable = model.readable();
      const std::vector<double>& values = std::strcmp(field, "centre") == 0
                                              ? readable.centre()
                                              : readable.spread();
      if (values.empty()) return R_NilValue;
      return in_r([&] {
        SEXP named = PROTECT(real_vector(values));
        // A scale given to a model with no points yet has no names.
        if (model.dimension() > 0) {
          Rf_setAttrib(named, R_NamesSymbol, strings(model.coordinates()));
        }
        UNPROTECT(1);
        return named;
      });
    }
    if (std::strcmp(field, "macro_method") == 0 && !model.knows_macro_settings()) {
      return Rf_ScalarInteger(NA_INTEGER);
    }
    if (std::strcmp(field, "micro_clusters") == 0) {
      return Rf_ScalarReal(static_cast<double>(model.readable().center_count()));
    }
    const Counter counter = counter_named(model, field);
    if (!counter.found) return R_NilValue;
    switch (counter.type) {
      case Counter::integer:
        return Rf_ScalarInteger(static_cast<int>(counter.value));
      case Counter::logical:
        return Rf_ScalarLogical(counter.value != 0);
      default:
        return Rf_ScalarReal(counter.value);
    }
  });
}

// The live micro-clusters readers see (see StreamModel::readable()) with
// the macro-clusters of the last checkpoint; their relations unless
// `relations` is FALSE, when the list has none (readers of the centers
// alone).
extern "C" SEXP ModelState(SEXP holder, SEXP relations_wanted) {
  return guarded([&] {
    const StreamModel& model = model_of(holder).readable();
    const bool with_relations = flag(relations_wanted, "relations");
    const std::vector<std::size_t> slots = model.slots_by_id();
    const std::size_t n = slots.size(), d = model.dimension();
    std::vector<std::size_t> row_of(n == 0 ? 0 : *std::max_element(
                                                     slots.begin(), slots.end()) + 1);
    for (std::size_t i = 0; i < n; ++i) row_of[slots[i]] = i;
    const double scale = model.relation_scale();
    const std::vector<StreamModel::RowRelation> pairs =
        with_relations ? model.relations_by_row(row_of, n)
                       : std::vector<StreamModel::RowRelation>();
    const int row_count = matrix_extent(n), column_count = matrix_extent(d);
    std::vector<double> p(d);
    const double fade = model.weight_fade(), recent_fade = model.recent_weight_fade();
    return in_r([&] {
      SEXP ids = PROTECT(Rf_allocVector(REALSXP, n));
      SEXP centers = PROTECT(Rf_allocMatrix(REALSXP, row_count, column_count));
      SEXP weights = PROTECT(Rf_allocVector(REALSXP, n));
      SEXP recent_weights = PROTECT(Rf_allocVector(REALSXP, n));
      SEXP labels = PROTECT(Rf_allocVector(INTSXP, n));
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = slots[i];
        REAL(ids)[i] = static_cast<double>(model.id(slot));
        model.position(slot, p.data());
        for (std::size_t j = 0; j < d; ++j) {
          REAL(centers)[i + j * n] =
              model.to_data_units(p[j] + model.origin()[j], j);
        }
        REAL(weights)[i] = model.stored_weight(slot) * fade;
        REAL(recent_weights)[i] = model.stored_recent_weight(slot) * recent_fade;
        INTEGER(labels)[i] = r_label(model.label(slot));
      }
      SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
      if (d > 0) SET_VECTOR_ELT(dimnames, 1, strings(model.coordinates()));
      Rf_setAttrib(centers, R_DimNamesSymbol, dimnames);
      SEXP columns = PROTECT(Rf_allocVector(VECSXP, 3));
      SET_VECTOR_ELT(columns, 0, Rf_allocVector(INTSXP, pairs.size()));
      SET_VECTOR_ELT(columns, 1, Rf_allocVector(INTSXP, pairs.size()));
      SET_VECTOR_ELT(columns, 2, Rf_allocVector(REALSXP, pairs.size()));
      for (std::size_t k = 0; k < pairs.size(); ++k) {
        INTEGER(VECTOR_ELT(columns, 0))[k] = static_cast<int>(pairs[k].a + 1);
        INTEGER(VECTOR_ELT(columns, 1))[k] = static_cast<int>(pairs[k].b + 1);
        REAL(VECTOR_ELT(columns, 2))[k] = pairs[k].weight * scale;
      }
      SEXP relation_names = PROTECT(Rf_allocVector(STRSXP, 3));
      SET_STRING_ELT(relation_names, 0, Rf_mkChar("a"));
      SET_STRING_ELT(relation_names, 1, Rf_mkChar("b"));
      SET_STRING_ELT(relation_names, 2, Rf_mkChar("weight"));
      SEXP relations = PROTECT(with_relations
                                   ? make_data_frame(columns, relation_names)
                                   : R_NilValue);
      ListBuilder list(7);
      SEXP state = list.add("id", ids)
                       .add("centers", centers)
                       .add("weight", weights)
                       .add("recent_weight", recent_weights)
                       .add("relations", relations)
                       .add("label", labels)
                       .add("next_label", Rf_ScalarInteger(model.next_label()))
                       .done();
      UNPROTECT(9);
      return state;
    });
  });
}

// What summary() shows, read without a list of every micro-cluster: the
// numbers of micro-clusters (and of the strong ones) and relations, and a
// data frame of the macro-clusters in number order: each one's number, its
// micro-clusters, their total weight and their weighted mean in data
// units, a column per coordinate; as of the last checkpoint. The sums go
// in id order, as R's rowsum() over the rows of ModelState would add them.
extern "C" SEXP ModelCounts(SEXP holder) {
  return guarded([&] {
    const StreamModel& model = model_of(holder).readable();
    const std::vector<std::size_t> slots = model.slots_by_id();
    const std::size_t d = model.dimension();
    // Numbers run from 1 to below next_label: a group per number in use,
    // in number order.
    const std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> group_of(static_cast<std::size_t>(model.next_label()), none);
    std::size_t strong = 0;
    for (const std::size_t slot : slots) {
      if (model.label(slot) == kNoLabel) continue;
      group_of[static_cast<std::size_t>(model.label(slot))] = 0;
      strong += 1;
    }
    std::vector<int> numbers;
    for (std::size_t number = 1; number < group_of.size(); ++number) {
      if (group_of[number] == none) continue;
      group_of[number] = numbers.size();
      numbers.push_back(static_cast<int>(number));
    }
    const std::size_t groups = numbers.size();
    std::vector<int> members(groups, 0);
    std::vector<double> weights(groups, 0), sums(groups * d, 0), p(d);
    const double fade = model.weight_fade();
    for (const std::size_t slot : slots) {
      if (model.label(slot) == kNoLabel) continue;
      const std::size_t g = group_of[static_cast<std::size_t>(model.label(slot))];
      const double weight = model.stored_weight(slot) * fade;
      model.position(slot, p.data());
      members[g] += 1;
      weights[g] += weight;
      for (std::size_t j = 0; j < d; ++j) {
        sums[g + j * groups] +=
            model.to_data_units(p[j] + model.origin()[j], j) * weight;
      }
    }
    for (std::size_t j = 0; j < d; ++j) {
      for (std::size_t g = 0; g < groups; ++g) sums[g + j * groups] /= weights[g];
    }
    return in_r([&] {
      // The coordinates never take the names of the first three columns.
      SEXP columns = PROTECT(Rf_allocVector(VECSXP, 3 + d));
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 3 + d));
      SET_VECTOR_ELT(columns, 0, Rf_allocVector(INTSXP, groups));
      SET_VECTOR_ELT(columns, 1, Rf_allocVector(INTSXP, groups));
      SET_VECTOR_ELT(columns, 2, real_vector(weights));
      std::copy(numbers.begin(), numbers.end(), INTEGER(VECTOR_ELT(columns, 0)));
      std::copy(members.begin(), members.end(), INTEGER(VECTOR_ELT(columns, 1)));
      SET_STRING_ELT(names, 0, Rf_mkChar("macro"));
      SET_STRING_ELT(names, 1, Rf_mkChar("micro_clusters"));
      SET_STRING_ELT(names, 2, Rf_mkChar("weight"));
      for (std::size_t j = 0; j < d; ++j) {
        SEXP mean = Rf_allocVector(REALSXP, groups);
        SET_VECTOR_ELT(columns, 3 + j, mean);
        std::copy_n(sums.begin() + j * groups, groups, REAL(mean));
        SET_STRING_ELT(names, 3 + j, Rf_mkCharCE(model.coordinates()[j].c_str(), CE_UTF8));
      }
      SEXP table = PROTECT(make_data_frame(columns, names));
      ListBuilder list(4);
      SEXP counts =
          list.add("micro_clusters", Rf_ScalarInteger(static_cast<int>(slots.size())))
              .add("strong", Rf_ScalarInteger(static_cast<int>(strong)))
              .add("relations",
                   Rf_ScalarInteger(static_cast<int>(model.relations().size())))
              .add("macro", table)
              .done();
      UNPROTECT(3);
      return counts;
    });
  });
}

// The strong micro-clusters' ids and macro-cluster numbers, in id order: as
// of the last checkpoint, or when `now` is TRUE of this moment, numbered
// after the last checkpoint's and not kept.
extern "C" SEXP ModelMacro(SEXP holder, SEXP now) {
  return guarded([&] {
    const StreamModel& model = model_of(holder).readable();
    std::vector<std::size_t> slots;
    std::vector<int> labels;
    if (flag(now, "now") && model.dimension() > 0) {
      std::vector<std::size_t> live;
      std::vector<int> given;
      model.grouping_now(live, given);
      for (std::size_t i = 0; i < live.size(); ++i) {
        if (given[i] == kNoLabel) continue;
        slots.push_back(live[i]);
        labels.push_back(given[i]);
      }
    } else {
      slots = model.strong_slots();
      for (std::size_t slot : slots) labels.push_back(model.label(slot));
    }
    const std::size_t n = slots.size();
    return in_r([&] {
      SEXP columns = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(columns, 0, Rf_allocVector(REALSXP, n));
      SET_VECTOR_ELT(columns, 1, Rf_allocVector(INTSXP, n));
      double* ids = REAL(VECTOR_ELT(columns, 0));
      int* macro = INTEGER(VECTOR_ELT(columns, 1));
      for (std::size_t i = 0; i < n; ++i) {
        ids[i] = static_cast<double>(model.id(slots[i]));
        macro[i] = r_label(labels[i]);
      }
      SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(names, 0, Rf_mkChar("id"));
      SET_STRING_ELT(names, 1, Rf_mkChar("macro"));
      SEXP frame = make_data_frame(columns, names);
      UNPROTECT(2);
      return frame;
    });
  });
}

// What the model readers see recorded at its checkpoints, NULL for a model
// without history: list(history = list(time, macro, weight, micro_clusters,
// centroid (a matrix in data units), spread), events = list(time, kind,
// from, to, weight) of the confirmed events, dropped = the count of older
// event rows dropped).
extern "C" SEXP ModelHistory(SEXP holder) {
  return guarded([&]() -> SEXP {
    const StreamModel& model = model_of(holder).readable();
    const HistoryContents& h = model.history();
    if (!h.on) return R_NilValue;
    const std::size_t d = model.dimension();
    const std::size_t rows = h.time.size();
    const std::size_t events =
        h.event_time.size() - static_cast<std::size_t>(h.events_pending);
    const int centroid_rows = matrix_extent(rows), columns = matrix_extent(d);
    return in_r([&] {
      const auto integers = [](const std::vector<int>& x, std::size_t n) {
        SEXP v = Rf_allocVector(INTSXP, n);
        for (std::size_t i = 0; i < n; ++i) INTEGER(v)[i] = r_label(x[i]);
        return v;
      };
      const auto reals = [](const std::vector<double>& x, std::size_t n) {
        SEXP v = Rf_allocVector(REALSXP, n);
        std::copy_n(x.begin(), n, REAL(v));
        return v;
      };
      SEXP centroid = PROTECT(Rf_allocMatrix(REALSXP, centroid_rows, columns));
      for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < d; ++j) REAL(centroid)[i + j * rows] = h.centroid[i * d + j];
      }
      SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
      if (d > 0) SET_VECTOR_ELT(dimnames, 1, strings(model.coordinates()));
      Rf_setAttrib(centroid, R_DimNamesSymbol, dimnames);
      ListBuilder history(6);
      SEXP recorded = PROTECT(history.add("time", reals(h.time, rows))
                                  .add("macro", integers(h.macro, rows))
                                  .add("weight", reals(h.weight, rows))
                                  .add("micro_clusters", reals(h.micro_clusters, rows))
                                  .add("centroid", centroid)
                                  .add("spread", reals(h.spread, rows))
                                  .done());
      ListBuilder found(5);
      SEXP happened = PROTECT(found.add("time", reals(h.event_time, events))
                                  .add("kind", integers(h.event_kind, events))
                                  .add("from", integers(h.event_from, events))
                                  .add("to", integers(h.event_to, events))
                                  .add("weight", reals(h.event_weight, events))
                                  .done());
      ListBuilder list(3);
      SEXP out = list.add("history", recorded)
                     .add("events", happened)
                     .add("dropped", Rf_ScalarReal(h.events_dropped))
                     .done();
      UNPROTECT(4);
      return out;
    });
  });
}

// The density-based validity of the model's macro-clusters (see
// density_validity()), over its strong micro-clusters as grouped at
// the last checkpoint; NA when it has none.
extern "C" SEXP ModelValidity(SEXP holder) {
  return guarded([&] {
    const StreamModel& model = model_of(holder).readable();
    WeightedGroups strong;
    strong.dimension = model.dimension();
    strong.radius = model.parameters().radius;
    if (!model.warming_up()) {
      const double fade = model.weight_fade();
      for (std::size_t slot : model.strong_slots()) {
        strong.positions.resize(strong.positions.size() + model.dimension());
        model.position(slot, &strong.positions[strong.positions.size() - model.dimension()]);
        strong.weights.push_back(model.stored_weight(slot) * fade);
        strong.groups.push_back(model.label(slot));
      }
    }
    const double score = density_validity(strong);
    return in_r([&] { return Rf_ScalarReal(std::isnan(score) ? NA_REAL : score); });
  });
}

namespace {

// The macro-cluster of each row of `x` by `assign`; NA for none.
SEXP predicted_labels(StreamModel& model, SEXP x, AssignRule assign) {
  const Rows rows = rows_argument(x);
  check_columns(model, rows);
  std::vector<int> labels(rows.rows, NA_INTEGER);
  if (!model.warming_up()) {
    std::vector<double> point(rows.columns), scratch;
    std::vector<CenterTree::Near> found;
    for (std::size_t i = 0; i < rows.rows; ++i) {
      for (std::size_t j = 0; j < rows.columns; ++j) {
        point[j] = rows.cells[i + j * rows.rows];
      }
      labels[i] = r_label(model.predicted_label(point.data(), assign, scratch, found));
    }
  }
  return in_r([&] {
    SEXP result = Rf_allocVector(INTSXP, labels.size());
    std::copy(labels.begin(), labels.end(), INTEGER(result));
    return result;
  });
}

}  // namespace

// The macro-cluster of each row of `x` (data units, the model's coordinates
// in order) by `rule` (1 reach, 2 radius, 3 nearest), read from the model
// readers see (see StreamModel::readable()); NA for none.
extern "C" SEXP ModelPredict(SEXP holder, SEXP x, SEXP rule) {
  return guarded([&] {
    StreamModel& model = model_of(holder).readable();
    const double code = numeric_value(rule, "rule");
    if (!(code == 1 || code == 2 || code == 3)) {
      throw std::invalid_argument("'rule' must be 1, 2 or 3");
    }
    return predicted_labels(model, x, static_cast<AssignRule>(static_cast<int>(code)));
  });
}

// The fast way of predict(): as ModelPredict on the kelpvane model `object`
// by its `assign` argument, or NULL when the careful way is needed, which
// is taken then: `assign` not one of "reach", "radius" and "nearest", a
// model that cannot be used or is still choosing its radius, rows that are
// not a double matrix of the model's coordinates.
extern "C" SEXP ModelPredictRows(SEXP object, SEXP x, SEXP assign) {
  static const char* const rules[] = {"reach", "radius", "nearest"};
  if (TYPEOF(assign) != STRSXP || Rf_xlength(assign) != 1) return R_NilValue;
  const char* wanted = CHAR(STRING_ELT(assign, 0));
  int rule = 0;
  for (int r = 0; r < 3 && rule == 0; ++r) {
    if (std::strcmp(wanted, rules[r]) == 0) rule = r + 1;
  }
  StreamModel* model = usable_model(holder_in(object));
  if (rule == 0 || model == nullptr || model->warming_up() ||
      !has_model_columns(*model, x)) {
    return R_NilValue;
  }
  return guarded([&] {
    return predicted_labels(*model, x, static_cast<AssignRule>(rule));
  });
}

// Whether `x` can be read by the model as it is (see has_model_columns());
// FALSE also for a model that cannot be used, which the careful way reports.
extern "C" SEXP ModelTakesRows(SEXP holder, SEXP x) {
  const StreamModel* model = usable_model(holder);
  return Rf_ScalarLogical(model != nullptr && has_model_columns(*model, x));
}

// number_groups() on its own: the groups (NA for none), previous labels
// and weights of some rows, and the next number never given.
extern "C" SEXP MacroNumbers(SEXP groups, SEXP previous, SEXP weights,
                             SEXP next_label) {
  return guarded([&] {
    Rcpp::IntegerVector group = integer_vector(groups);
    Rcpp::IntegerVector label = integer_vector(previous);
    Rcpp::NumericVector weight = numeric_vector(weights);
    const double next = numeric_value(next_label, "next_label");
    if (label.size() != group.size() || weight.size() != group.size()) {
      throw std::invalid_argument("'groups', 'previous' and 'weights' differ in length");
    }
    if (!(next >= 1 && next <= INT_MAX && next == std::floor(next))) {
      throw std::invalid_argument("'next_label' must be a whole number from 1");
    }
    StrongCenters rows;
    std::vector<int> ids(group.size());
    for (R_xlen_t i = 0; i < group.size(); ++i) {
      ids[i] = group[i] == NA_INTEGER ? -1 : group[i];
      rows.labels.push_back(label[i] == NA_INTEGER ? kNoLabel : label[i]);
      rows.weights.push_back(weight[i]);
    }
    Numbering numbering = number_groups(ids, rows, static_cast<int>(next));
    for (int& x : numbering.labels) x = r_label(x);
    return in_r([&] {
      SEXP labels = PROTECT(Rf_allocVector(INTSXP, numbering.labels.size()));
      std::copy(numbering.labels.begin(), numbering.labels.end(), INTEGER(labels));
      ListBuilder list(2);
      SEXP out = list.add("label", labels)
                     .add("next_label", Rf_ScalarInteger(numbering.next_label))
                     .done();
      UNPROTECT(1);
      return out;
    });
  });
}

// `local`: the local rule rather than the one a model applies.
extern "C" SEXP ChooseRadius(SEXP x, SEXP local) {
  return guarded([&] {
    const Rows rows = rows_argument(x);
    const bool local_rule = flag(local, "local");
    std::vector<double> cells(rows.rows * rows.columns);
    for (std::size_t i = 0; i < rows.rows; ++i) {
      for (std::size_t j = 0; j < rows.columns; ++j) {
        cells[i * rows.columns + j] = rows.cells[i + j * rows.rows];
      }
    }
    const double radius = local_rule ? choose_local_radius(cells, rows.columns)
                                     : choose_radius(cells, rows.columns);
    return in_r([&] { return Rf_ScalarReal(std::isnan(radius) ? NA_REAL : radius); });
  });
}
