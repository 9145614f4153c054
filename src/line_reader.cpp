// R's side of the line source: the lines of a CSV file given by its path,
// as readLines() gives them, for the reader in R/read-csv.R.
#include "boundary.h"
#include "core/line_source.h"

#include <cstring>

namespace kelpvane {

template <>
const HandleKind& kind_of<LineSource>() {
  static const HandleKind kind{"kelpvane_lines", "line source", "LinesOpen"};
  return kind;
}

}  // namespace kelpvane

using kelpvane::LineSource;

// A line source on the file at `path` (one string, in the native encoding)
// that refuses lines longer than `longest` bytes.
extern "C" SEXP LinesOpen(SEXP path, SEXP longest) {
  return kelpvane::guarded([&] {
    if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 ||
        STRING_ELT(path, 0) == NA_STRING) {
      throw std::invalid_argument("'path' must be one string");
    }
    const double bound = kelpvane::numeric_value(longest, "longest");
    if (!(bound >= 1 && bound < 9007199254740992.0)) {
      throw std::invalid_argument("'longest' must be a positive count");
    }
    const char* name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    auto source = std::make_unique<LineSource>(name, static_cast<std::size_t>(bound));
    return Rcpp::unwindProtect([&] { return kelpvane::make_handle(std::move(source)); });
  });
}

// Up to `count` lines of the source: list(lines, nul, unfinished, problem,
// long_line, position). A line with a NUL byte is cut there, as readLines() cuts it,
// and its position is in `nul`; `problem` is NULL while the data are sound.
extern "C" SEXP LinesRead(SEXP handle, SEXP count) {
  return kelpvane::guarded([&] {
    LineSource& source = kelpvane::live_object<LineSource>(handle);
    const double n = kelpvane::numeric_value(count, "count");
    if (!(n >= 1 && n < 2147483648.0)) {
      throw std::invalid_argument("'count' must be a positive count");
    }
    std::vector<std::string> lines;
    source.read(static_cast<std::size_t>(n), lines);
    std::vector<int> nul;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t at = lines[i].find('\0');
      if (at != std::string::npos) {
        lines[i].resize(at);
        nul.push_back(static_cast<int>(i + 1));
      }
    }
    return Rcpp::unwindProtect([&]() -> SEXP {
      SEXP text = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(lines.size())));
      for (std::size_t i = 0; i < lines.size(); ++i) {
        SET_STRING_ELT(text, static_cast<R_xlen_t>(i),
                       Rf_mkCharLenCE(lines[i].data(), static_cast<int>(lines[i].size()),
                                      CE_UTF8));
      }
      SEXP nul_lines = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nul.size())));
      if (!nul.empty()) std::memcpy(INTEGER(nul_lines), nul.data(), nul.size() * sizeof(int));
      SEXP problem = source.problem().empty() ? R_NilValue
                                              : Rf_mkString(source.problem().c_str());
      PROTECT(problem);
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
      SET_VECTOR_ELT(out, 0, text);
      SET_VECTOR_ELT(out, 1, nul_lines);
      SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(source.unfinished()));
      SET_VECTOR_ELT(out, 3, problem);
      SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(source.long_line())));
      SET_VECTOR_ELT(out, 5, Rf_ScalarReal(source.position()));
      Rf_setAttrib(out, R_NamesSymbol,
                   kelpvane::constant_strings({"lines", "nul", "unfinished", "problem",
                                               "long_line", "position"}));
      UNPROTECT(4);
      return out;
    });
  });
}

// Closes the source now rather than when R collects its handle.
extern "C" SEXP LinesClose(SEXP handle) {
  return kelpvane::guarded([&] {
    kelpvane::live_object<LineSource>(handle);
    Rcpp::XPtr<LineSource, Rcpp::PreserveStorage,
               Rcpp::standard_delete_finalizer<LineSource>, false>(handle)
        .release();
    return R_NilValue;
  });
}
