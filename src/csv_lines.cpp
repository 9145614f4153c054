// The fast path of reading a CSV chunk: lines of plain numbers, each with
// the header's count of fields, parsed at once into a double matrix. Any
// line that is not that (a quote, a value that is not a number, a wrong
// count of fields, a carriage return) gives NULL, and R reads the chunk the
// careful way, which names the faulty line.
#include <R.h>
#include <Rinternals.h>

#include <R_ext/Utils.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_field(char c) { return c == ',' || c == '\0' || is_blank(c); }

// Parses the fields of one line into column-major `out` at row `row`; false
// when the line is not `columns` plain numbers separated by commas.
bool parse_line(const char* p, R_xlen_t row, R_xlen_t rows, int columns,
                double* out) {
  for (int j = 0; j < columns; ++j) {
    while (is_blank(*p)) ++p;
    double value;
    if (*p == ',' || *p == '\0') {
      // An empty field is missing, as read.table() takes it.
      value = NA_REAL;
    } else if (p[0] == 'N' && p[1] == 'A') {
      // NA alone is missing; scan() refuses NAN and the like, so they go
      // the careful way too.
      if (!ends_field(p[2])) return false;
      value = NA_REAL;
      p += 2;
    } else {
      char* end;
      value = R_strtod(p, &end);
      if (end == p) return false;
      p = end;
    }
    while (is_blank(*p)) ++p;
    if (j + 1 < columns) {
      if (*p != ',') return false;
      ++p;
    } else if (*p != '\0') {
      return false;
    }
    out[row + rows * j] = value;
  }
  return true;
}

}  // namespace

extern "C" SEXP ParseCsvLines(SEXP lines, SEXP columns) {
  if (TYPEOF(lines) != STRSXP || TYPEOF(columns) != STRSXP ||
      Rf_xlength(columns) == 0) {
    return R_NilValue;
  }
  R_xlen_t rows = Rf_xlength(lines);
  int count = static_cast<int>(Rf_xlength(columns));
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, rows, count));
  double* out = REAL(result);
  for (R_xlen_t i = 0; i < rows; ++i) {
    SEXP line = STRING_ELT(lines, i);
    if (line == NA_STRING || !parse_line(CHAR(line), i, rows, count, out)) {
      UNPROTECT(1);
      return R_NilValue;
    }
  }
  SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(names, 1, columns);
  Rf_setAttrib(result, R_DimNamesSymbol, names);
  UNPROTECT(2);
  return result;
}
