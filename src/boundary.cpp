// The .Call boundary: handles, argument conversion, results, error forwarding.
#include "boundary.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace kelpvane {

// ---- Handles ---------------------------------------------------------------

// The check only reads the pointer: its tag and protected value may belong to
// other code, which must find them as it left them.
void* handle_address(SEXP handle, const HandleKind& kind) {
  if (TYPEOF(handle) != EXTPTRSXP) {
    throw Rcpp::not_compatible("expecting an external pointer");
  }
  if (kind.symbol == nullptr) kind.symbol = Rf_install(kind.tag);
  if (R_ExternalPtrTag(handle) != kind.symbol) {
    throw Rcpp::not_compatible(
        "%s", std::string("expecting a kelpvane ") + kind.noun);
  }
  return R_ExternalPtrAddr(handle);
}

void* live_address(SEXP handle, const HandleKind& kind) {
  void* address = handle_address(handle, kind);
  if (address == nullptr) {
    throw std::runtime_error(std::string("this ") + kind.noun +
                             " was saved and reloaded and must be restored "
                             "with " + kind.restorer + " first");
  }
  return address;
}

// ---- Arguments -------------------------------------------------------------

namespace {

bool coercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// R's coercion may warn, and under options(warn = 2) a warning is an error
// that would jump over this call's C++ frames; unwind them first instead.
SEXP coerced(SEXP x, SEXPTYPE type) {
  return Rcpp::unwindProtect([&] { return Rf_coerceVector(x, type); });
}

}  // namespace

Rcpp::NumericVector numeric_vector(SEXP x) {
  return Rcpp::NumericVector(as_doubles(x));
}

SEXP as_doubles(SEXP x) {
  if (TYPEOF(x) == REALSXP) return x;
  if (!coercible(x)) throw Rcpp::not_compatible("not compatible with REALSXP");
  return coerced(x, REALSXP);
}

double numeric_value(SEXP x, const char* name) {
  // Doubles are read in place; anything else is coerced first.
  if (TYPEOF(x) != REALSXP) return numeric_value(numeric_vector(x), name);
  if (Rf_xlength(x) == 0) {
    throw std::invalid_argument(std::string("'") + name +
                                "' is empty: expected a number");
  }
  return REAL(x)[0];
}

Rcpp::NumericMatrix numeric_matrix(SEXP x) {
  Rcpp::NumericVector v = numeric_vector(x);
  if (!Rf_isMatrix(v)) throw RError("Rcpp::not_a_matrix", "not a matrix");
  return Rcpp::NumericMatrix(v);
}

Rcpp::IntegerVector integer_vector(SEXP x) {
  if (TYPEOF(x) == INTSXP) return Rcpp::IntegerVector(x);
  if (!coercible(x)) throw Rcpp::not_compatible("not compatible with INTSXP");
  return Rcpp::IntegerVector(coerced(x, INTSXP));
}

// ---- Results ---------------------------------------------------------------

int matrix_extent(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("a matrix of more than 2147483647 rows or columns");
  }
  return static_cast<int>(n);
}

SEXP make_data_frame(SEXP columns, SEXP names) {
  static SEXP data_frame_class = constant_strings({"data.frame"});
  SEXP frame = PROTECT(columns);
  R_xlen_t rows = Rf_xlength(frame) == 0 ? 0 : Rf_xlength(VECTOR_ELT(frame, 0));
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -static_cast<int>(rows);
  Rf_setAttrib(frame, R_NamesSymbol, names);
  Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
  Rf_setAttrib(frame, R_ClassSymbol, data_frame_class);
  UNPROTECT(2);
  return frame;
}

SEXP constant_strings(std::initializer_list<const char*> texts) {
  SEXP strings = Rf_allocVector(STRSXP, texts.size());
  R_PreserveObject(strings);
  R_xlen_t i = 0;
  for (const char* text : texts) SET_STRING_ELT(strings, i++, Rf_mkChar(text));
  MARK_NOT_MUTABLE(strings);
  return strings;
}

// ---- Errors ----------------------------------------------------------------

std::string number_text(double x) {
  if (ISNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", x);
  return text;
}

SEXP condition_for(const std::exception& e) {
  if (const RError* r_error = dynamic_cast<const RError*>(&e)) {
    if (r_error->r_class().empty()) return Rf_mkString(r_error->what());
    Rcpp::Shield<SEXP> call(get_last_call());
    Rcpp::Shield<SEXP> classes(get_exception_classes(r_error->r_class()));
    return make_condition(r_error->what(), call, R_NilValue, classes);
  }
  if (const Rcpp::exception* rcpp_error =
          dynamic_cast<const Rcpp::exception*>(&e)) {
    return rcpp_exception_to_r_condition(*rcpp_error);
  }
  return exception_to_r_condition(e);
}

void raise_caught(SEXP condition, SEXP jump, bool interrupted) {
  // An interrupt caught while R code ran is R's to handle, not an error.
  if (interrupted) Rf_onintr();
  if (jump != nullptr) Rcpp::internal::resumeJump(jump);
  if (TYPEOF(condition) == STRSXP) {
    Rf_error("%s", CHAR(STRING_ELT(condition, 0)));
  }
  if (condition != R_NilValue) {
    // stop() is looked up from base, so a user's own stop() cannot intercept.
    SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(stop_call, R_BaseEnv);
  }
  Rf_error("c++ exception (unknown reason)");
}

}  // namespace kelpvane
