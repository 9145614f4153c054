// The one grammar of CSV chunks: a block of bytes in, rows of doubles and a
// list of problems out. Every chunk of every file goes through it, so what
// counts as a number never depends on how a stream was cut. Plain C++: no R.
#ifndef KELPVANE_CSV_TOKENIZER_H
#define KELPVANE_CSV_TOKENIZER_H

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace kelpvane {

// Turns the text of a number, ended by a NUL, into a double and sets `end`
// past what it read: strtod's signature. The R glue passes R's own
// converter, so that every value rounds as utils::read.csv() rounds it.
using NumberConverter = double (*)(const char* text, char** end);

// The fields of a file's lines and which of them are read: as numbers
// (the coordinates) or as text (labels, say).
struct CsvLayout {
  std::size_t fields = 0;             // every line has this many
  std::vector<std::size_t> selected;  // 0-based field of each coordinate
  std::vector<std::size_t> text;      // 0-based field of each text column
  // The position in `selected` of the stream time, read as a number or an
  // ISO 8601 stamp (seconds); `selected.size()` for none.
  std::size_t time = std::numeric_limits<std::size_t>::max();
  char separator = ',';
  double missing = std::numeric_limits<double>::quiet_NaN();  // NA, ""
  NumberConverter convert = nullptr;  // required
};

enum class CsvReason {
  field_count,     // too few or too many fields
  not_a_number,    // a selected field that is not a number
  blank_inside,    // a selected field with a blank inside it, as in "1 2"
  unclosed_quote,  // a quoted field that does not end on its line
  nul_byte,
  invalid_utf8,
  not_a_time       // the time field, neither a number nor an ISO 8601 stamp
};

// What the reasons are called in messages and in the table of skipped lines.
const char* reason_text(CsvReason reason);

struct CsvProblem {
  std::size_t line;    // 1-based line of the file
  std::size_t column;  // 1-based field, 0 for the whole line
  CsvReason reason;
  std::size_t found;   // for field_count, the fields the line has
};

// A text field as it reads: without its quotes, a doubled quote inside
// them one quote; an unquoted NA is missing.
struct CsvText {
  std::string text;
  bool missing;
  bool quoted;
};

struct CsvRows {
  std::vector<double> values;      // row after row, selected.size() each
  std::vector<CsvText> texts;      // row after row, text.size() each
  std::vector<std::size_t> lines;  // file line of each row
  std::vector<CsvProblem> problems;
};

// Reads the lines in [begin, end), the first of which is file line
// `first_line`; a line ends at a newline (a carriage return before it is
// dropped) and a quoted field ends on its line. Lines of nothing but blanks
// are no rows. Good lines become rows; each bad line is one problem,
// diagnosed in time linear in its length (its count of fields first).
CsvRows tokenize_csv(const char* begin, const char* end,
                     const CsvLayout& layout, std::size_t first_line);

// The fields of one line (without its newline) as they read, each trimmed
// of blanks around it when `trim`; false when a quoted field does not end
// on the line. Headers and messages split lines with it, so a name or a
// value in a message reads as the tokenizer read it.
bool split_line(const char* begin, const char* end, char separator, bool trim,
                std::vector<CsvText>& out);

// An ISO 8601 date or date-time in [begin, end) as seconds since
// 1970-01-01 00:00 UTC: "2024-03-01", "2024-03-01T12:30", "2024-03-01
// 12:30:05.25", with "Z" or an offset ("+01:00", "-0500", "+01") after the
// time; without one the time is UTC. Blanks around it are ignored. False
// for anything else, including dates that do not exist (2023-02-29).
bool read_timestamp(const char* begin, const char* end, double* seconds);

enum class FieldKind { number, missing, not_a_number, blank_inside };

// The number in [begin, end) as utils::read.csv() reads a numeric column:
// blanks around it ignored; "NA" and an empty field missing; decimal and
// hexadecimal forms, signs, exponents, Inf, infinity and NaN as R's
// converter reads them. A blank inside it makes it no number, and
// `blank_inside` when read.csv() would drop the blanks and read one ("1 2"
// as 12). Sets `value` for a number only.
FieldKind read_number(const char* begin, const char* end,
                      NumberConverter convert, double* value);

}  // namespace kelpvane

#endif
