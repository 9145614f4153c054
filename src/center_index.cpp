// The center index: cluster centers in an exact KD-tree, and its entry points.
#include "kelpvane.h"

#include <flann/flann.hpp>

#include <cstddef>
#include <unordered_map>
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
  PointId ids_issued() const { return issued_; }
  bool unusable() const { return unusable_; }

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

  std::unique_ptr<flann::Index<flann::L2<float>>> index_;
  std::size_t dimension_;
  PointId issued_;
  // Point buffers by id; a restored index keeps its rows in block_ instead.
  std::unordered_map<PointId, std::unique_ptr<float[]>> buffers_;
  std::unique_ptr<float[]> block_;
  // Centers marked removed since the last rebuild, which will drop them.
  std::vector<PointId> marked_;
  bool unusable_ = false;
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

void check_dimension(R_xlen_t length, const CenterIndex& index,
                     const char* name) {
  if (static_cast<std::size_t>(length) != index.dimension()) {
    throw std::invalid_argument(
        std::string("'") + name + "' has " + std::to_string(length) +
        " coordinates but the centers have " +
        std::to_string(index.dimension()));
  }
}

// A new point buffer holding `x` rounded to single precision.
std::unique_ptr<float[]> to_floats(const Rcpp::NumericVector& x) {
  std::unique_ptr<float[]> buffer(new float[x.size()]);
  for (R_xlen_t i = 0; i < x.size(); ++i) {
    buffer[i] = static_cast<float>(x[i]);
  }
  return buffer;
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
        std::make_unique<CenterIndex>(to_floats(coords), coords.size()));
  });
}

extern "C" SEXP AddPoint(SEXP handle, SEXP point) {
  return guarded([&] {
    CenterIndex& index = centers(handle);
    Rcpp::NumericVector coords = numeric_vector(point);
    check_dimension(coords.size(), index, "point");
    index.add(to_floats(coords));
    return R_NilValue;
  });
}
