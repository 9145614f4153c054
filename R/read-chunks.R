# Where update() and evaluate_stream() read their points from. A matrix or a
# data frame is handed over whole; a CSV file, a connection or a DBI result
# is read chunk_size rows at a time, so memory stays bounded by the chunk
# however long the stream. Each chunk goes to absorb_chunk(chunk, before),
# `before` being the number of rows read ahead of it; the number of rows
# read is returned. Only the `columns` named are read (NULL: every column),
# and those named in `as_is` may hold text (a stream's labels), which
# reaches absorb_chunk() as it is. Malformed CSV lines are errors, or with
# `skipped` (a function) skipped: see read_csv(). `taken` (a function), how
# many rows read the caller has used, lets an open connection stopped part
# way through a chunk be left after those rows. The column named `time`
# (one of `columns`) holds stream times: numbers, or ISO 8601 stamps, which
# a file's or a query's chunk gives as seconds.
read_chunks <- function(x, chunk_size, columns, absorb_chunk,
                        call = sys.call(-1), as_is = character(),
                        skipped = NULL, taken = NULL, time = NULL) {
  force(call)
  check_chunk_size(chunk_size, call)
  if (inherits(x, "DBIResult")) {
    return(read_result(x, chunk_size, columns, absorb_chunk, call, as_is,
                       time))
  }
  if (inherits(x, "connection")) {
    return(read_connection(x, chunk_size, columns, absorb_chunk, call,
                           as_is = as_is, skipped = skipped, taken = taken,
                           time = time))
  }
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    if (!file.exists(x) || dir.exists(x)) {
      cli::cli_abort("{.arg x} names no file: {.file {x}}.",
                     class = "kelpvane_bad_input", call = call)
    }
    # A FIFO or a device (of size 0) is not probed: what a probe reads is
    # lost to the reading, and opening it again waits for another writer.
    probed <- isTRUE(file.size(x) > 0)
    encoding <- if (probed) file_encoding(x) else "UTF-8"
    # UTF-8 text, plain or gzip-compressed, is read natively; file() reads
    # bzip2 and xz files, and decodes UTF-16 and UTF-32.
    if (encoding == "UTF-8" && !(probed && other_compression(x))) {
      return(read_path(x, chunk_size, columns, absorb_chunk, call, as_is,
                       skipped, time))
    }
    # UTF-8 text is marked so rather than re-encoded line by line, which
    # costs a third of the reading.
    con <- if (encoding == "UTF-8") file(x) else file(x, encoding = encoding)
    return(read_connection(con, chunk_size, columns, absorb_chunk, call,
                           encoding = "UTF-8", owned = TRUE, as_is = as_is,
                           skipped = skipped, time = time, path = x))
  }
  # Anything else is points in memory, which absorb_chunk() checks.
  absorb_chunk(x, 0)
  NROW(x)
}

check_chunk_size <- function(chunk_size, call) {
  valid <- is.numeric(chunk_size) && length(chunk_size) == 1 &&
    !is.na(chunk_size) && chunk_size >= 1 && chunk_size == trunc(chunk_size) &&
    chunk_size < 2^31
  if (!valid) {
    cli::cli_abort(
      "{.arg chunk_size} must be a positive whole number, not {describe(chunk_size)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
}
