# Stops when the stream did not end cleanly; `rows` complete rows were read.
# `path` names the file read, NULL for a connection.
check_stream_end <- function(lines, stream_end, rows, call, path = NULL) {
  fault <- lines$error %||% lines$warning
  problem <- stream_end()
  if (is.null(problem) && is.null(fault)) return(invisible())
  if (is.null(problem)) {
    problem <- sprintf("reading it failed: %s", conditionMessage(fault))
  }
  unfinished <- if (lines$unfinished) {
    c(i = "Its last line had no newline and was not read: it may be cut short.")
  }
  cli::cli_abort(
    c(paste(source_label(path), "did not end cleanly: {problem}."),
      i = "The {count(rows)} complete {cli::qty(rows)}row{?s} before the end {?was/were} read.",
      unfinished),
    class = c("kelpvane_incomplete_stream", "kelpvane_bad_input"),
    parent = fault, rows = rows, call = call
  )
}

# What the status of a pipe's command says went wrong, or NULL.
exit_problem <- function(status) {
  if (length(status) != 1 || status == 0) return(NULL)
  if (status %% 256 == 0) {
    sprintf("its command exited with status %d", status %/% 256)
  } else {
    sprintf("its command was stopped by signal %d", status %% 128)
  }
}

# What went wrong when a gzip file was not read to its end, or NULL: the
# uncompressed bytes read from `con` must be as many as the last member's
# trailer records (modulo 2^32). A file that ends with BGZF's empty last
# member is whole too. (gzfile() reads plain files as well.)
gzip_problem <- function(con) {
  path <- summary(con)$description
  read <- seek(con)
  raw <- file(path, raw = TRUE)
  on.exit(close(raw))
  open(raw, "rb")
  if (!identical(readBin(raw, "raw", 2), as.raw(c(0x1f, 0x8b)))) return(NULL)
  size <- file.size(path)
  if (size < 18) return("its gzip data stops before the end of the stream")
  seek(raw, max(0, size - 28))
  tail <- readBin(raw, "raw", 28)
  if (identical(tail, bgzf_end)) return(NULL)
  recorded <- readBin(utils::tail(tail, 4), "integer", size = 4,
                      endian = "little")
  if (recorded < 0) recorded <- recorded + 2^32
  if (recorded == read %% 2^32) return(NULL)
  "its gzip data stops before the end of the stream"
}

# What went wrong when a bzip2 file was not read to its end, or NULL: its
# last stream must end with the end-of-stream mark (48 bits, then a 32-bit
# checksum and up to 7 bits of padding), which R does not check.
bzip2_problem <- function(con) {
  path <- summary(con)$description
  raw <- file(path, raw = TRUE)
  on.exit(close(raw))
  open(raw, "rb")
  if (!identical(readBin(raw, "raw", 3), charToRaw("BZh"))) return(NULL)
  size <- file.size(path)
  if (size >= 14) {
    seek(raw, size - 11)
    bits <- bits_of(readBin(raw, "raw", 11))
    for (padding in 0:7) {
      if (identical(bits[8 - padding + seq_along(bzip2_end)], bzip2_end)) {
        return(NULL)
      }
    }
  }
  "its bzip2 data stops before the end of the stream"
}

# Bits of bytes, the first bit of each byte its highest, as bzip2 writes them.
bits_of <- function(bytes) {
  as.integer(vapply(bytes, function(b) rev(rawToBits(b)), raw(8)))
}

bzip2_end <- bits_of(as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90)))

bgzf_end <- as.raw(c(0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0,
                     0x42, 0x43, 0x02, 0, 0x1b, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,
                     0, 0))
