// The calls that change a model: create one, absorb rows into it (the
// careful way, and the fast way for one row), and merge models into one.
#include "model_glue.h"
#include "core/merge.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kelpvane {

namespace {

// StreamModel::absorb(), with running out of memory reported in the
// package's class: the model then holds the rows before the one it failed
// at, whole, which the caller counts from the model.
std::size_t absorb_rows(StreamModel& model, const double* x, std::size_t rows,
                        std::size_t first, std::size_t last, bool skip_invalid,
                        const std::vector<std::string>& names,
                        WarmupNews& news, const double* times) {
  try {
    return model.absorb(x, rows, first, last, skip_invalid, names, news, times);
  } catch (const std::bad_alloc&) {
    throw RError("kelpvane_out_of_memory",
                 "not enough memory to absorb another point: the model holds "
                 "the points before it");
  }
}

}  // namespace

}  // namespace kelpvane

using namespace kelpvane;

// A new model; `centre` and `spread`, NULL or one value per coordinate,
// give a scaled model its scale instead of its warm-up; `settings` as
// macro_settings() reads them, the stream time between checkpoints, and
// whether it records its history.
extern "C" SEXP ModelCreate(SEXP radius, SEXP lambda, SEXP gap,
                            SEXP relation_floor, SEXP scaled, SEXP warmup,
                            SEXP centre, SEXP spread, SEXP settings,
                            SEXP checkpoint, SEXP history, SEXP adaptive,
                            SEXP local_radius) {
  return guarded([&] {
    ModelContents c;
    c.parameters = ModelParameters{numeric_value(radius, "radius"),
                                   numeric_value(lambda, "lambda"),
                                   numeric_value(gap, "gap"),
                                   numeric_value(relation_floor, "relation_floor"),
                                   flag(scaled, "scaled"),
                                   flag(adaptive, "adaptive"),
                                   flag(local_radius, "local_radius")};
    c.warmup_capacity = numeric_value(warmup, "warmup");
    if (!Rf_isNull(centre)) {
      const Rcpp::NumericVector given_centre = numeric_vector(centre);
      const Rcpp::NumericVector given_spread = numeric_vector(spread);
      c.centre.assign(given_centre.begin(), given_centre.end());
      c.spread.assign(given_spread.begin(), given_spread.end());
    }
    set_macro_settings(c, macro_settings(settings));
    c.checkpoint = numeric_value(checkpoint, "checkpoint");
    c.history.on = flag(history, "history");
    return hold(std::make_unique<StreamModel>(c));
  });
}

// Gives a model read from a 0.2.0 snapshot the grouping settings that were
// kept beside it (as macro_settings() reads them).
extern "C" SEXP ModelAdoptSettings(SEXP holder, SEXP settings) {
  return guarded([&] {
    model_of(holder).adopt_macro_settings(macro_settings(settings));
    return R_NilValue;
  });
}

extern "C" SEXP ModelAbsorb(SEXP holder, SEXP x, SEXP first, SEXP last,
                            SEXP skip_invalid, SEXP names, SEXP times) {
  // R acts on a pending interrupt or time limit only where it checks for
  // one; here, before the call has done anything or made any C++ object, is
  // the one place between two blocks of rows where that is safe.
  R_CheckUserInterrupt();
  return guarded([&] {
    StreamModel& model = model_of(holder);
    const Rows rows = rows_argument(x);
    check_columns(model, rows);
    const std::size_t from = row_number(first, "first", rows.rows);
    const std::size_t to = row_number(last, "last", rows.rows);
    if (to < from) throw std::invalid_argument("'last' is before 'first'");
    const std::vector<std::string> coordinates =
        model.dimension() == 0 ? coordinate_names(names, rows.columns)
                               : std::vector<std::string>();
    if (!Rf_isNull(times) &&
        (TYPEOF(times) != REALSXP ||
         static_cast<std::size_t>(Rf_xlength(times)) != rows.rows)) {
      throw std::invalid_argument("'times' must be NULL or a double vector "
                                  "with one element per row of 'x'");
    }
    WarmupNews news;
    const std::size_t taken = absorb_rows(
        model, rows.cells, rows.rows, from - 1, to,
        flag(skip_invalid, "skip_invalid"), coordinates, news,
        Rf_isNull(times) ? nullptr : REAL(times));
    // The warm-up's news, and a misfit's, ride on the count, so that a call
    // with none costs nothing more.
    return in_r([&] {
      SEXP count = PROTECT(Rf_ScalarReal(static_cast<double>(taken)));
      if (news.fallback || news.spreads_differ) {
        ListBuilder about(3);
        SEXP told = about.add("fallback", Rf_ScalarLogical(news.fallback))
                        .add("spreads_differ", Rf_ScalarLogical(news.spreads_differ))
                        .add("spreads", real_vector(news.spreads))
                        .done();
        Rf_setAttrib(count, Rf_install("warmup_news"), told);
      }
      const MisfitNews& misfit = news.misfit;
      if (misfit.kind != Misfit::none) {
        ListBuilder about(5);
        SEXP told = about.add("too_small", Rf_ScalarLogical(misfit.kind == Misfit::too_small))
                        .add("share", Rf_ScalarReal(misfit.share))
                        .add("points", Rf_ScalarReal(misfit.points))
                        .add("radius", Rf_ScalarReal(misfit.radius))
                        .add("clock", Rf_ScalarReal(misfit.clock))
                        .done();
        Rf_setAttrib(count, Rf_install("misfit_news"), told);
      }
      UNPROTECT(1);
      return count;
    });
  });
}

namespace {

// What ModelMerge gives for a merge refused because of shard `shard`
// (counted from 0), or of it and the earlier shard `other`: list(refused,
// reason, text), the shards counted from 1.
SEXP refusal(const char* reason, const std::string& text, std::size_t shard,
             std::size_t other = SIZE_MAX) {
  return in_r([&] {
    const bool pair = other != SIZE_MAX;
    SEXP shards = PROTECT(Rf_allocVector(INTSXP, pair ? 2 : 1));
    if (pair) INTEGER(shards)[0] = static_cast<int>(other + 1);
    INTEGER(shards)[pair ? 1 : 0] = static_cast<int>(shard + 1);
    ListBuilder list(3);
    list.add("refused", shards).add("reason", Rf_mkString(reason));
    SEXP result = list.add("text", Rf_mkString(text.c_str())).done();
    UNPROTECT(1);
    return result;
  });
}

}  // namespace

// The merge of the models in the list `holders`: list(model, shard, id,
// merged_id), one element of the last three per center of a shard that the
// merged model holds, the shard counted from 1; or, for a merge refused
// because of a shard, what refusal() gives: a model given twice
// ("same_model"), or one too far from the others ("too_far").
extern "C" SEXP ModelMerge(SEXP holders) {
  return guarded([&] {
    if (TYPEOF(holders) != VECSXP) {
      throw std::invalid_argument("'holders' must be a list of models");
    }
    std::vector<const StreamModel*> models;
    for (R_xlen_t k = 0; k < Rf_xlength(holders); ++k) {
      models.push_back(&model_of(VECTOR_ELT(holders, k)));
    }
    for (std::size_t k = 0; k < models.size(); ++k) {
      for (std::size_t before = 0; before < k; ++before) {
        if (models[before] == models[k]) {
          return refusal("same_model", "", k, before);
        }
      }
    }
    std::vector<ModelContents> shards;
    for (const StreamModel* model : models) shards.push_back(model->contents());
    std::vector<MergedFrom> from;
    ModelContents merged;
    try {
      merged = merge_contents(shards, from);
    } catch (const ShardRefused& e) {
      return refusal("too_far", e.what(), e.shard());
    }
    std::unique_ptr<StreamModel> model;
    try {
      model = std::make_unique<StreamModel>(merged);
    } catch (std::invalid_argument& e) {
      throw std::invalid_argument(std::string("the merged model would be "
                                              "invalid: ") + e.what());
    }
    // The shards' groupings and histories end at the merge; the merged
    // model's start there.
    model->checkpoint_now();
    Rcpp::Shield<SEXP> holder(hold(std::move(model)));
    return in_r([&] {
      ListBuilder list(4);
      SEXP shard = PROTECT(Rf_allocVector(INTSXP, from.size()));
      SEXP id = PROTECT(Rf_allocVector(REALSXP, from.size()));
      SEXP merged_id = PROTECT(Rf_allocVector(REALSXP, from.size()));
      for (std::size_t i = 0; i < from.size(); ++i) {
        INTEGER(shard)[i] = static_cast<int>(from[i].shard + 1);
        REAL(id)[i] = from[i].id;
        REAL(merged_id)[i] = static_cast<double>(from[i].merged + 1);
      }
      list.add("model", holder).add("shard", shard).add("id", id)
          .add("merged_id", merged_id);
      UNPROTECT(3);
      return list.done();
    });
  });
}

namespace {

// Whether `x` is TRUE or FALSE.
bool is_flag(SEXP x) {
  return TYPEOF(x) == LGLSXP && Rf_xlength(x) == 1 &&
         LOGICAL(x)[0] != NA_LOGICAL;
}

}  // namespace

// The fast way of update() for one row: absorbs the one row of `x` into the
// kelpvane model `object` and gives TRUE when the row needs nothing of the
// careful way, which is taken on FALSE with the model unchanged: flags that
// are not TRUE or FALSE, a model that cannot be used, other columns, a row
// it would refuse or skip, or a model warming up, whose news of the warm-up
// the careful way tells.
extern "C" SEXP ModelAbsorbRow(SEXP object, SEXP x, SEXP skip_invalid,
                               SEXP progress) {
  R_CheckUserInterrupt();
  if (!is_flag(skip_invalid) || !is_flag(progress)) {
    return Rf_ScalarLogical(FALSE);
  }
  StreamModel* model = usable_model(holder_in(object));
  if (model == nullptr || model->on_stream_times() ||
      !has_model_columns(*model, x) ||
      INTEGER(Rf_getAttrib(x, R_DimSymbol))[0] != 1 || model->warming_up()) {
    return Rf_ScalarLogical(FALSE);
  }
  const std::size_t d = model->dimension();
  if (model->row_problem(REAL(x), 1, d, 0) != RowProblem::none) {
    return Rf_ScalarLogical(FALSE);
  }
  return guarded([&] {
    WarmupNews none;
    const std::size_t taken =
        absorb_rows(*model, REAL(x), 1, 0, 1, false, {}, none, nullptr);
    return Rf_ScalarLogical(taken == 1);
  });
}
