// What the glue files of the stream model share: the model's R holder, the
// results built from the model's values, and the checks of the arguments its
// calls are given. Each is defined once, in the file named above its section.
#ifndef KELPVANE_MODEL_GLUE_H
#define KELPVANE_MODEL_GLUE_H

#include "boundary.h"
#include "core/stream_model.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kelpvane {

// ---- The holder (model_holder.cpp) -----------------------------------------

// The model in `holder`, or an error: the corrupt-model class for a holder
// whose snapshot failed its check.
StreamModel& model_of(SEXP holder);

// A new holder of `model`; `mark` is its second slot (see model_holder.cpp).
SEXP hold(std::unique_ptr<StreamModel> model, SEXP mark = R_NilValue);

// The model in `holder` when it can be used, else null.
StreamModel* usable_model(SEXP holder);

// ---- Results (model_holder.cpp) --------------------------------------------
//
// These allocate R objects and so may raise an R error: they run where no
// C++ object with a destructor is alive (see in_r()).

SEXP real_vector(const std::vector<double>& x);

SEXP strings(const std::vector<std::string>& texts);

// A named list filled from (name, value) pairs, each value made by the
// caller. It holds only R objects, protected on R's stack, which an R error
// unwinds.
class ListBuilder {
 public:
  explicit ListBuilder(std::size_t size)
      : list_(PROTECT(Rf_allocVector(VECSXP, size))),
        names_(PROTECT(Rf_allocVector(STRSXP, size))) {}
  ListBuilder& add(const char* name, SEXP value) {
    SET_VECTOR_ELT(list_, next_, value);
    SET_STRING_ELT(names_, next_, Rf_mkChar(name));
    ++next_;
    return *this;
  }
  SEXP done() {
    Rf_setAttrib(list_, R_NamesSymbol, names_);
    UNPROTECT(2);
    return list_;
  }

 private:
  SEXP list_;
  SEXP names_;
  R_xlen_t next_ = 0;
};

// ---- Arguments (model_arguments.cpp) ---------------------------------------

// A double matrix's cells and shape, checked against its length.
struct Rows {
  const double* cells;
  std::size_t rows, columns;
};

Rows rows_argument(SEXP x);

void check_columns(const StreamModel& model, const Rows& x);

// The column names, or x1, x2, ... for NULL.
std::vector<std::string> coordinate_names(SEXP names, std::size_t columns);

// A row number from 1 to `limit`.
std::size_t row_number(SEXP x, const char* name, std::size_t limit);

bool flag(SEXP x, const char* name);

// Whether `x` is a double matrix of the model's width whose column names,
// if it has any, are the model's coordinates in order: rows that need no
// matching of columns. One check per call, whatever the number of rows.
bool has_model_columns(const StreamModel& model, SEXP x);

// How a model groups, as ModelCreate is given it: a double vector of the method (1
// density, 2 relations, 3 k-means, 4 joined), k (0 for none), min_weight,
// alpha and whether strength is absolute (1) or relative (0).
MacroSettings macro_settings(SEXP x);

}  // namespace kelpvane

#endif
