// The relation graph: weights between ordered pairs of center ids, and its
// entry points.
#include "../boundary.h"
#include "../core/open_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelpvane {

// (node1, node2). Directional: (3, 5) and (5, 3) are separate keys.
using RelationKey = std::pair<std::int32_t, std::int32_t>;

// Where each key's weight is, found in about one memory read: a std::map
// lookup in a large map misses the cache at every level of its tree, and
// counting pairs looks up several keys per point. A slot holds the key packed
// into 64 bits and the address of its weight, which stays put for as long as
// the key is in the map; any key may occur, so a vacant slot holds no address.
using KeyIndex = OpenTable<double*, VacantNull>;

std::uint64_t pack(RelationKey key) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.first))
             << 32 |
         static_cast<std::uint32_t>(key.second);
}

// How often pairs of centers were seen together, decayed by ageing. Entries
// are kept and walked in ascending key order.
class RelationMap {
 public:
  using Entries = std::map<RelationKey, double>;

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // One increment for every pair of positions i < j, keyed (ids[i], ids[j]);
  // a new key starts from 0. Pairs go in batches whose lookups are started
  // together, then whose weights are, before any is incremented.
  void add_pairs(const std::int32_t* ids, std::size_t count) {
    constexpr std::size_t kBatch = 16;
    std::uint64_t keys[kBatch];
    double* weights[kBatch];
    std::size_t pending = 0;
    auto flush = [&] {
      for (std::size_t k = 0; k < pending; ++k) index_.prefetch(keys[k]);
      for (std::size_t k = 0; k < pending; ++k) {
        weights[k] = &weight_of(keys[k]);
        __builtin_prefetch(weights[k], 1);
      }
      for (std::size_t k = 0; k < pending; ++k) *weights[k] += 1.0;
      pending = 0;
    };
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = i + 1; j < count; ++j) {
        keys[pending++] = pack(RelationKey(ids[i], ids[j]));
        if (pending == kBatch) flush();
      }
    }
    flush();
  }

  // Halves every weight, then erases those below half the threshold. A NaN
  // on either side is never below, so it erases nothing.
  void age(double threshold) {
    const double limit = 0.5 * threshold;
    erase_if([limit](Entries::value_type& entry) {
      entry.second *= 0.5;
      return entry.second < limit;
    });
  }

  // Erases every entry that has one of `ids` as node1 or node2. The ids are
  // compared exactly as doubles: 2.5 touches nothing.
  void delete_nodes(const double* ids, std::size_t count) {
    erase_if([ids, count](const Entries::value_type& entry) {
      const double a = entry.first.first, b = entry.first.second;
      for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] == a || ids[i] == b) return true;
      }
      return false;
    });
  }

  // Sets, not adds: of several weights for one key the last one stays.
  void set(RelationKey key, double weight) {
    weight_of(pack(key)) = weight;
  }

 private:
  double& weight_of(std::uint64_t packed) {
    if (double* const* weight = index_.find(packed)) return **weight;
    const RelationKey key(static_cast<std::int32_t>(packed >> 32),
                          static_cast<std::int32_t>(packed));
    double& weight = entries_.emplace(key, 0.0).first->second;
    index_.insert(packed, &weight);
    return weight;
  }

  // One walk in key order that erases, without allocating, every entry for
  // which `erase` (which may change the weight) says so.
  template <typename Predicate>
  void erase_if(Predicate erase) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (erase(*it)) {
        index_.erase(pack(it->first));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // First, so that a benchmark can read the entries through the handle.
  Entries entries_;
  KeyIndex index_;
};

template <>
const HandleKind& kind_of<RelationMap>() {
  static const HandleKind kind{"kelpvane_relations", "relation handle",
                               "DeserializeRelations"};
  return kind;
}

namespace {

// R's NA_integer_ is the one 32-bit value an id cannot take: in the saved
// table it would read back as NA.
constexpr double kLowestId = -2147483647.0;
constexpr double kHighestId = 2147483647.0;

// The ids truncated toward zero, all checked before any is used, so that a
// bad id leaves the map untouched. Integers are read as the doubles R's
// coercion would make of them, without the cost of making them.
std::vector<std::int32_t> truncated_ids(SEXP ids) {
  const bool integers = TYPEOF(ids) == INTSXP;
  Rcpp::Shield<SEXP> values(integers ? ids : as_doubles(ids));
  std::vector<std::int32_t> result(Rf_xlength(values));
  for (R_xlen_t i = 0; i < Rf_xlength(values); ++i) {
    double id;
    if (integers) {
      const int value = INTEGER_ELT(values, i);
      id = value == NA_INTEGER ? NA_REAL : value;
    } else {
      id = REAL_ELT(values, i);
    }
    // Truncation maps the open interval (lowest - 1, highest + 1) into range;
    // written so that NaN fails too.
    if (!(id > kLowestId - 1.0 && id < kHighestId + 1.0)) {
      throw std::invalid_argument(
          "'ids' element " + std::to_string(i + 1) + " is " + number_text(id) +
          ": an id must truncate to an integer from -2147483647 to "
          "2147483647");
    }
    result[i] = static_cast<std::int32_t>(id);
  }
  return result;
}

// function(x) with the function taken from base itself, so that a user's own
// function of that name cannot take over; x is quoted so that a call or a
// symbol is passed, not evaluated. R's error is caught, not printed.
SEXP evaluate_in_base(const char* function, SEXP x) {
  Rcpp::Shield<SEXP> fun(Rf_findFun(Rf_install(function), R_BaseNamespace));
  Rcpp::Shield<SEXP> quote(Rf_findFun(Rf_install("quote"), R_BaseNamespace));
  Rcpp::Shield<SEXP> quoted(Rf_lang2(quote, x));
  Rcpp::Shield<SEXP> call(Rf_lang2(fun, quoted));
  try {
    return Rcpp::Rcpp_eval(call, R_BaseNamespace);
  } catch (const Rcpp::eval_error&) {
    throw Rcpp::not_compatible(
        "%s", std::string("could not convert using R function : ") + function);
  }
}

// A data frame as it is, anything else through as.data.frame, which for a
// non-list is preceded by as.list (whose value is not needed: only its
// failure counts).
Rcpp::RObject as_data_frame(SEXP x) {
  if (TYPEOF(x) != VECSXP) evaluate_in_base("as.list", x);
  if (Rf_inherits(x, "data.frame")) return Rcpp::RObject(x);
  return Rcpp::RObject(evaluate_in_base("as.data.frame", x));
}

// The first column whose name is exactly `name`. Something that is not a
// list has no columns, even when its class says data.frame.
SEXP column(const Rcpp::RObject& frame, const char* name) {
  SEXP names = Rf_getAttrib(frame, R_NamesSymbol);
  if (TYPEOF(frame) == VECSXP && TYPEOF(names) == STRSXP) {
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
        return VECTOR_ELT(frame, i);
      }
    }
  }
  throw Rcpp::index_out_of_bounds("index out of bounds");
}

// Rows are counted by the weights; only a table that is not a real data
// frame can have shorter node columns. NA (also what R makes of a node
// beyond the integer range) has no id: stored, it would pose as the id
// -2147483648.
void check_nodes(const Rcpp::IntegerVector& nodes, const char* name,
                 R_xlen_t rows) {
  if (nodes.size() < rows) {
    throw std::invalid_argument(
        std::string("the '") + name + "' column of the relation table is "
        "shorter than its 'weight' column (" + std::to_string(nodes.size()) +
        " and " + std::to_string(rows) + " elements)");
  }
  for (R_xlen_t i = 0; i < rows; ++i) {
    if (nodes[i] == NA_INTEGER) {
      throw std::invalid_argument(
          std::string("the '") + name + "' column of the relation table is "
          "NA in row " + std::to_string(i + 1) + ": a node must be an "
          "integer from -2147483647 to 2147483647");
    }
  }
}

}  // namespace
}  // namespace kelpvane

using namespace kelpvane;

extern "C" SEXP CreateRelations() {
  return guarded([&] { return make_handle(std::make_unique<RelationMap>()); });
}

extern "C" SEXP AddRelations(SEXP handle, SEXP ids) {
  return guarded([&] {
    RelationMap& map = live_object<RelationMap>(handle);
    std::vector<std::int32_t> keys = truncated_ids(ids);
    map.add_pairs(keys.data(), keys.size());
    return R_NilValue;
  });
}

extern "C" SEXP AgeRelations(SEXP handle, SEXP threshold) {
  return guarded([&] {
    RelationMap& map = live_object<RelationMap>(handle);
    if (map.empty()) {
      // Nothing to compare, so the threshold is not read, but it must still
      // be numeric.
      numeric_vector(threshold);
    } else {
      map.age(numeric_value(threshold, "threshold"));
    }
    return R_NilValue;
  });
}

extern "C" SEXP DeleteNodes(SEXP handle, SEXP ids) {
  return guarded([&] {
    RelationMap& map = live_object<RelationMap>(handle);
    Rcpp::NumericVector nodes = numeric_vector(ids);
    map.delete_nodes(nodes.begin(), nodes.size());
    return R_NilValue;
  });
}

extern "C" SEXP GetRelations(SEXP handle) {
  return guarded([&] {
    const RelationMap& map = live_object<RelationMap>(handle);
    const R_xlen_t rows = map.entries().size();
    Rcpp::NumericVector node1(Rcpp::no_init(rows)), node2(Rcpp::no_init(rows)),
        weight(Rcpp::no_init(rows));
    R_xlen_t row = 0;
    for (const auto& entry : map.entries()) {
      node1[row] = entry.first.first;
      node2[row] = entry.first.second;
      weight[row] = entry.second;
      ++row;
    }
    static SEXP names = constant_strings({"node1", "node2", "weight"});
    return make_data_frame(Rcpp::List::create(node1, node2, weight), names);
  });
}

extern "C" SEXP DeserializeRelations(SEXP handle, SEXP table) {
  return guarded([&]() -> SEXP {
    if (handle_address(handle, kind_of<RelationMap>()) != nullptr) {
      return handle;
    }
    Rcpp::RObject frame = as_data_frame(table);
    Rcpp::IntegerVector node1 = integer_vector(column(frame, "node1"));
    Rcpp::IntegerVector node2 = integer_vector(column(frame, "node2"));
    Rcpp::NumericVector weight = numeric_vector(column(frame, "weight"));
    check_nodes(node1, "node1", weight.size());
    check_nodes(node2, "node2", weight.size());
    auto map = std::make_unique<RelationMap>();
    for (R_xlen_t i = 0; i < weight.size(); ++i) {
      map->set(RelationKey(node1[i], node2[i]), weight[i]);
    }
    return make_handle(std::move(map));
  });
}
