# The native model of a kelpvane model, and its snapshot.
holder_of <- function(m) getFromNamespace("holder_of", "kelpvane")(m)
snapshot_of <- function(m) native("ModelSnapshot", holder_of(m))

# The holder that unserialize() makes of the bytes that R would write for a
# model holder whose snapshot is `snapshot`: R writes a holder as its class
# (a pairlist of the class and package names and the vector type), then the
# snapshot, then its attributes. Writing the class and the snapshot as a
# list puts the same bytes in the same reference context; they are framed as
# the holder instead.
holder_bytes <- function(snapshot) {
  info <- pairlist(as.name("kelpvane_model"), as.name("kelpvane"), 24L)
  bytes <- serialize(list(info, snapshot), NULL, xdr = TRUE, version = 3)
  header <- 23L  # "X\n", three integers, the encoding's length and "UTF-8"
  list_frame <- 8L  # the list's flags and length
  int <- function(x) writeBin(as.integer(x), raw(), endian = "big")
  altrep <- 238L
  no_attributes <- 254L
  c(bytes[seq_len(header)], int(altrep), bytes[-seq_len(header + list_frame)],
    int(no_attributes))
}

# A model around the holder that `bytes` unserialize to.
model_from_bytes <- function(bytes) {
  getFromNamespace("model_object", "kelpvane")(unserialize(bytes))
}

model_from_snapshot <- function(snapshot) model_from_bytes(holder_bytes(snapshot))

# tools/check-valgrind runs the suite with this variable set. Under valgrind
# R's long double sums have double precision, so data computed in R differ
# in their last bits from those of a native run.
skip_under_valgrind <- function(why) {
  skip_if(nzchar(Sys.getenv("KELPVANE_UNDER_VALGRIND")), why)
}
