// Fuzz of the line source: random files, plain or gzip of one or more
// members, read a random number of lines at a time with a small block of
// the bound, against the lines readLines() would give (ends at "\n",
// "\r\n" or a lone "\r"); damaged gzip files must be reported, never
// crash. Built with AddressSanitizer by tools/check-csv-fuzz.
// Usage: line-source-fuzz [files [seed]]
#include "../src/core/line_source.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using kelpvane::LineSource;

namespace {

// Splits the whole text in one pass, as the reference the block-wise reader is compared with. Line
// ends are dropped, and unfinished is set when the text stops without one: "a\r\nb" gives "a" and
// "b" with unfinished true, while an empty text gives no lines and false.
std::vector<std::string> expected_lines(const std::string& text, bool& unfinished) {
  std::vector<std::string> out;
  std::size_t start = 0;
  unfinished = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\n' && text[at] != '\r') continue;
    out.push_back(text.substr(start, at - start));
    // Steps over the "\n" of a "\r\n" pair so that it does not end a second, empty line; "\n\r"
    // still counts as two ends.
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    start = at + 1;
  }
  if (start < text.size()) {
    out.push_back(text.substr(start));
    unfinished = true;
  }
  return out;
}

std::string gzip_member(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream; with this much room a single Z_FINISH call can
  // complete the member.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Opening with "wb" truncates, so nothing of a longer file from an earlier round remains.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 2000;
  srandom(argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1);
  // Gives 0 to n - 1; n must not be 0, hence the + 1 and the empty checks at the calls.
  auto below = [](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // A writable array, because mkstemp replaces the X's in place.
  char name[] = "/tmp/line-source-fuzz-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 2;
  close(fd);
  const std::string alphabet = "ab,1.\n\n\r\r \0";
  long failures = 0;
  for (long i = 0; i < files; ++i) {
    std::string text;
    const std::size_t length = below(5) == 0 ? below(20000) : below(300);
    for (std::size_t j = 0; j < length; ++j) text.push_back(alphabet[below(alphabet.size())]);
    const bool gzip = below(2) == 0;
    std::string bytes;
    if (gzip) {
      // One to three members, cut anywhere.
      const std::size_t members = 1 + below(3);
      std::size_t from = 0;
      for (std::size_t k = 0; k < members; ++k) {
        // The last member takes all that is left. With 10 bytes and from at 4, an earlier one ends
        // anywhere from 4 to 10, so members can be empty or split a "\r\n".
        const std::size_t to = k + 1 == members ? text.size() : from + below(text.size() - from + 1);
        bytes += gzip_member(text.substr(from, to - from));
        from = to;
      }
    } else {
      bytes = text;
    }
    const int damage = gzip ? static_cast<int>(below(4)) : 0;  // 1 cut, 2 flip
    if (damage == 1 && !bytes.empty()) bytes.resize(below(bytes.size()));
    // The mask is 1 to 255, never 0, so the byte really changes.
    if (damage == 2 && !bytes.empty()) bytes[below(bytes.size())] ^= static_cast<char>(1 + below(255));
    write_file(name, bytes);
    // The large bound exceeds the longest text, 19999 bytes, so only bounds of 1 to 50 can meet a
    // line that is too long.
    const std::size_t bound = below(4) == 0 ? 1 + below(50) : 1 << 20;
    LineSource source(name, bound);
    std::vector<std::string> lines;
    for (;;) {
      const std::size_t before = lines.size();
      // At least one line is requested, so a call that adds none marks the end of reading.
      source.read(1 + below(7), lines);
      if (lines.size() == before) break;
    }
    if (damage != 0) continue;  // only that it ran, under the sanitizers
    bool unfinished;
    const std::vector<std::string> expected = expected_lines(text, unfinished);
    bool ok;
    if (source.long_line() > 0) {
      // long_line() counts from 1, with 0 for none. If it is 3, exactly two lines must have been
      // delivered and expected[2] must exceed the bound; the size checks come first so that
      // std::equal stays inside expected.
      const std::size_t at = source.long_line() - 1;
      ok = at < expected.size() && expected[at].size() > bound &&
           lines.size() == at &&
           std::equal(lines.begin(), lines.end(), expected.begin());
    } else {
      ok = lines == expected && source.unfinished() == unfinished &&
           source.problem().empty();
    }
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "file %ld (%s, %zu bytes, bound %zu, long line %zu): %zu lines, %zu expected\n", i,
                   gzip ? "gzip" : "plain", text.size(), bound, source.long_line(),
                   lines.size(), expected.size());
    }
  }
  std::remove(name);
  std::printf("%ld files: %ld failures\n", files, failures);
  return failures == 0 ? 0 : 1;
}
