// The calls that change a model: create one, absorb rows into it (the
// careful way, and the fast way for one row), and merge models into one.
#include "model_glue.h"
#include "core/merge.h"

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

extern "C" SEXP ModelCreate(SEXP radius, SEXP lambda, SEXP gap,
                            SEXP relation_floor, SEXP scaled, SEXP warmup,
                            SEXP adaptive) {
  return guarded([&] {
    ModelContents c;
    c.parameters = ModelParameters{numeric_value(radius, "radius"),
                                   numeric_value(lambda, "lambda"),
                                   numeric_value(gap, "gap"),
                                   numeric_value(relation_floor, "relation_floor"),
                                   flag(scaled, "scaled"),
                                   flag(adaptive, "adaptive")};
    c.warmup_capacity = numeric_value(warmup, "warmup");
    return hold(std::make_unique<StreamModel>(c));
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

// The model holding every center of the models in the list `holders`, and
// where each of its centers came from: list(model, shard, id), the shard
// counted from 1.
extern "C" SEXP ModelMerge(SEXP holders) {
  return guarded([&] {
    if (TYPEOF(holders) != VECSXP) {
      throw std::invalid_argument("'holders' must be a list of models");
    }
    std::vector<ModelContents> shards;
    for (R_xlen_t k = 0; k < Rf_xlength(holders); ++k) {
      shards.push_back(model_of(VECTOR_ELT(holders, k)).contents());
    }
    std::vector<MergedFrom> from;
    const ModelContents merged = merge_contents(shards, from);
    std::unique_ptr<StreamModel> model;
    try {
      model = std::make_unique<StreamModel>(merged);
    } catch (std::invalid_argument& e) {
      throw std::invalid_argument(std::string("the merged model would be "
                                              "invalid: ") + e.what());
    }
    Rcpp::Shield<SEXP> holder(hold(std::move(model)));
    return in_r([&] {
      ListBuilder list(3);
      SEXP shard = PROTECT(Rf_allocVector(INTSXP, from.size()));
      SEXP id = PROTECT(Rf_allocVector(REALSXP, from.size()));
      for (std::size_t i = 0; i < from.size(); ++i) {
        INTEGER(shard)[i] = static_cast<int>(from[i].shard + 1);
        REAL(id)[i] = from[i].id;
      }
      list.add("model", holder).add("shard", shard).add("id", id);
      UNPROTECT(2);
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

// The native model of the kelpvane model `object` (an environment of that
// class holding it as `model`), or R NULL.
SEXP holder_in(SEXP object) {
  static SEXP model_symbol = Rf_install("model");
  if (TYPEOF(object) != ENVSXP || !Rf_inherits(object, "kelpvane")) {
    return R_NilValue;
  }
  SEXP holder = Rf_findVarInFrame3(object, model_symbol, TRUE);
  return holder == R_UnboundValue ? R_NilValue : holder;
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
