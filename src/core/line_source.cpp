#include "line_source.h"

#include <zlib.h>

#include <new>
#include <stdexcept>

namespace kelpvane {

namespace {

// Bytes read from the file, and decoded, at a time.
constexpr std::size_t kBlock = 1 << 18;

}  // namespace

struct LineSource::Gzip {
  z_stream stream{};
  std::vector<unsigned char> input = std::vector<unsigned char>(kBlock);
  bool in_member = false;    // a member begun and not yet ended
  bool input_ended = false;  // the file has no more bytes
  bool failed = false;

  Gzip() {
    // 16 + MAX_WBITS: a gzip header and trailer around each member, which
    // zlib checks (CRC-32 and length).
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Gzip() { inflateEnd(&stream); }
};

LineSource::LineSource(const std::string& path, std::size_t longest_line)
    : longest_(longest_line) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) throw std::runtime_error("cannot open " + path);
  // The first bytes tell gzip from plain text; they are kept either way,
  // as a FIFO cannot be read twice.
  unsigned char magic[2];
  const std::size_t got = std::fread(magic, 1, 2, file_);
  if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    gzip_.reset(new Gzip());
    gzip_->input[0] = magic[0];
    gzip_->input[1] = magic[1];
    gzip_->stream.next_in = gzip_->input.data();
    gzip_->stream.avail_in = 2;
  } else {
    buffer_.assign(reinterpret_cast<const char*>(magic), got);
  }
}

LineSource::~LineSource() {
  gzip_.reset();
  if (file_ != nullptr) std::fclose(file_);
}

double LineSource::position() const {
  const long at = std::ftell(file_);
  if (at < 0) return 0;
  const std::size_t unread = gzip_ ? gzip_->stream.avail_in : buffer_.size() - start_;
  return static_cast<double>(at) - static_cast<double>(unread);
}

bool LineSource::fill() {
  if (ended_) return false;
  // What was handed out goes before the buffer grows.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  const bool more = gzip_ ? fill_gzip() : fill_plain();
  if (!more) ended_ = true;
  return more;
}

bool LineSource::fill_plain() {
  const std::size_t before = buffer_.size();
  buffer_.resize(before + kBlock);
  const std::size_t got = std::fread(&buffer_[before], 1, kBlock, file_);
  buffer_.resize(before + got);
  if (got == 0 && std::ferror(file_)) problem_ = "reading it failed";
  return got > 0;
}

bool LineSource::fill_gzip() {
  Gzip& gz = *gzip_;
  if (gz.failed) return false;
  z_stream& z = gz.stream;
  const std::size_t before = buffer_.size();
  for (;;) {
    if (z.avail_in == 0 && !gz.input_ended) {
      const std::size_t got = std::fread(gz.input.data(), 1, kBlock, file_);
      if (got == 0) {
        if (std::ferror(file_)) {
          problem_ = "reading it failed";
          gz.failed = true;
          return false;
        }
        gz.input_ended = true;
      }
      z.next_in = gz.input.data();
      z.avail_in = static_cast<uInt>(got);
    }
    if (z.avail_in == 0 && gz.input_ended) {
      if (gz.in_member) {
        problem_ = "its gzip data stops before the end of the stream";
        gz.failed = true;
      }
      return false;
    }
    // The next member of a concatenated file starts where the last ended.
    if (!gz.in_member) {
      inflateReset(&z);
      gz.in_member = true;
    }
    buffer_.resize(before + kBlock);
    z.next_out = reinterpret_cast<Bytef*>(&buffer_[before]);
    z.avail_out = static_cast<uInt>(kBlock);
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = kBlock - z.avail_out;
    buffer_.resize(before + produced);
    if (status == Z_STREAM_END) {
      gz.in_member = false;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      problem_ = std::string("its gzip data are corrupt (") +
                 (z.msg != nullptr ? z.msg : "no message") + ")";
      gz.failed = true;
      return produced > 0;
    }
    if (produced > 0) return true;
  }
}

void LineSource::read(std::size_t count, std::vector<std::string>& lines) {
  std::size_t taken = 0;
  while (taken < count && long_line_ == 0) {
    std::size_t end = buffer_.find_first_of("\r\n", scan_);
    if (end == std::string::npos) {
      scan_ = buffer_.size();
      if (buffer_.size() - start_ > longest_) {
        long_line_ = lines_read_ + 1;
        return;
      }
      if (fill()) continue;
      if (buffer_.size() > start_) {
        lines.push_back(buffer_.substr(start_));
        ++lines_read_;
        start_ = scan_ = buffer_.size();
        unfinished_ = true;
      }
      return;
    }
    // A carriage return may be the first of a pair split across blocks.
    // fill() moves what is left to the front, so the end is found again.
    if (buffer_[end] == '\r' && end + 1 == buffer_.size()) {
      fill();
      end = buffer_.find_first_of("\r\n", scan_);
    }
    if (end - start_ > longest_) {
      long_line_ = lines_read_ + 1;
      return;
    }
    lines.push_back(buffer_.substr(start_, end - start_));
    ++lines_read_;
    ++taken;
    const bool pair = buffer_[end] == '\r' && end + 1 < buffer_.size() &&
                      buffer_[end + 1] == '\n';
    start_ = scan_ = end + (pair ? 2 : 1);
  }
}

}  // namespace kelpvane
