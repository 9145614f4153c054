// Fuzz of the CSV tokenizer alone, built with the sanitizers by
// tools/check-csv-fuzz: random chunks of lines from the bytes that matter to
// the grammar (and NUL, invalid UTF-8, carriage returns), cut anywhere,
// tokenized with random layouts. Checks that every line that is not blank
// gives one row or one problem, in order, with its file line, and that the
// rows have the layout's shape.
// Usage: csv-tokenizer-fuzz [chunks [seed]]
#include "../src/core/csv_tokenizer.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using kelpvane::CsvLayout;
using kelpvane::CsvRows;

namespace {

int failures = 0;

void fail(const char* what, const std::string& chunk) {
  if (++failures <= 5) std::printf("FAIL %s on chunk of %zu bytes\n", what, chunk.size());
}

// Whether a line (without its newline) is blank to the tokenizer.
bool blank(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long chunks = argc > 1 ? std::atol(argv[1]) : 200000;
  std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const std::string alphabet = "0123456789.,,,eExXpP+-\"\"NAaInfy \t\n\n\n\r--::TZ";
  const char odd[] = {'\0', '\xff', '\xc3', '\xa9', '\xe2', '\x82', '\xf0'};
  auto below = [&](std::size_t n) {
    return static_cast<std::size_t>(random() % n);
  };
  long rows_seen = 0, problems_seen = 0;
  for (long i = 0; i < chunks; ++i) {
    std::string chunk;
    const std::size_t length = below(120);
    for (std::size_t j = 0; j < length; ++j) {
      chunk.push_back(below(50) == 0 ? odd[below(sizeof odd)]
                                     : alphabet[below(alphabet.size())]);
    }
    CsvLayout layout;
    layout.fields = 1 + below(4);
    for (std::size_t f = 0; f < layout.fields; ++f) {
      const std::size_t role = below(3);
      if (role == 0) layout.selected.push_back(f);
      if (role == 1) layout.text.push_back(f);
    }
    layout.convert = std::strtod;
    // Half the layouts read one selected field as a stream time.
    if (!layout.selected.empty() && below(2) == 0) {
      layout.time = below(layout.selected.size());
    }
    const std::size_t first_line = 1 + below(1000);
    // A copy of exactly the chunk's bytes, so that ASan sees any read
    // past its end.
    std::vector<char> bytes(chunk.begin(), chunk.end());
    const char* begin = bytes.data();
    const CsvRows rows = kelpvane::tokenize_csv(begin, begin + bytes.size(),
                                                layout, first_line);
    std::vector<kelpvane::CsvText> fields;
    kelpvane::split_line(begin, begin + bytes.size(), ',', below(2) == 0, fields);
    double seconds;
    kelpvane::read_timestamp(begin, begin + bytes.size(), &seconds);

    std::vector<std::size_t> expected;  // the file line of each line not blank
    std::size_t line = first_line, start = 0;
    for (std::size_t at = 0; at <= chunk.size(); ++at) {
      if (at == chunk.size() || chunk[at] == '\n') {
        if (at > start || at < chunk.size()) {
          if (!blank(chunk.substr(start, at - start))) expected.push_back(line);
        }
        ++line;
        start = at + 1;
        if (at == chunk.size()) break;
      }
    }
    std::vector<std::size_t> got;
    std::size_t r = 0, p = 0;
    while (r < rows.lines.size() || p < rows.problems.size()) {
      const bool take_row = p == rows.problems.size() ||
                            (r < rows.lines.size() && rows.lines[r] < rows.problems[p].line);
      got.push_back(take_row ? rows.lines[r++] : rows.problems[p++].line);
    }
    if (got != expected) fail("lines", chunk);
    if (rows.values.size() != rows.lines.size() * layout.selected.size()) {
      fail("values", chunk);
    }
    if (rows.texts.size() != rows.lines.size() * layout.text.size()) {
      fail("texts", chunk);
    }
    for (const kelpvane::CsvProblem& problem : rows.problems) {
      const bool field_at_fault = problem.reason == kelpvane::CsvReason::not_a_number ||
                                  problem.reason == kelpvane::CsvReason::blank_inside;
      if (field_at_fault && (problem.column < 1 || problem.column > layout.fields)) {
        fail("problem column", chunk);
      }
    }
    rows_seen += static_cast<long>(rows.lines.size());
    problems_seen += static_cast<long>(rows.problems.size());
  }
  std::printf("%ld chunks: %ld rows, %ld problems, %d failures\n", chunks,
              rows_seen, problems_seen, failures);
  return failures == 0 ? 0 : 1;
}
