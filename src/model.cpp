// The entry points of the stream model, and the R object that holds one.
//
// A model reaches R as a zero-length ALTREP raw vector whose first data slot
// is the external pointer to the native model. When R serializes it, it
// saves a plain snapshot list instead; when R reads it back, the snapshot is
// checked and the model rebuilt. A snapshot that fails the check gives a
// holder without a model that keeps the fault's description (and the
// snapshot, so that saving it again keeps what was read), and every entry
// point refuses it. A holder read back whole is marked until R has checked
// the settings it keeps beside the model (ModelSettingsChecked).
#include "boundary.h"
#include "core/merge.h"
#include "core/radius_rule.h"
#include "core/stream_model.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kelpvane {

template <>
const HandleKind& kind_of<StreamModel>() {
  static const HandleKind kind{"kelpvane_model", "model", "ModelRestore"};
  return kind;
}

namespace {

R_altrep_class_t holder_class;

// ---- The holder ------------------------------------------------------------

SEXP new_holder(SEXP pointer, SEXP problem) {
  return R_new_altrep(holder_class, pointer, problem);
}

bool is_holder(SEXP x) {
  return ALTREP(x) && R_altrep_inherits(x, holder_class);
}

// The second slot of a holder: R_NilValue for a usable model, a list of the
// fault and the snapshot for a corrupt one, or this mark for a model read
// back whose R-side settings are not checked yet.
SEXP unchecked_mark() {
  static SEXP mark = Rf_install("kelpvane_settings_unchecked");
  return mark;
}

bool is_corrupt(SEXP holder) { return TYPEOF(R_altrep_data2(holder)) == VECSXP; }

// The model in `holder`, or an error: the corrupt-model class for a holder
// whose snapshot failed its check.
StreamModel& model_of(SEXP holder) {
  if (!is_holder(holder)) {
    throw Rcpp::not_compatible("expecting a kelpvane model holder");
  }
  if (is_corrupt(holder)) {
    throw RError("kelpvane_corrupt_model",
                 CHAR(STRING_ELT(VECTOR_ELT(R_altrep_data2(holder), 0), 0)));
  }
  return live_object<StreamModel>(R_altrep_data1(holder));
}

SEXP hold(std::unique_ptr<StreamModel> model, SEXP mark = R_NilValue) {
  Rcpp::Shield<SEXP> pointer(make_handle(std::move(model)));
  return new_holder(pointer, mark);
}

// ---- Reading a snapshot ----------------------------------------------------

// The names of `list`, read without trusting its attributes to be the
// well-formed pairlist R makes: a damaged file can make them anything.
SEXP names_of(SEXP list) {
  for (SEXP node = ATTRIB(list); node != R_NilValue; node = CDR(node)) {
    if (TYPEOF(node) != LISTSXP || TYPEOF(TAG(node)) != SYMSXP) {
      throw std::invalid_argument("the saved state has damaged attributes");
    }
    if (TAG(node) == R_NamesSymbol) return CAR(node);
  }
  return R_NilValue;
}

// The element of the list `snapshot` named `name`. A damaged file can give
// anything in place of the list, which must not be read as one.
SEXP element(SEXP snapshot, const char* name) {
  if (TYPEOF(snapshot) != VECSXP) {
    throw std::invalid_argument("the saved state is not a list");
  }
  SEXP names = names_of(snapshot);
  if (TYPEOF(names) == STRSXP && Rf_xlength(names) == Rf_xlength(snapshot)) {
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        return VECTOR_ELT(snapshot, i);
      }
    }
  }
  throw std::invalid_argument(std::string("'") + name + "' is missing");
}

std::vector<double> doubles(SEXP snapshot, const char* name) {
  SEXP x = element(snapshot, name);
  if (TYPEOF(x) != REALSXP) {
    throw std::invalid_argument(std::string("'") + name +
                                "' is not a double vector");
  }
  return std::vector<double>(REAL(x), REAL(x) + Rf_xlength(x));
}

double scalar(SEXP snapshot, const char* name) {
  std::vector<double> x = doubles(snapshot, name);
  if (x.size() != 1) {
    throw std::invalid_argument(std::string("'") + name +
                                "' is not a single number");
  }
  return x[0];
}

std::vector<int> integers(SEXP snapshot, const char* name) {
  SEXP x = element(snapshot, name);
  if (TYPEOF(x) != INTSXP) {
    throw std::invalid_argument(std::string("'") + name +
                                "' is not an integer vector");
  }
  return std::vector<int>(INTEGER(x), INTEGER(x) + Rf_xlength(x));
}

// Ids to their positions among the ascending `ids`.
std::vector<double> id_positions(const std::vector<double>& wanted,
                                 const std::vector<double>& ids) {
  std::vector<double> positions(wanted.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    auto at = std::lower_bound(ids.begin(), ids.end(), wanted[k]);
    if (at == ids.end() || *at != wanted[k]) {
      throw std::invalid_argument("a relation names an id that is no center");
    }
    positions[k] = static_cast<double>(at - ids.begin());
  }
  return positions;
}

// Reads each field of a snapshot by its type. A matrix is read with the
// count of columns it has, which the coordinates, saved after the buffer,
// must then match.
class FieldReader {
 public:
  explicit FieldReader(SEXP snapshot) : snapshot_(snapshot) {}

  void operator()(const char* name, bool& x) {
    SEXP value = element(snapshot_, name);
    if (TYPEOF(value) != LGLSXP || Rf_xlength(value) != 1 ||
        LOGICAL(value)[0] == NA_LOGICAL) {
      throw std::invalid_argument(std::string("'") + name +
                                  "' is not TRUE or FALSE");
    }
    x = LOGICAL(value)[0] != 0;
  }
  void operator()(const char* name, double& x) { x = scalar(snapshot_, name); }
  void operator()(const char* name, int& x) {
    std::vector<int> values = integers(snapshot_, name);
    if (values.size() != 1 || values[0] == NA_INTEGER) {
      throw std::invalid_argument(std::string("'") + name +
                                  "' is not a single integer");
    }
    x = values[0];
  }
  void operator()(const char* name, std::vector<double>& x) {
    x = doubles(snapshot_, name);
  }
  void operator()(const char* name, std::vector<int>& x) {
    x = integers(snapshot_, name);
    for (int& value : x) {
      if (value == NA_INTEGER) value = INT_MIN;
    }
  }
  void operator()(const char* name, std::vector<std::string>& x) {
    SEXP texts = element(snapshot_, name);
    if (TYPEOF(texts) != STRSXP) {
      throw std::invalid_argument(std::string("'") + name +
                                  "' is not a character vector");
    }
    for (R_xlen_t j = 0; j < Rf_xlength(texts); ++j) {
      SEXP text = STRING_ELT(texts, j);
      if (text == NA_STRING) {
        throw std::invalid_argument(std::string("'") + name + "' has an NA");
      }
      x.emplace_back(CHAR(text));
    }
  }
  void operator()(const char* name, PointRows<std::vector<double>> x) {
    SEXP m = element(snapshot_, name);
    SEXP dim = Rf_getAttrib(m, R_DimSymbol);
    const std::string what = std::string("'") + name + "'";
    if (TYPEOF(m) != REALSXP || TYPEOF(dim) != INTSXP ||
        Rf_xlength(dim) != 2) {
      throw std::invalid_argument(what + " is not a double matrix");
    }
    const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
    if (n < 0 || d < 0 ||
        static_cast<double>(n) * d != static_cast<double>(Rf_xlength(m))) {
      throw std::invalid_argument(what + " has a 'dim' that does not match "
                                  "its length");
    }
    x.cells.resize(static_cast<std::size_t>(n) * d);
    const double* values = REAL(m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < d; ++j) {
        x.cells[static_cast<std::size_t>(i) * d + j] =
            values[i + static_cast<R_xlen_t>(j) * n];
      }
    }
    if (n > 0) matrices_.push_back({name, static_cast<std::size_t>(d)});
  }

  template <typename Value>
  void operator()(const char* name, Added<Value> x) {
    if (has(name)) (*this)(name, x.value);
  }

  bool has(const char* name) const {
    SEXP names = names_of(snapshot_);
    if (TYPEOF(names) != STRSXP) return false;
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return true;
    }
    return false;
  }

  // Throws unless every matrix with rows has `columns` columns.
  void check_columns(std::size_t columns) const {
    for (const auto& matrix : matrices_) {
      if (matrix.second != columns) {
        throw std::invalid_argument(std::string("'") + matrix.first +
                                    "' does not have one column per "
                                    "coordinate");
      }
    }
  }

 private:
  SEXP snapshot_;
  std::vector<std::pair<const char*, std::size_t>> matrices_;
};

std::unique_ptr<StreamModel> model_from(SEXP snapshot) {
  if (TYPEOF(snapshot) != VECSXP) {
    throw std::invalid_argument("the snapshot is not a list");
  }
  std::vector<int> version = integers(snapshot, "version");
  if (version.size() != 1 || version[0] != 1) {
    throw std::invalid_argument("'version' is not 1");
  }
  ModelContents c;
  FieldReader reader(snapshot);
  for_each_field(c, reader);
  reader.check_columns(c.coordinates.size());
  // A model saved by 0.2.0 counted its points.
  if (!reader.has("points")) c.points = c.clock;
  // Checked here only for the lookup; the model checks the rest.
  if (!std::is_sorted(c.ids.begin(), c.ids.end())) {
    throw std::invalid_argument("'ids' is not increasing");
  }
  c.relation_a = id_positions(c.relation_a, c.ids);
  c.relation_b = id_positions(c.relation_b, c.ids);
  return std::make_unique<StreamModel>(c);
}

// ---- Writing a snapshot ----------------------------------------------------
//
// These allocate R objects and so may raise an R error: they run where no
// C++ object with a destructor is alive (see in_r()).

SEXP real_vector(const std::vector<double>& x) {
  SEXP v = Rf_allocVector(REALSXP, x.size());
  std::copy(x.begin(), x.end(), REAL(v));
  return v;
}

SEXP integer_vector_of(const std::vector<int>& x) {
  SEXP v = Rf_allocVector(INTSXP, x.size());
  int* out = INTEGER(v);
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = x[i] == INT_MIN ? NA_INTEGER : x[i];
  }
  return v;
}

// Rows of `d` values, row after row, as an R matrix.
SEXP matrix_of(const std::vector<double>& cells, std::size_t d) {
  const std::size_t n = d == 0 ? 0 : cells.size() / d;
  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, n, d));
  double* out = REAL(m);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) out[i + j * n] = cells[i * d + j];
  }
  UNPROTECT(1);
  return m;
}

SEXP strings(const std::vector<std::string>& texts) {
  SEXP v = PROTECT(Rf_allocVector(STRSXP, texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SET_STRING_ELT(v, i, Rf_mkCharCE(texts[i].c_str(), CE_UTF8));
  }
  UNPROTECT(1);
  return v;
}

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

// Writes each field of contents whose matrices have `d` columns.
struct FieldWriter {
  ListBuilder& list;
  std::size_t d;

  void operator()(const char* name, bool x) {
    list.add(name, Rf_ScalarLogical(x));
  }
  void operator()(const char* name, double x) {
    list.add(name, Rf_ScalarReal(x));
  }
  void operator()(const char* name, int x) {
    list.add(name, Rf_ScalarInteger(x));
  }
  void operator()(const char* name, const std::vector<double>& x) {
    list.add(name, real_vector(x));
  }
  void operator()(const char* name, const std::vector<int>& x) {
    list.add(name, integer_vector_of(x));
  }
  void operator()(const char* name, const std::vector<std::string>& x) {
    list.add(name, strings(x));
  }
  void operator()(const char* name, PointRows<const std::vector<double>> x) {
    list.add(name, matrix_of(x.cells, d));
  }
  template <typename Value>
  void operator()(const char* name, Added<Value> x) {
    (*this)(name, x.value);
  }
};

std::size_t field_count() {
  std::size_t count = 0;
  ModelContents c;
  for_each_field(c, [&](const char*, const auto&) { ++count; });
  return count;
}

SEXP snapshot_of(const StreamModel& model) {
  ModelContents c = model.contents();
  for (std::size_t k = 0; k < c.relation_a.size(); ++k) {
    c.relation_a[k] = c.ids[static_cast<std::size_t>(c.relation_a[k])];
    c.relation_b[k] = c.ids[static_cast<std::size_t>(c.relation_b[k])];
  }
  const std::size_t fields = field_count();
  const ModelContents& saved = c;
  return in_r([&] {
    ListBuilder list(1 + fields);
    list.add("version", Rf_ScalarInteger(1));
    for_each_field(saved, FieldWriter{list, saved.coordinates.size()});
    return list.done();
  });
}

// ---- ALTREP methods --------------------------------------------------------

R_xlen_t holder_length(SEXP) { return 0; }

// Nothing to point at, but some of R's code asks for the pointer of every
// vector, even an empty one.
void* holder_dataptr(SEXP, Rboolean) {
  static Rbyte none;
  return &none;
}

const void* holder_dataptr_or_null(SEXP) { return holder_dataptr(nullptr, FALSE); }

// The snapshot; a corrupt holder saves the snapshot it was read from.
SEXP holder_state(SEXP holder) {
  if (is_corrupt(holder)) return VECTOR_ELT(R_altrep_data2(holder), 1);
  SEXP pointer = R_altrep_data1(holder);
  void* address = R_ExternalPtrAddr(pointer);
  if (address == nullptr) return R_NilValue;
  return guarded(
      [&] { return snapshot_of(*static_cast<StreamModel*>(address)); });
}

SEXP corrupt_holder(const char* message, SEXP state) {
  SEXP problem = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(problem, 0, Rf_mkString(message));
  SET_VECTOR_ELT(problem, 1, state);
  SEXP holder = new_holder(R_NilValue, problem);
  UNPROTECT(1);
  return holder;
}

SEXP holder_unserialize(SEXP, SEXP state) {
  std::string fault;
  try {
    return hold(model_from(state), unchecked_mark());
  } catch (std::exception& e) {
    fault = e.what();
  }
  return corrupt_holder(fault.c_str(), state);
}

// A copy shares the model, as copies of an environment share it: the model
// is changed in place, never through copies of its holder.
SEXP holder_duplicate(SEXP holder, Rboolean) {
  return new_holder(R_altrep_data1(holder), R_altrep_data2(holder));
}

Rboolean holder_inspect(SEXP holder, int, int, int,
                        void (*)(SEXP, int, int, int)) {
  Rprintf(" kelpvane model%s\n", is_corrupt(holder) ? " (corrupt)" : "");
  return TRUE;
}

// ---- Arguments -------------------------------------------------------------

// A double matrix's cells and shape, checked against its length.
struct Rows {
  const double* cells;
  std::size_t rows, columns;
};

Rows rows_argument(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) {
    throw std::invalid_argument("'x' must be a double matrix");
  }
  const int n = INTEGER(dim)[0], d = INTEGER(dim)[1];
  if (n < 0 || d < 0 ||
      static_cast<double>(n) * d != static_cast<double>(Rf_xlength(x))) {
    throw std::invalid_argument("'x' has a 'dim' that does not match its "
                                "length");
  }
  return Rows{REAL(x), static_cast<std::size_t>(n),
              static_cast<std::size_t>(d)};
}

void check_columns(const StreamModel& model, const Rows& x) {
  if (model.dimension() != 0 && x.columns != model.dimension()) {
    throw std::invalid_argument(
        "'x' has " + std::to_string(x.columns) + " columns, the model " +
        std::to_string(model.dimension()));
  }
  if (x.columns == 0) throw std::invalid_argument("'x' has no columns");
}

// The column names, or x1, x2, ... for NULL.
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
    texts.emplace_back(Rf_translateCharUTF8(text));
  }
  return texts;
}

// A row number from 1 to `limit`.
std::size_t row_number(SEXP x, const char* name, std::size_t limit) {
  const double value = numeric_value(x, name);
  if (!(value >= 1 && value <= static_cast<double>(limit) &&
        value == static_cast<double>(static_cast<std::size_t>(value)))) {
    throw std::invalid_argument(std::string("'") + name + "' must be a row "
                                "number from 1 to " + std::to_string(limit));
  }
  return static_cast<std::size_t>(value);
}

bool flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    throw std::invalid_argument(std::string("'") + name +
                                "' must be TRUE or FALSE");
  }
  return LOGICAL(x)[0] != 0;
}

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

// The model in `holder` when it can be used, else null.
StreamModel* usable_model(SEXP holder) {
  if (!is_holder(holder) || R_altrep_data2(holder) != R_NilValue) {
    return nullptr;
  }
  SEXP pointer = R_altrep_data1(holder);
  if (TYPEOF(pointer) != EXTPTRSXP) return nullptr;
  return static_cast<StreamModel*>(R_ExternalPtrAddr(pointer));
}

// Whether the bytes of `text` are UTF-8 as they are: marked so, or ASCII.
bool is_utf8_text(SEXP text) {
  if (Rf_getCharCE(text) == CE_UTF8) return true;
  for (const char* c = CHAR(text); *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return false;
  }
  return true;
}

// Whether `x` is a double matrix of the model's width whose column names,
// if it has any, are the model's coordinates in order: rows that need no
// matching of columns. One check per call, whatever the number of rows.
bool has_model_columns(const StreamModel& model, SEXP x) {
  const std::size_t d = model.dimension();
  if (d == 0 || TYPEOF(x) != REALSXP) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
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

// How the model's readings group: a double vector of the method (1
// density, 2 relations, 3 k-means, 4 joined), k (0 for none), min_weight,
// alpha and whether strength is absolute (1) or relative (0).
MacroSettings macro_settings(SEXP x) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 5) {
    throw std::invalid_argument("'settings' must be a double vector of 5");
  }
  const double* v = REAL(x);
  if (!(v[0] == 1 || v[0] == 2 || v[0] == 3 || v[0] == 4) ||
      !(v[1] >= 0 && v[1] < INT_MAX && v[1] == std::floor(v[1])) ||
      (v[0] == 3 && v[1] == 0) || !(v[2] >= 0 && std::isfinite(v[2])) ||
      !(v[3] >= 0 && v[3] <= 1) || !(v[4] == 0 || v[4] == 1)) {
    throw std::invalid_argument("'settings' holds a value out of range");
  }
  MacroSettings settings;
  settings.method = v[0] == 1   ? MacroMethod::density
                    : v[0] == 2 ? MacroMethod::relations
                    : v[0] == 3 ? MacroMethod::kmeans
                                : MacroMethod::joined;
  settings.k = static_cast<int>(v[1]);
  settings.min_weight = v[2];
  settings.alpha = v[3];
  settings.absolute_strength = v[4] == 1;
  return settings;
}

// The grouped model readers of `holder` see (the provisional one while it
// warms up, see StreamModel::readable()): a model with no points yet has no
// micro-clusters to group.
StreamModel& grouped(SEXP holder, SEXP settings) {
  StreamModel& model = model_of(holder).readable();
  const MacroSettings parsed = macro_settings(settings);
  if (!model.warming_up()) model.group(parsed);
  return model;
}

int r_label(int label) { return label == kNoLabel ? NA_INTEGER : label; }

}  // namespace

void register_model_class(DllInfo* dll) {
  holder_class = R_make_altraw_class("kelpvane_model", "kelpvane", dll);
  R_set_altrep_Length_method(holder_class, holder_length);
  R_set_altrep_Serialized_state_method(holder_class, holder_state);
  R_set_altrep_Unserialize_method(holder_class, holder_unserialize);
  R_set_altrep_Duplicate_method(holder_class, holder_duplicate);
  R_set_altrep_Inspect_method(holder_class, holder_inspect);
  R_set_altvec_Dataptr_method(holder_class, holder_dataptr);
  R_set_altvec_Dataptr_or_null_method(holder_class, holder_dataptr_or_null);
}

}  // namespace kelpvane

using namespace kelpvane;

extern "C" SEXP ModelCreate(SEXP radius, SEXP lambda, SEXP gap,
                            SEXP relation_floor, SEXP scaled, SEXP warmup) {
  return guarded([&] {
    ModelContents c;
    c.parameters = ModelParameters{numeric_value(radius, "radius"),
                                   numeric_value(lambda, "lambda"),
                                   numeric_value(gap, "gap"),
                                   numeric_value(relation_floor, "relation_floor"),
                                   flag(scaled, "scaled")};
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
    // The warm-up's news rides on the count, so that a call with none costs
    // nothing more.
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
      UNPROTECT(1);
      return count;
    });
  });
}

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
    if (std::strcmp(field, "centre") == 0 || std::strcmp(field, "spread") == 0) {
      const StreamModel& readable = model.readable();
      const std::vector<double>& values = std::strcmp(field, "centre") == 0
                                              ? readable.centre()
                                              : readable.spread();
      if (values.empty()) return R_NilValue;
      return in_r([&] {
        SEXP named = PROTECT(real_vector(values));
        Rf_setAttrib(named, R_NamesSymbol, strings(model.coordinates()));
        UNPROTECT(1);
        return named;
      });
    }
    if (std::strcmp(field, "grouped") == 0) {
      return Rf_ScalarLogical(model.readable().grouping_kept());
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

extern "C" SEXP ModelState(SEXP holder, SEXP settings) {
  return guarded([&] {
    const StreamModel& model = grouped(holder, settings);
    const std::vector<std::size_t> slots = model.slots_by_id();
    const std::size_t n = slots.size(), d = model.dimension();
    std::vector<std::size_t> row_of(n == 0 ? 0 : *std::max_element(
                                                     slots.begin(), slots.end()) + 1);
    for (std::size_t i = 0; i < n; ++i) row_of[slots[i]] = i;
    std::vector<std::pair<std::pair<int, int>, double>> pairs;
    pairs.reserve(model.relations().size());
    const double scale = model.relation_scale();
    model.relations().for_each([&](std::size_t a, std::size_t b, double w) {
      std::size_t i = row_of[a], j = row_of[b];
      if (i > j) std::swap(i, j);
      pairs.push_back({{static_cast<int>(i + 1), static_cast<int>(j + 1)},
                       w * scale});
    });
    std::sort(pairs.begin(), pairs.end());
    return in_r([&] {
      SEXP ids = PROTECT(Rf_allocVector(REALSXP, n));
      SEXP centers = PROTECT(Rf_allocMatrix(REALSXP, n, d));
      SEXP weights = PROTECT(Rf_allocVector(REALSXP, n));
      SEXP recent_weights = PROTECT(Rf_allocVector(REALSXP, n));
      SEXP labels = PROTECT(Rf_allocVector(INTSXP, n));
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = slots[i];
        REAL(ids)[i] = static_cast<double>(model.id(slot));
        const double* p = model.position(slot);
        for (std::size_t j = 0; j < d; ++j) {
          REAL(centers)[i + j * n] =
              model.to_data_units(p[j] + model.origin()[j], j);
        }
        REAL(weights)[i] = model.current_weight(slot);
        REAL(recent_weights)[i] = model.current_recent_weight(slot);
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
        INTEGER(VECTOR_ELT(columns, 0))[k] = pairs[k].first.first;
        INTEGER(VECTOR_ELT(columns, 1))[k] = pairs[k].first.second;
        REAL(VECTOR_ELT(columns, 2))[k] = pairs[k].second;
      }
      SEXP relation_names = PROTECT(Rf_allocVector(STRSXP, 3));
      SET_STRING_ELT(relation_names, 0, Rf_mkChar("a"));
      SET_STRING_ELT(relation_names, 1, Rf_mkChar("b"));
      SET_STRING_ELT(relation_names, 2, Rf_mkChar("weight"));
      SEXP relations = PROTECT(make_data_frame(columns, relation_names));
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

// The strong micro-clusters' ids and macro-cluster numbers, in id order.
extern "C" SEXP ModelMacro(SEXP holder, SEXP settings) {
  return guarded([&] {
    const StreamModel& model = grouped(holder, settings);
    const std::vector<std::size_t>& slots = model.strong_slots();
    const std::size_t n = model.warming_up() ? 0 : slots.size();
    return in_r([&] {
      SEXP columns = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(columns, 0, Rf_allocVector(REALSXP, n));
      SET_VECTOR_ELT(columns, 1, Rf_allocVector(INTSXP, n));
      double* ids = REAL(VECTOR_ELT(columns, 0));
      int* macro = INTEGER(VECTOR_ELT(columns, 1));
      for (std::size_t i = 0; i < n; ++i) {
        ids[i] = static_cast<double>(model.id(slots[i]));
        macro[i] = r_label(model.label(slots[i]));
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

namespace {

// The macro-cluster of each row of `x` by `rule` (1 reach, 2 radius, 3
// nearest); NA for none. Grouped by `settings` first, or by the kept
// grouping for NULL.
SEXP predicted_labels(StreamModel& model, SEXP x, SEXP settings, SEXP rule) {
  const Rows rows = rows_argument(x);
  const double code = numeric_value(rule, "rule");
  if (!(code == 1 || code == 2 || code == 3)) {
    throw std::invalid_argument("'rule' must be 1, 2 or 3");
  }
  const AssignRule assign = static_cast<AssignRule>(static_cast<int>(code));
  check_columns(model, rows);
  if (!model.warming_up() && settings != R_NilValue) {
    model.group(macro_settings(settings));
  }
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
extern "C" SEXP ModelPredict(SEXP holder, SEXP x, SEXP settings, SEXP rule) {
  return guarded([&] {
    return predicted_labels(model_of(holder).readable(), x, settings, rule);
  });
}

// The fast way of predict(): as ModelPredict by the grouping the model
// keeps, or NULL when the careful way is needed, which is taken then: a
// model that cannot be used, is still choosing its radius or has changed
// since it last grouped (a model's settings never change, so the kept
// grouping is the one they give), rows that are not a double matrix of the
// model's coordinates.
extern "C" SEXP ModelPredictRows(SEXP holder, SEXP x, SEXP rule) {
  StreamModel* model = usable_model(holder);
  if (model == nullptr || model->warming_up() || !model->grouping_kept() ||
      !has_model_columns(*model, x)) {
    return R_NilValue;
  }
  return guarded([&] { return predicted_labels(*model, x, R_NilValue, rule); });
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

extern "C" SEXP ChooseRadius(SEXP x) {
  return guarded([&] {
    const Rows rows = rows_argument(x);
    std::vector<double> cells(rows.rows * rows.columns);
    for (std::size_t i = 0; i < rows.rows; ++i) {
      for (std::size_t j = 0; j < rows.columns; ++j) {
        cells[i * rows.columns + j] = rows.cells[i + j * rows.rows];
      }
    }
    const double radius = choose_radius(cells, rows.columns);
    return in_r([&] { return Rf_ScalarReal(std::isnan(radius) ? NA_REAL : radius); });
  });
}

extern "C" SEXP ModelSnapshot(SEXP holder) {
  return guarded([&] { return snapshot_of(model_of(holder)); });
}

extern "C" SEXP ModelRestore(SEXP snapshot) {
  return guarded([&] {
    try {
      return hold(model_from(snapshot));
    } catch (std::invalid_argument& e) {
      throw RError("kelpvane_corrupt_model", e.what());
    }
  });
}

// Why the model in `holder` cannot be used, NA when it was read back and R
// has yet to check its settings, or NULL. Anything but a holder is a model
// whose native part R did not rebuild when it read it, for instance because
// the saved class name was damaged.
extern "C" SEXP ModelProblem(SEXP holder) {
  return guarded([&]() -> SEXP {
    if (!is_holder(holder)) {
      return Rf_mkString("its native part was not rebuilt when it was read");
    }
    if (is_corrupt(holder)) return VECTOR_ELT(R_altrep_data2(holder), 0);
    if (handle_address(R_altrep_data1(holder), kind_of<StreamModel>()) ==
        nullptr) {
      return Rf_mkString("its native state was lost");
    }
    if (R_altrep_data2(holder) == unchecked_mark()) {
      return Rf_ScalarString(NA_STRING);
    }
    return R_NilValue;
  });
}

// Records that R found the settings of a model read back valid, so that
// later uses need not check them again.
extern "C" SEXP ModelSettingsChecked(SEXP holder) {
  return guarded([&] {
    model_of(holder);
    R_set_altrep_data2(holder, R_NilValue);
    return R_NilValue;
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

// Whether `x` can be read by the model as it is (see has_model_columns());
// FALSE also for a model that cannot be used, which the careful way reports.
extern "C" SEXP ModelTakesRows(SEXP holder, SEXP x) {
  const StreamModel* model = usable_model(holder);
  return Rf_ScalarLogical(model != nullptr && has_model_columns(*model, x));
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
