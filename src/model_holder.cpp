// The R object that holds a stream model, its saved state, and the entry
// points on them.
//
// A model reaches R as a zero-length ALTREP raw vector whose first data slot
// is the external pointer to the native model. When R serializes it, it
// saves a plain snapshot list instead; when R reads it back, the snapshot is
// checked and the model rebuilt. A snapshot that fails the check gives a
// holder without a model that keeps the fault's description (and the
// snapshot, so that saving it again keeps what was read), and every entry
// point refuses it. A holder read back whole is marked until R has checked
// the settings it keeps beside the model (ModelSettingsChecked).
#include "model_glue.h"

#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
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

}  // namespace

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

SEXP hold(std::unique_ptr<StreamModel> model, SEXP mark) {
  Rcpp::Shield<SEXP> pointer(make_handle(std::move(model)));
  return new_holder(pointer, mark);
}

StreamModel* usable_model(SEXP holder) {
  if (!is_holder(holder) || R_altrep_data2(holder) != R_NilValue) {
    return nullptr;
  }
  SEXP pointer = R_altrep_data1(holder);
  if (TYPEOF(pointer) != EXTPTRSXP) return nullptr;
  return static_cast<StreamModel*>(R_ExternalPtrAddr(pointer));
}

SEXP holder_in(SEXP object) {
  static SEXP model_symbol = Rf_install("model");
  if (TYPEOF(object) != ENVSXP || !Rf_inherits(object, "kelpvane")) {
    return R_NilValue;
  }
  SEXP holder = Rf_findVarInFrame3(object, model_symbol, TRUE);
  return holder == R_UnboundValue ? R_NilValue : holder;
}

namespace {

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

// Ids to their positions among the ascending `ids`. Whole ids from 0 to
// not far beyond their count are looked up in a table by id, others by
// bisection.
std::vector<double> id_positions(const std::vector<double>& wanted,
                                 const std::vector<double>& ids) {
  const double table_size = 4.0 * static_cast<double>(ids.size()) + 64;
  const bool by_table =
      std::all_of(ids.begin(), ids.end(), [&](double id) {
        return id >= 0 && id < table_size && id == std::floor(id);
      });
  std::vector<double> position_of;
  if (by_table) {
    position_of.assign(static_cast<std::size_t>(table_size), -1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      position_of[static_cast<std::size_t>(ids[i])] = static_cast<double>(i);
    }
  }
  std::vector<double> positions(wanted.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const double id = wanted[k];
    double at = -1;
    if (by_table) {
      if (id >= 0 && id < table_size && id == std::floor(id)) {
        at = position_of[static_cast<std::size_t>(id)];
      }
    } else {
      auto found = std::lower_bound(ids.begin(), ids.end(), id);
      if (found != ids.end() && *found == id) {
        at = static_cast<double>(found - ids.begin());
      }
    }
    if (at < 0) {
      throw std::invalid_argument("a relation names an id that is no center");
    }
    positions[k] = at;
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

}  // namespace

// ---- Writing a snapshot ----------------------------------------------------
//
// These allocate R objects and so may raise an R error: they run where no
// C++ object with a destructor is alive (see in_r()).

SEXP real_vector(const std::vector<double>& x) {
  SEXP v = Rf_allocVector(REALSXP, x.size());
  std::copy(x.begin(), x.end(), REAL(v));
  return v;
}

SEXP strings(const std::vector<std::string>& texts) {
  SEXP v = PROTECT(Rf_allocVector(STRSXP, texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SET_STRING_ELT(v, i, Rf_mkCharCE(texts[i].c_str(), CE_UTF8));
  }
  UNPROTECT(1);
  return v;
}

namespace {

SEXP integer_vector_of(const std::vector<int>& x) {
  SEXP v = Rf_allocVector(INTSXP, x.size());
  int* out = INTEGER(v);
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = x[i] == INT_MIN ? NA_INTEGER : x[i];
  }
  return v;
}

// Rows of `d` values, row after row, as an R matrix. It runs inside in_r(),
// so a size R's int dimensions cannot hold is an R error there.
SEXP matrix_of(const std::vector<double>& cells, std::size_t d) {
  const std::size_t n = d == 0 ? 0 : cells.size() / d;
  if (n > INT_MAX || d > INT_MAX) {
    Rf_error("a matrix of more than 2147483647 rows or columns");
  }
  SEXP m = PROTECT(
      Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(d)));
  double* out = REAL(m);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) out[i + j * n] = cells[i * d + j];
  }
  UNPROTECT(1);
  return m;
}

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

// An independent copy of the model in `holder`.
extern "C" SEXP ModelCopy(SEXP holder) {
  return guarded([&] { return hold(std::make_unique<StreamModel>(model_of(holder))); });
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
