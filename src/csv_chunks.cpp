// R's side of the CSV tokenizer: a chunk of lines as readLines() gave them
// in, the rows of their coordinates and the problems of their bad lines out.
#include "boundary.h"
#include "core/csv_tokenizer.h"

#include <R_ext/Utils.h>

namespace {

using kelpvane::CsvLayout;
using kelpvane::CsvRows;

// The lines joined into one block, each ended by a newline. readLines()
// cuts a line at a NUL byte (and says so in a warning, which R read): such
// a line gets its NUL back, for the tokenizer to see.
std::string joined_lines(SEXP lines, SEXP nul_lines) {
  if (TYPEOF(lines) != STRSXP) {
    throw std::invalid_argument("'lines' must be a character vector");
  }
  const R_xlen_t n = Rf_xlength(lines);
  std::vector<bool> nul(static_cast<std::size_t>(n), false);
  for (int at : kelpvane::integer_vector(nul_lines)) {
    if (at >= 1 && at <= n) nul[static_cast<std::size_t>(at - 1)] = true;
  }
  std::string text;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP line = STRING_ELT(lines, i);
    if (line != NA_STRING) text.append(CHAR(line), LENGTH(line));
    if (nul[static_cast<std::size_t>(i)]) text.push_back('\0');
    text.push_back('\n');
  }
  return text;
}

// The 0-based fields of the 1-based `positions`.
std::vector<std::size_t> field_positions(SEXP positions, std::size_t fields,
                                         const char* name) {
  std::vector<std::size_t> out;
  for (int at : kelpvane::integer_vector(positions)) {
    if (at < 1 || static_cast<std::size_t>(at) > fields) {
      throw std::invalid_argument(std::string("'") + name +
                                  "' must name fields of the line");
    }
    out.push_back(static_cast<std::size_t>(at - 1));
  }
  return out;
}

CsvLayout layout_of(SEXP fields, SEXP selected, SEXP text, SEXP time) {
  CsvLayout layout;
  const double count = kelpvane::numeric_value(fields, "fields");
  if (!(count >= 1 && count < 2147483648.0)) {
    throw std::invalid_argument("'fields' must be a positive count");
  }
  layout.fields = static_cast<std::size_t>(count);
  layout.selected = field_positions(selected, layout.fields, "selected");
  layout.text = field_positions(text, layout.fields, "text");
  const double at = kelpvane::numeric_value(time, "time");
  if (!(at >= 0 && at <= static_cast<double>(layout.selected.size()) &&
        at == static_cast<double>(static_cast<std::size_t>(at)))) {
    throw std::invalid_argument("'time' must be 0 or a selected field");
  }
  layout.time = at == 0 ? layout.selected.size()
                        : static_cast<std::size_t>(at) - 1;
  layout.missing = NA_REAL;
  layout.convert = R_strtod;
  return layout;
}

SEXP doubles(const std::vector<std::size_t>& x) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) REAL(out)[i] = static_cast<double>(x[i]);
  return out;
}

// The text fields of the rows, a character matrix of `columns` columns.
SEXP text_matrix(const CsvRows& rows, std::size_t columns) {
  const std::size_t n = rows.lines.size();
  Rcpp::Shield<SEXP> out(Rf_allocMatrix(STRSXP, static_cast<int>(n),
                                        static_cast<int>(columns)));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      const kelpvane::CsvText& field = rows.texts[i * columns + j];
      SET_STRING_ELT(out, static_cast<R_xlen_t>(i + n * j),
                     field.missing ? NA_STRING
                                   : Rf_mkCharLenCE(field.text.data(),
                                                    static_cast<int>(field.text.size()),
                                                    CE_UTF8));
    }
  }
  return out;
}

// The rows as an R matrix (the tokenizer gives them row after row) named
// by `names`, their text fields, their lines and the table of problems.
SEXP chunk_result(const CsvRows& rows, std::size_t columns, SEXP names,
                  std::size_t text_columns) {
  const std::size_t n = rows.lines.size();
  Rcpp::Shield<SEXP> values(Rf_allocMatrix(REALSXP, static_cast<int>(n),
                                           static_cast<int>(columns)));
  double* out = REAL(values);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      out[i + n * j] = rows.values[i * columns + j];
    }
  }
  Rcpp::Shield<SEXP> dimnames(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 1, names);
  Rf_setAttrib(values, R_DimNamesSymbol, dimnames);

  const std::size_t m = rows.problems.size();
  Rcpp::Shield<SEXP> line(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m)));
  Rcpp::Shield<SEXP> field(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m)));
  Rcpp::Shield<SEXP> reason(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(m)));
  Rcpp::Shield<SEXP> found(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m)));
  for (std::size_t i = 0; i < m; ++i) {
    const kelpvane::CsvProblem& p = rows.problems[i];
    REAL(line)[i] = static_cast<double>(p.line);
    INTEGER(field)[i] = p.column == 0 ? NA_INTEGER : static_cast<int>(p.column);
    SET_STRING_ELT(reason, i, Rf_mkChar(kelpvane::reason_text(p.reason)));
    INTEGER(found)[i] = p.reason == kelpvane::CsvReason::field_count
                            ? static_cast<int>(p.found)
                            : NA_INTEGER;
  }
  Rcpp::Shield<SEXP> problem_columns(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(problem_columns, 0, line);
  SET_VECTOR_ELT(problem_columns, 1, field);
  SET_VECTOR_ELT(problem_columns, 2, reason);
  SET_VECTOR_ELT(problem_columns, 3, found);
  Rcpp::Shield<SEXP> problems(kelpvane::make_data_frame(
      problem_columns, kelpvane::constant_strings(
                           {"line", "field", "reason", "fields"})));

  Rcpp::Shield<SEXP> result(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(result, 0, values);
  SET_VECTOR_ELT(result, 1, text_matrix(rows, text_columns));
  SET_VECTOR_ELT(result, 2, doubles(rows.lines));
  SET_VECTOR_ELT(result, 3, problems);
  Rf_setAttrib(result, R_NamesSymbol, kelpvane::constant_strings(
                                          {"rows", "text", "lines", "problems"}));
  return result;
}

}  // namespace

// Tokenizes `lines`, the first of which is file line `first_line`, of
// `fields` fields each; the `selected` (1-based) fields are the coordinates,
// named `names`, and the `text` fields are kept as text; the `time`-th
// selected field (0 for none) may be an ISO 8601 stamp, read as seconds.
// Returns list(rows, text, lines, problems).
extern "C" SEXP ParseCsvChunk(SEXP lines, SEXP nul_lines, SEXP first_line,
                              SEXP fields, SEXP selected, SEXP names,
                              SEXP text, SEXP time) {
  return kelpvane::guarded([&] {
    const CsvLayout layout = layout_of(fields, selected, text, time);
    if (TYPEOF(names) != STRSXP ||
        static_cast<std::size_t>(Rf_xlength(names)) != layout.selected.size()) {
      throw std::invalid_argument("'names' must name each selected field");
    }
    const double first = kelpvane::numeric_value(first_line, "first_line");
    if (!(first >= 1 && first < 9007199254740992.0)) {
      throw std::invalid_argument("'first_line' must be a line number");
    }
    const std::string text = joined_lines(lines, nul_lines);
    const CsvRows rows = kelpvane::tokenize_csv(
        text.data(), text.data() + text.size(), layout,
        static_cast<std::size_t>(first));
    // R's allocations below unwind the C++ objects above if they fail.
    return Rcpp::unwindProtect(
        [&] { return chunk_result(rows, layout.selected.size(), names,
                                  layout.text.size()); });
  });
}

// The fields of `line` (one string) as the tokenizer splits them, trimmed
// of blanks around them when `trim`, with an attribute "quoted" saying
// which were quoted; NULL when a quote is not closed.
extern "C" SEXP CsvLineFields(SEXP line, SEXP trim) {
  return kelpvane::guarded([&] {
    if (TYPEOF(line) != STRSXP || Rf_xlength(line) != 1 ||
        STRING_ELT(line, 0) == NA_STRING) {
      throw std::invalid_argument("'line' must be one string");
    }
    SEXP text = STRING_ELT(line, 0);
    std::vector<kelpvane::CsvText> fields;
    const bool closed = kelpvane::split_line(
        CHAR(text), CHAR(text) + LENGTH(text), ',',
        kelpvane::numeric_value(trim, "trim") != 0, fields);
    return Rcpp::unwindProtect([&]() -> SEXP {
      if (!closed) return R_NilValue;
      const R_xlen_t n = static_cast<R_xlen_t>(fields.size());
      SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
      SEXP quoted = PROTECT(Rf_allocVector(LGLSXP, n));
      for (R_xlen_t i = 0; i < n; ++i) {
        const kelpvane::CsvText& field = fields[static_cast<std::size_t>(i)];
        SET_STRING_ELT(out, i,
                       Rf_mkCharLenCE(field.text.data(),
                                      static_cast<int>(field.text.size()), CE_UTF8));
        LOGICAL(quoted)[i] = field.quoted;
      }
      Rf_setAttrib(out, Rf_install("quoted"), quoted);
      UNPROTECT(2);
      return out;
    });
  });
}

// The ISO 8601 stamps of a character vector as seconds since 1970 UTC, NA
// where an element is missing or no stamp.
extern "C" SEXP ParseTimestamps(SEXP stamps) {
  return kelpvane::guarded([&] {
    if (TYPEOF(stamps) != STRSXP) {
      throw std::invalid_argument("'stamps' must be a character vector");
    }
    const R_xlen_t n = Rf_xlength(stamps);
    return Rcpp::unwindProtect([&]() -> SEXP {
      SEXP out = Rf_allocVector(REALSXP, n);
      for (R_xlen_t i = 0; i < n; ++i) {
        SEXP stamp = STRING_ELT(stamps, i);
        double seconds;
        if (stamp == NA_STRING ||
            !kelpvane::read_timestamp(CHAR(stamp), CHAR(stamp) + LENGTH(stamp),
                                      &seconds)) {
          seconds = NA_REAL;
        }
        REAL(out)[i] = seconds;
      }
      return out;
    });
  });
}
