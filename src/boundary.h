// Declarations shared by the call boundary and the two subsystems.
#ifndef KELPVANE_BOUNDARY_H
#define KELPVANE_BOUNDARY_H

#include <Rcpp.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelpvane {

// ---- Handles ---------------------------------------------------------------

// Every handle carries a tag naming its kind, so that a center handle, a
// relation handle and other code's external pointers are never mistaken for
// one another. The tag survives saving and reloading; the address does not.
struct HandleKind {
  const char* tag;       // symbol stored as the external pointer's tag
  const char* noun;      // what the handle is called in messages
  const char* restorer;  // entry point that rebuilds a reloaded handle
  // The tag's symbol, installed on first use: symbols live for the session,
  // and installing one per call is a hash and a string compare.
  mutable SEXP symbol = nullptr;
};

// Specialised by each subsystem for the object type its handles own.
template <typename T>
const HandleKind& kind_of();

// The address of a handle of the given kind, null once R has saved and
// reloaded it. Throws when `handle` is not such a handle.
void* handle_address(SEXP handle, const HandleKind& kind);

// As handle_address, but a reloaded handle is an error naming its restorer.
void* live_address(SEXP handle, const HandleKind& kind);

template <typename T>
T& live_object(SEXP handle) {
  return *static_cast<T*>(live_address(handle, kind_of<T>()));
}

// Hands `object` to R as a new handle whose finalizer deletes it. The
// finalizer does not run when R exits.
template <typename T>
SEXP make_handle(std::unique_ptr<T> object) {
  Rcpp::XPtr<T, Rcpp::PreserveStorage, Rcpp::standard_delete_finalizer<T>,
             false>
      handle(object.get(), true, Rf_install(kind_of<T>().tag), R_NilValue);
  object.release();
  return handle;
}

// ---- Arguments -------------------------------------------------------------

// A double vector as it is; logical, integer, complex and raw vectors coerced.
Rcpp::NumericVector numeric_vector(SEXP x);

// As numeric_vector, but the bare SEXP, which the caller protects (a coerced
// copy is new). Cheaper per call: Rcpp's preserve list costs an allocation.
SEXP as_doubles(SEXP x);

// The first element of numeric_vector(x); `name` is used when x is empty.
double numeric_value(SEXP x, const char* name);

// numeric_vector(x), which must carry a two-element "dim" attribute.
Rcpp::NumericMatrix numeric_matrix(SEXP x);

// An integer vector as it is; logical, double, complex and raw coerced.
Rcpp::IntegerVector integer_vector(SEXP x);

// ---- Results ---------------------------------------------------------------

// `n` as an R matrix dimension, which is an int; std::length_error when it
// does not fit.
int matrix_extent(std::size_t n);

// A data frame over the list of equal-length `columns`, built in place:
// identical() to what as.data.frame() makes of the named list, without its
// cost.
SEXP make_data_frame(SEXP columns, SEXP names);

// A character vector made once and kept for the session, for the column names
// that every result of an entry point shares. It is marked not mutable, so R
// copies it before any change.
SEXP constant_strings(std::initializer_list<const char*> texts);

// ---- Errors ----------------------------------------------------------------

// A double as R prints it in messages: NA, NaN, Inf or up to 15 digits.
std::string number_text(double x);

// An error whose R condition class is given here instead of being taken from
// the C++ type; an empty class raises a plain R error.
class RError : public std::exception {
 public:
  RError(std::string r_class, std::string message)
      : r_class_(std::move(r_class)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& r_class() const { return r_class_; }

 private:
  std::string r_class_;
  std::string message_;
};

// The R condition (or, for a plain error, the message) for a caught exception.
SEXP condition_for(const std::exception& e);

// Signals what `guarded` caught; never returns.
[[noreturn]] void raise_caught(SEXP condition, SEXP jump, bool interrupted);

// Runs `make`, which allocates R objects and may so raise an R error, such
// that the error unwinds the C++ frames around it, as an exception that
// guarded() hands on to R, instead of jumping over them. `make` itself keeps
// no C++ object with a destructor alive: R objects made in it are protected
// with PROTECT, which an R error unwinds.
template <typename Make>
SEXP in_r(Make make) {
  return Rcpp::unwindProtect(make);
}

// Runs an entry point's body. A failure becomes an R error raised after the
// body's C++ objects are gone, so no destructor is skipped by R's longjmp.
template <typename Body>
SEXP guarded(Body body) {
  SEXP condition = R_NilValue;
  SEXP jump = nullptr;
  bool interrupted = false;
  try {
    return body();
  } catch (Rcpp::internal::InterruptedException&) {
    interrupted = true;
  } catch (Rcpp::LongjumpException& e) {
    jump = e.token;
  } catch (std::exception& e) {
    condition = PROTECT(condition_for(e));
  } catch (...) {
  }
  raise_caught(condition, jump, interrupted);
}

}  // namespace kelpvane

#endif
