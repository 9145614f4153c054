// The lines of a file, plain or gzip-compressed, read a block at a time:
// what the CSV reader takes from a path. Gzip is decoded with zlib member
// after member (a file made by `cat a.gz b.gz` is one stream), and each
// member's trailer (its CRC and length) is checked. A line longer than a
// bound stops the reading as soon as that much of it is held, so memory
// stays bounded whatever the file. Plain C++: no R.
#ifndef KELPVANE_LINE_SOURCE_H
#define KELPVANE_LINE_SOURCE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kelpvane {

class LineSource {
 public:
  // Opens `path`; throws std::runtime_error when it cannot be opened.
  LineSource(const std::string& path, std::size_t longest_line);
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Appends up to `count` lines to `lines`, without their ends: a newline,
  // a carriage return and a newline, or a carriage return alone, as R's
  // readLines() ends them. Fewer at the end of the data, or at a fault.
  void read(std::size_t count, std::vector<std::string>& lines);

  // Whether the last line read had no end (the data stopped inside it).
  bool unfinished() const { return unfinished_; }
  // What went wrong with the data, empty while nothing did: compressed data
  // cut short or corrupt, a read error.
  const std::string& problem() const { return problem_; }
  // The 1-based line that was longer than the bound; 0 for none.
  std::size_t long_line() const { return long_line_; }
  // About how many bytes of the file the lines handed out come from (of
  // the compressed file for gzip): for a progress bar. 0 where the file
  // cannot tell (a FIFO).
  double position() const;

 private:
  struct Gzip;
  // Adds decoded bytes to `buffer_`; false at the end of the data or at a
  // fault.
  bool fill();
  bool fill_plain();
  bool fill_gzip();

  std::FILE* file_ = nullptr;
  std::unique_ptr<Gzip> gzip_;
  std::string buffer_;       // decoded bytes not yet handed out
  std::size_t start_ = 0;    // where the next line starts in buffer_
  std::size_t scan_ = 0;     // where to look for its end
  std::size_t longest_;
  std::size_t lines_read_ = 0;
  bool ended_ = false;       // no more bytes will come
  bool unfinished_ = false;
  std::string problem_;
  std::size_t long_line_ = 0;
};

}  // namespace kelpvane

#endif
