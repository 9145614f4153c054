/* Floors for the center benchmarks: what a .Call and a result frame cost
 * by themselves. Built by centers.R; not part of the package. */
#include <R.h>
#include <Rinternals.h>

SEXP bench_noop(SEXP handle, SEXP point, SEXP radius, SEXP weights) {
  return R_NilValue;
}

/* A two-column integer data frame of `rows` rows, built directly. */
SEXP bench_frame(SEXP rows) {
  int n = INTEGER(rows)[0];
  SEXP frame = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(frame, 0, Rf_allocVector(INTSXP, n));
  SET_VECTOR_ELT(frame, 1, Rf_allocVector(INTSXP, n));
  for (int i = 0; i < n; ++i) {
    INTEGER(VECTOR_ELT(frame, 0))[i] = i;
    INTEGER(VECTOR_ELT(frame, 1))[i] = i;
  }
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("indices"));
  SET_STRING_ELT(names, 1, Rf_mkChar("dist"));
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -n;
  Rf_setAttrib(frame, R_NamesSymbol, names);
  Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
  Rf_setAttrib(frame, R_ClassSymbol, Rf_mkString("data.frame"));
  UNPROTECT(3);
  return frame;
}
