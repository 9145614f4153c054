// The center index: cluster centers in an exact KD-tree, and its entry points.
#include "../boundary.h"

#include <flann/flann.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelpvane {

// A center's id: the number of centers inserted into its index before it.
using PointId = std::size_t;

// Cluster centers of one fixed dimension under squared Euclidean distance, in
// single precision, searched exactly by a single KD-tree that is rebuilt at
// every insertion. FLANN keeps pointers to the point buffers rather than
// copies, so the buffers are owned here and outlive every center that can
// still reach them.
class CenterIndex {
 public:
  // An index of one center, id 0.
  CenterIndex(std::unique_ptr<float[]> point, std::size_t dimension)
      : dimension_(dimension), issued_(1) {
    float* buffer = point.get();
    buffers_.emplace(0, std::move(point));
    build(buffer, 1);
  }

  // An index over the rows of one row-major block, ids 0 to rows - 1.
  CenterIndex(std::unique_ptr<float[]> block, std::size_t rows,
              std::size_t dimension)
      : dimension_(dimension), issued_(rows), block_(std::move(block)) {
    build(block_.get(), rows);
  }

  CenterIndex(const CenterIndex&) = delete;
  CenterIndex& operator=(const CenterIndex&) = delete;

  // After a failed rebuild FLANN's tree points into freed memory, so even
  // deleting the index would touch it: leak it instead.
  ~CenterIndex() {
    if (unusable_) index_.release();
  }

  std::size_t dimension() const { return dimension_; }
  bool unusable() const { return unusable_; }

  // The stored coordinates of a center, also of one marked since the last
  // rebuild; null when `id` names no stored center. Writes show in searches
  // only after the next rebuild.
  float* stored_row(PointId id) {
    // Before its first removal FLANN reads any id as a position, unchecked.
    if (id >= issued_) return nullptr;
    return index_->getPoint(id);
  }

  // Marks a live center removed: searches skip it at once and the next
  // rebuild drops it. Ids naming no live center are passed over.
  void remove(PointId id) {
    if (marked_.count(id) != 0 || stored_row(id) == nullptr) return;
    index_->removePoint(id);
    marked_.insert(id);
  }

  // Ids of up to k live centers nearest to `query`, in no particular order.
  // FLANN sets aside room for k results and cannot search for none, so k is
  // first cut to the number of live centers.
  std::vector<PointId> nearest(const float* query, std::size_t k) const {
    k = std::min(k, index_->size());
    if (k == 0) return {};
    std::vector<std::vector<std::size_t>> ids;
    std::vector<std::vector<float>> distances;
    index_->knnSearch(query_matrix(query), ids, distances, k, exact());
    return std::move(ids[0]);
  }

  // Live centers whose squared distance to `query` is below `bound`,
  // measured on the coordinates of the last rebuild: ids and distances,
  // nearest first, equal distances in id order. They stay in found_ids() and
  // found_distances() until the next search, which reuses their memory.
  void within(const float* query, float bound) const {
    index_->radiusSearch(query_matrix(query), found_ids_, found_distances_,
                         bound, exact());
  }
  const std::vector<PointId>& found_ids() const { return found_ids_[0]; }
  const std::vector<float>& found_distances() const {
    return found_distances_[0];
  }

  // Pulls each found center toward `query` by the weighted mean
  // (c * w + q / b) / (w + 1 / b) in single precision, b being the number
  // found; a center whose pulled position would lie closer than `radius` to
  // another one's stays where it is. Nothing moves when a pulled position
  // would not be finite, since such a center would break later searches.
  void pull(const float* query, double radius, const std::vector<PointId>& ids,
            const std::vector<float>& weights) {
    const std::size_t found = ids.size();
    const std::size_t n = dimension_;
    const float share = 1.0f / static_cast<float>(found);
    std::vector<float*> rows(found);
    std::vector<float> pulled(found * n);
    for (std::size_t k = 0; k < found; ++k) {
      rows[k] = stored_row(ids[k]);
      const float weight = weights[k];
      for (std::size_t j = 0; j < n; ++j) {
        float& to = pulled[k * n + j];
        to = (rows[k][j] * weight + share * query[j]) / (share + weight);
        if (!std::isfinite(to)) {
          throw std::invalid_argument(
              "the weight of center " + std::to_string(ids[k]) +
              " in 'weights' would move it to a non-finite position");
        }
      }
    }
    const double bound = radius * radius;
    std::vector<bool> blocked(found, false);
    for (std::size_t k = 0; k < found; ++k) {
      for (std::size_t i = 0; i < k; ++i) {
        float squared = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
          const float difference = pulled[k * n + j] - pulled[i * n + j];
          squared += difference * difference;
        }
        if (bound > static_cast<double>(squared)) {
          blocked[k] = blocked[i] = true;
        }
      }
    }
    for (std::size_t k = 0; k < found; ++k) {
      if (blocked[k]) continue;
      std::copy_n(&pulled[k * n], n, rows[k]);
    }
  }

  // Appends a center of dimension() coordinates and rebuilds the whole tree,
  // which also drops the centers marked removed since the last rebuild.
  void add(std::unique_ptr<float[]> point) {
    float* buffer = point.get();
    buffers_.emplace(issued_, std::move(point));
    unusable_ = true;
    index_->addPoints(flann::Matrix<float>(buffer, 1, dimension_), 2.0f);
    unusable_ = false;
    ++issued_;
    for (PointId id : marked_) buffers_.erase(id);
    marked_.clear();
  }

 private:
  void build(float* rows, std::size_t count) {
    index_.reset(new flann::Index<flann::L2<float>>(
        flann::Matrix<float>(rows, count, dimension_),
        flann::KDTreeSingleIndexParams(10, true)));
    index_->buildIndex();
  }

  flann::Matrix<float> query_matrix(const float* query) const {
    return flann::Matrix<float>(const_cast<float*>(query), 1, dimension_);
  }

  // Unlimited checks, no approximation, sorted results, one core.
  static flann::SearchParams exact() {
    return flann::SearchParams(-1, 0.0f, true);
  }

  std::unique_ptr<flann::Index<flann::L2<float>>> index_;
  std::size_t dimension_;
  PointId issued_;
  // Point buffers by id; a restored index keeps its rows in block_ instead.
  std::unordered_map<PointId, std::unique_ptr<float[]>> buffers_;
  std::unique_ptr<float[]> block_;
  // Centers marked removed since the last rebuild, which will drop them.
  std::unordered_set<PointId> marked_;
  bool unusable_ = false;
  // The results of the last search, one row as FLANN fills them.
  mutable std::vector<std::vector<std::size_t>> found_ids_{1};
  mutable std::vector<std::vector<float>> found_distances_{1};
};

template <>
const HandleKind& kind_of<CenterIndex>() {
  static const HandleKind kind{"kelpvane_centers", "center handle",
                               "DeserializeFlann"};
  return kind;
}

namespace {

// The index behind a live handle, refusing one a failed insertion broke.
CenterIndex& centers(SEXP handle) {
  CenterIndex& index = live_object<CenterIndex>(handle);
  if (index.unusable()) {
    throw std::runtime_error(
        "this center index is unusable: memory ran out while it was being "
        "rebuilt");
  }
  return index;
}

// A `dim` argument that does not fit the centers.
std::invalid_argument wrong_dim(double dim, const CenterIndex& index) {
  return std::invalid_argument("'dim' is " + number_text(dim) +
                               " but the centers have " +
                               std::to_string(index.dimension()) +
                               " coordinates");
}

// A column count that must equal the dimension; zero and negative counts
// fail as a range 1..D and an allocation of D values would.
void check_columns(int columns, const CenterIndex& index) {
  if (columns < 0) throw std::bad_alloc();
  if (columns == 0) {
    throw std::range_error("upper value must be greater than lower value");
  }
  if (static_cast<std::size_t>(columns) != index.dimension()) {
    throw wrong_dim(columns, index);
  }
}

void check_dimension(R_xlen_t length, const CenterIndex& index,
                     const char* name) {
  if (static_cast<std::size_t>(length) != index.dimension()) {
    throw std::invalid_argument(
        std::string("'") + name + "' has " + std::to_string(length) +
        " coordinates but the centers have " +
        std::to_string(index.dimension()));
  }
}

// A new point buffer holding the `n` doubles of `x` rounded to single
// precision.
std::unique_ptr<float[]> to_floats(const double* x, R_xlen_t n) {
  std::unique_ptr<float[]> buffer(new float[n]);
  for (R_xlen_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(x[i]);
  return buffer;
}

// An id or count from a double, truncated toward zero without the undefined
// behaviour of a cast: -0.5 gives 0, while NaN, -1 and below, and values
// beyond 64 bits give the largest value, which names no center.
PointId to_point_id(double x) {
  const PointId none = std::numeric_limits<PointId>::max();
  if (!(x > -1.0) || x >= 18446744073709551616.0) return none;
  return x < 0.0 ? 0 : static_cast<PointId>(x);
}

// A column count from a double, truncated toward zero; NaN and values beyond
// 32 bits give a negative count.
int to_column_count(double x) {
  if (!(x > INT_MIN - 1.0 && x < INT_MAX + 1.0)) return INT_MIN;
  return static_cast<int>(x);
}

// Positions in `names` of the first element equal to the decimal text of
// each id, or -1. R keeps one CHARSXP per ASCII string, so comparing
// pointers finds what comparing the characters would; one pass serves all
// ids and stops once each is found.
std::vector<R_xlen_t> first_positions(SEXP names,
                                      const std::vector<PointId>& ids) {
  std::vector<R_xlen_t> positions(ids.size(), -1);
  if (ids.empty() || TYPEOF(names) != STRSXP) return positions;

  // The wanted CHARSXPs, protected by `wanted`, sit in a small open-address
  // table behind a filter of 4096 bits: nearly every name is passed over by
  // one test of the filter, a branch that is predicted right.
  auto hash = [](SEXP s) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s)) *
           0x9E3779B97F4A7C15ull;
  };
  std::uint64_t filter[64] = {};
  auto in_filter = [&](std::uint64_t h) {
    return (filter[h >> 58] >> (h >> 52 & 63) & 1) != 0;
  };
  std::size_t slots = 16;
  while (slots < 2 * ids.size()) slots *= 2;
  const std::size_t last_slot = slots - 1;
  std::vector<std::pair<SEXP, std::size_t>> table(slots, {nullptr, 0});
  Rcpp::Shield<SEXP> wanted(Rf_allocVector(STRSXP, ids.size()));
  for (std::size_t k = 0; k < ids.size(); ++k) {
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, ids[k]).ptr;
    SEXP name = Rf_mkCharLenCE(text, static_cast<int>(end - text), CE_NATIVE);
    SET_STRING_ELT(wanted, k, name);
    std::uint64_t h = hash(name);
    filter[h >> 58] |= 1ull << (h >> 52 & 63);
    std::size_t slot = (h >> 32) & last_slot;
    while (table[slot].first != nullptr) slot = (slot + 1) & last_slot;
    table[slot] = {name, k};
  }

  const SEXP* elements = STRING_PTR_RO(names);
  std::size_t missing = ids.size();
  for (R_xlen_t i = 0, n = Rf_xlength(names); i < n && missing > 0; ++i) {
    SEXP name = elements[i];
    std::uint64_t h = hash(name);
    if (!in_filter(h)) continue;
    for (std::size_t slot = (h >> 32) & last_slot; table[slot].first != nullptr;
         slot = (slot + 1) & last_slot) {
      if (table[slot].first != name) continue;
      // A later copy of a name already found does not count again.
      if (positions[table[slot].second] < 0) {
        positions[table[slot].second] = i;
        --missing;
      }
      break;
    }
  }
  return positions;
}

// The first position of each id's decimal text among the names of the
// weights. Callers usually pass weights with the same names vector call after
// call (rescaling a named vector keeps its names), so once the scans of one
// names vector have cost about what indexing it does, where each id first
// appears is recorded. R never changes a shared names vector in place, and
// the recorded one is kept alive, so its address names the same strings for
// as long as it is recorded.
class WeightNames {
 public:
  std::vector<R_xlen_t> positions(SEXP names, const std::vector<PointId>& ids) {
    if (names != indexed_) {
      track(names);
      if (names != indexed_) return first_positions(names, ids);
    }
    std::vector<R_xlen_t> found(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      // Ids beyond the vector's length were not recorded.
      if (ids[k] >= first_.size()) return first_positions(names, ids);
      found[k] = first_[ids[k]];
    }
    return found;
  }

 private:
  // Counts the reads spent on scanning `names` in a row and indexes it once
  // they reach the cost of indexing, some ten reads per name.
  void track(SEXP names) {
    if (names != scanned_) {
      scanned_ = names;
      reads_ = 0;
    }
    const R_xlen_t length = TYPEOF(names) == STRSXP ? Rf_xlength(names) : 0;
    reads_ += length;
    if (length == 0 || reads_ < 10 * length || !MAYBE_SHARED(names)) return;
    index(names, length);
  }

  void index(SEXP names, R_xlen_t length) {
    first_.assign(length, -1);
    for (R_xlen_t i = length - 1; i >= 0; --i) {
      PointId id;
      if (decimal_id(STRING_ELT(names, i), id) && id < first_.size()) {
        first_[id] = i;
      }
    }
    if (indexed_ != nullptr) R_ReleaseObject(indexed_);
    R_PreserveObject(names);
    indexed_ = names;
  }

  // Whether `name` is the decimal text of an id, as the ids are written:
  // digits only, without leading zeros.
  static bool decimal_id(SEXP name, PointId& id) {
    const char* text = CHAR(name);
    const std::size_t length = LENGTH(name);
    if (length == 0 || (text[0] == '0' && length > 1)) return false;
    auto parsed = std::from_chars(text, text + length, id);
    return parsed.ec == std::errc() && parsed.ptr == text + length;
  }

  SEXP indexed_ = nullptr;  // preserved while recorded
  std::vector<R_xlen_t> first_;
  SEXP scanned_ = nullptr;  // only compared, never read
  R_xlen_t reads_ = 0;
};

// The weight of each found center, looked up by name before anything moves.
std::vector<float> found_weights(SEXP weights,
                                 const std::vector<PointId>& ids) {
  static WeightNames names;
  // Only unserialize() can make a names vector of another length than its
  // vector; a position found in it could lie beyond the weights.
  SEXP weight_names = Rf_getAttrib(weights, R_NamesSymbol);
  if (!Rf_isNull(weight_names) &&
      Rf_xlength(weight_names) != Rf_xlength(weights)) {
    throw std::invalid_argument(
        "'weights' has " + std::to_string(Rf_xlength(weight_names)) +
        " names for " + std::to_string(Rf_xlength(weights)) + " values");
  }
  std::vector<R_xlen_t> positions = names.positions(weight_names, ids);
  std::vector<float> found(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (positions[k] < 0) {
      throw Rcpp::index_out_of_bounds("index out of bounds");
    }
    found[k] = static_cast<float>(REAL_ELT(weights, positions[k]));
  }
  return found;
}

// The frame of found ids and their squared distances, truncated toward zero
// (NA beyond int). The columns are plain R vectors filled in place, since
// every Rcpp vector made per call adds a preserve and a release.
SEXP search_result(const std::vector<PointId>& ids,
                   const std::vector<float>& distances) {
  const R_xlen_t found = ids.size();
  Rcpp::Shield<SEXP> columns(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(columns, 0, Rf_allocVector(INTSXP, found));
  SET_VECTOR_ELT(columns, 1, Rf_allocVector(INTSXP, found));
  int* indices = INTEGER(VECTOR_ELT(columns, 0));
  int* dist = INTEGER(VECTOR_ELT(columns, 1));
  for (R_xlen_t i = 0; i < found; ++i) {
    indices[i] = static_cast<int>(ids[i]);
    dist[i] = distances[i] < 2147483648.0f ? static_cast<int>(distances[i])
                                           : NA_INTEGER;
  }
  static SEXP names = constant_strings({"indices", "dist"});
  return make_data_frame(columns, names);
}

// Finds the centers within `radius` of the doubles `coords` and pulls them
// by the weights that `weights_of` gives for the found ids, which stay in
// index.found_ids().
template <typename WeightsOf>
void search_and_pull(CenterIndex& index, SEXP coords, double radius,
                     WeightsOf weights_of) {
  check_dimension(Rf_xlength(coords), index, "point");
  std::unique_ptr<float[]> query = to_floats(REAL(coords), Rf_xlength(coords));
  index.within(query.get(), static_cast<float>(radius));
  const std::vector<PointId>& ids = index.found_ids();
  if (!ids.empty()) index.pull(query.get(), radius, ids, weights_of(ids));
}

// The rows of the given centers as a matrix named by id and column number.
SEXP center_rows(CenterIndex& index, const std::vector<PointId>& ids) {
  const R_xlen_t rows = static_cast<R_xlen_t>(ids.size());
  const int columns = static_cast<int>(index.dimension());
  Rcpp::NumericMatrix matrix(Rcpp::no_init(matrix_extent(ids.size()), columns));
  double* cells = matrix.begin();
  for (R_xlen_t r = 0; r < rows; ++r) {
    const float* row = index.stored_row(ids[r]);
    for (int j = 0; j < columns; ++j) cells[r + j * rows] = row[j];
  }
  Rcpp::IntegerVector row_names(ids.begin(), ids.end());
  Rf_setAttrib(matrix, R_DimNamesSymbol,
               Rcpp::List::create(row_names, Rcpp::seq(1, columns)));
  return matrix;
}

// FLANN needs at least one center of at least one coordinate, and counts
// the coordinates of a restored block in 32 bits.
void check_restorable(const Rcpp::NumericMatrix& rows) {
  if (rows.nrow() == 0) {
    throw std::invalid_argument(
        "'centers' has no rows: the index needs at least one center");
  }
  if (rows.ncol() == 0) {
    throw std::invalid_argument(
        "'centers' has no columns: a center needs at least one coordinate");
  }
  if (Rf_xlength(rows) > INT_MAX) {
    throw std::invalid_argument("'centers' has " +
                                std::to_string(Rf_xlength(rows)) +
                                " elements: at most 2147483647 are supported");
  }
}

// The matrix rounded to single precision, one center after another.
std::unique_ptr<float[]> row_major_floats(const Rcpp::NumericMatrix& rows) {
  const std::size_t m = rows.nrow();
  const std::size_t c = rows.ncol();
  std::unique_ptr<float[]> block(new float[m * c]);
  const double* cells = rows.begin();
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < c; ++j) {
      block[i * c + j] = static_cast<float>(cells[i + j * m]);
    }
  }
  return block;
}

}  // namespace
}  // namespace kelpvane

using namespace kelpvane;

extern "C" SEXP CreateCenters(SEXP point) {
  return guarded([&] {
    Rcpp::NumericVector coords = numeric_vector(point);
    if (coords.size() == 0) {
      throw std::invalid_argument(
          "'point' is empty: a center needs at least one coordinate");
    }
    return make_handle(
        std::make_unique<CenterIndex>(to_floats(coords.begin(), coords.size()),
                                      coords.size()));
  });
}

extern "C" SEXP AddPoint(SEXP handle, SEXP point) {
  return guarded([&] {
    CenterIndex& index = centers(handle);
    Rcpp::NumericVector coords = numeric_vector(point);
    check_dimension(coords.size(), index, "point");
    index.add(to_floats(coords.begin(), coords.size()));
    return R_NilValue;
  });
}

extern "C" SEXP GetPoint(SEXP handle, SEXP id, SEXP dim) {
  return guarded([&]() -> SEXP {
    CenterIndex& index = centers(handle);
    double id_value = numeric_value(id, "id");
    double wanted = numeric_value(dim, "dim");
    const float* row = index.stored_row(to_point_id(id_value));
    if (row == nullptr) {
      throw std::invalid_argument("'id' " + number_text(id_value) +
                                  " names no stored center");
    }
    if (wanted > static_cast<double>(index.dimension())) {
      throw wrong_dim(wanted, index);
    }
    R_xlen_t length = wanted > 0 ? static_cast<R_xlen_t>(std::ceil(wanted)) : 0;
    Rcpp::NumericVector coordinates(length);
    std::copy_n(row, length, coordinates.begin());
    return coordinates;
  });
}

extern "C" SEXP GetAllPoints(SEXP handle, SEXP count, SEXP dim) {
  return guarded([&]() -> SEXP {
    CenterIndex& index = centers(handle);
    PointId k = to_point_id(numeric_value(count, "count"));
    int columns = to_column_count(numeric_value(dim, "dim"));
    check_columns(columns, index);
    // The k live centers nearest the origin.
    std::vector<float> origin(columns, 0.0f);
    std::vector<PointId> ids = index.nearest(origin.data(), k);
    std::sort(ids.begin(), ids.end());
    return center_rows(index, ids);
  });
}

extern "C" SEXP RemovePoints(SEXP handle, SEXP ids) {
  return guarded([&]() -> SEXP {
    CenterIndex& index = centers(handle);
    Rcpp::NumericVector values = numeric_vector(ids);
    for (double id : values) index.remove(to_point_id(id));
    return R_NilValue;
  });
}

extern "C" SEXP RadiusSearch(SEXP handle, SEXP point, SEXP radius,
                             SEXP weights) {
  return guarded([&]() -> SEXP {
    CenterIndex& index = centers(handle);
    Rcpp::Shield<SEXP> coords(as_doubles(point));
    double bound = numeric_value(radius, "radius");
    Rcpp::Shield<SEXP> weight_values(as_doubles(weights));
    search_and_pull(index, coords, bound,
                    [&](const std::vector<PointId>& ids) {
                      return found_weights(weight_values, ids);
                    });
    return search_result(index.found_ids(), index.found_distances());
  });
}

extern "C" SEXP DeserializeFlann(SEXP handle, SEXP centers) {
  return guarded([&]() -> SEXP {
    if (handle_address(handle, kind_of<CenterIndex>()) != nullptr) {
      return handle;
    }
    if (Rf_isNull(centers)) throw RError("", "Please serialize");
    Rcpp::NumericMatrix rows = numeric_matrix(centers);
    check_restorable(rows);
    return make_handle(std::make_unique<CenterIndex>(
        row_major_floats(rows), rows.nrow(), rows.ncol()));
  });
}
