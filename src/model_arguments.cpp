// The checks of what the model's calls are given: rows of points and their
// columns, row numbers, coordinate names, flags and the settings of the
// macro step.
#include "model_glue.h"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace kelpvane {

namespace {

// Whether the bytes of `text` are UTF-8 as they are: marked so, or ASCII.
bool is_utf8_text(SEXP text) {
  // R leaves ASCII strings unmarked, so plain names need the byte scan below. An unmarked name
  // with a byte of 0x80 or more gives false even if it happens to be valid UTF-8.
  if (Rf_getCharCE(text) == CE_UTF8) return true;
  for (const char* c = CHAR(text); *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Rows rows_argument(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) {
    throw std::invalid_argument("'x' must be a double matrix");
  }
  // An NA dimension is INT_MIN as an int, so the negative test refuses it too.
  const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
  // The product is taken in double because it can overflow an int: 50000 rows by 50000 columns
  // make 2.5e9 cells.
  if (n < 0 || d < 0 ||
      static_cast<double>(n) * d != static_cast<double>(Rf_xlength(x))) {
    throw std::invalid_argument("'x' has a 'dim' that does not match its "
                                "length");
  }
  // The cells are R's own memory, column after column, and are not copied, so the result is valid
  // only while `x` is kept alive.
  return Rows{REAL(x), static_cast<std::size_t>(n),
              static_cast<std::size_t>(d)};
}

void check_columns(const StreamModel& model, const Rows& x) {
  // A model of dimension 0 takes any width except zero, which the last check refuses.
  if (model.dimension() != 0 && x.columns != model.dimension()) {
    throw std::invalid_argument(
        "'x' has " + std::to_string(x.columns) + " columns, the model " +
        std::to_string(model.dimension()));
  }
  if (x.columns == 0) throw std::invalid_argument("'x' has no columns");
}

std::vector<std::string> coordinate_names(SEXP names, std::size_t columns) {
  std::vector<std::string> texts;
  if (Rf_isNull(names)) {
    for (std::size_t j = 1; j <= columns; ++j) {
      texts.push_back("x" + std::to_string(j));
    }
    return texts;
  }
  if (TYPEOF(names) != STRSXP ||
      static_cast<std::size_t>(Rf_xlength(names)) != columns) {
    throw std::invalid_argument("'names' must be NULL or a character vector "
                                "with one name per column");
  }
  for (std::size_t j = 0; j < columns; ++j) {
    SEXP text = STRING_ELT(names, j);
    if (text == NA_STRING) throw std::invalid_argument("'names' has an NA");
    // The translated text may sit in R's transient memory, so it is copied into a std::string at
    // once.
    texts.emplace_back(Rf_translateCharUTF8(text));
  }
  return texts;
}

std::size_t row_number(SEXP x, const char* name, std::size_t limit) {
  const double value = numeric_value(x, name);
  // Written as a negated condition so that NaN, which fails every comparison, is refused. The
  // range is tested before the cast, which would be undefined for a value that size_t cannot hold.
  // 2.5 casts to 2, differs and is refused; a limit of 0 refuses every number.
  if (!(value >= 1 && value <= static_cast<double>(limit) &&
        value == static_cast<double>(static_cast<std::size_t>(value)))) {
    throw std::invalid_argument(std::string("'") + name + "' must be a row "
                                "number from 1 to " + std::to_string(limit));
  }
  // The number stays one-based; a caller that indexes from 0 must subtract 1.
  return static_cast<std::size_t>(value);
}

bool flag(SEXP x, const char* name) {
  // NA has to be refused here, since it is a nonzero int and would otherwise be returned as true.
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    throw std::invalid_argument(std::string("'") + name +
                                "' must be TRUE or FALSE");
  }
  return LOGICAL(x)[0] != 0;
}

bool has_model_columns(const StreamModel& model, SEXP x) {
  const std::size_t d = model.dimension();
  // A class on doubles (bit64's integers, dates, durations) means they are
  // not plain numbers: the careful way reads or refuses them.
  if (d == 0 || TYPEOF(x) != REALSXP || OBJECT(x)) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // A mismatch returns false instead of throwing, so this check never reports a bad argument
  // itself.
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
      INTEGER(dim)[1] != static_cast<int>(d) || INTEGER(dim)[0] < 0) {
    return false;
  }
  SEXP dimnames = Rf_getAttrib(x, R_DimNamesSymbol);
  if (dimnames == R_NilValue) return true;
  if (TYPEOF(dimnames) != VECSXP || Rf_xlength(dimnames) != 2) return false;
  SEXP names = VECTOR_ELT(dimnames, 1);
  if (names == R_NilValue) return true;
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) != static_cast<R_xlen_t>(d)) {
    return false;
  }
  // Names are compared by position, so the right names in another order also give false.
  const std::vector<std::string>& coordinates = model.coordinates();
  for (std::size_t j = 0; j < d; ++j) {
    SEXP name = STRING_ELT(names, j);
    // The coordinates are UTF-8; a name in another encoding goes the
    // careful way, which translates it.
    if (name == NA_STRING || !is_utf8_text(name) ||
        coordinates[j] != CHAR(name)) {
      return false;
    }
  }
  return true;
}

MacroSettings macro_settings(SEXP x) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 5) {
    throw std::invalid_argument("'settings' must be a double vector of 5");
  }
  const double* v = REAL(x);
  // Each test is a negated range, which refuses NaN as well. The bound on k keeps its cast to int
  // defined, and method 3 is refused without a k.
  if (!(v[0] >= 1 && v[0] <= kMacroMethods && v[0] == std::floor(v[0])) ||
      !(v[1] >= 0 && v[1] < INT_MAX && v[1] == std::floor(v[1])) ||
      (v[0] == 3 && v[1] == 0) || !(v[2] >= 0 && std::isfinite(v[2])) ||
      !(v[3] >= 0 && v[3] <= 1) || !(v[4] == 0 || v[4] == 1)) {
    throw std::invalid_argument("'settings' holds a value out of range");
  }
  MacroSettings settings;
  // R counts the methods from 1 and the enum from 0, so 3 becomes the enumerator of value 2.
  settings.method = static_cast<MacroMethod>(static_cast<int>(v[0]) - 1);
  settings.k = static_cast<int>(v[1]);
  settings.min_weight = v[2];
  settings.alpha = v[3];
  settings.absolute_strength = v[4] == 1;
  return settings;
}

}  // namespace kelpvane
