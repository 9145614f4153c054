# Feeds `absorb_chunk(chunk, rows_before)` the rows of `x`; returns the number
# of rows read. For now only in-memory input, in one chunk.
read_chunks <- function(x, chunk_size, absorb_chunk, call) {
  absorb_chunk(x, 0)
  NROW(x)
}
