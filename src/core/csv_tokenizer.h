// The one grammar of CSV chunks: a block of bytes in, rows of doubles or a
// list of problems out. Every chunk of every file goes through it, so what
// counts as a number never depends on how a stream was cut. Plain C++: no R.
#ifndef KELPVANE_CSV_TOKENIZER_H
#define KELPVANE_CSV_TOKENIZER_H

#include <cstddef>
#include <string>
#include <vector>

namespace kelpvane {

// The fields of a file's lines and which of them are coordinates.
struct CsvLayout {
  std::size_t fields = 0;             // every line has this many
  std::vector<std::size_t> selected;  // 0-based field of each coordinate
  char separator = ',';
};

enum class CsvReason {
  field_count,     // too few or too many fields
  not_a_number,    // a selected field that is not a number
  unclosed_quote,  // a quote still open at the end of the chunk
  nul_byte,
  invalid_utf8
};

struct CsvProblem {
  std::size_t line;    // 1-based line of the file
  std::size_t column;  // 1-based field, 0 for the whole line
  CsvReason reason;
};

struct CsvRows {
  std::vector<double> values;      // row after row, selected.size() each
  std::vector<std::size_t> lines;  // file line of each row
  std::vector<CsvProblem> problems;
};

// Reads the lines in [begin, end), the first of which is file line
// `first_line`. Good lines become rows; each bad line is one problem.
CsvRows tokenize_csv(const char* begin, const char* end,
                     const CsvLayout& layout, std::size_t first_line);

// The number in [begin, end) as utils::read.csv() reads a numeric column
// (blanks around it ignored, "NA" and an empty field missing); false when it
// is not one.
bool parse_number(const char* begin, const char* end, double* value);

}  // namespace kelpvane

#endif
