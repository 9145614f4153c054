#' Feed points to a stream clustering model
#'
#' Processes the rows of `x` one at a time, in order, as described in
#' [kelpvane()]. The model is changed in place (it is an environment), so the
#' result need not be assigned.
#'
#' The first row fixes the model's dimension and its coordinate names (the
#' column names of `x`, or `x1`, `x2`, ... without them). All rows of a
#' matrix or data frame are checked before the first is processed, so a
#' refused input leaves the model as it was.
#'
#' @section Streams:
#' Besides points in memory, `x` may be where a stream comes from. It is then
#' read `chunk_size` rows at a time until its end, and each chunk is absorbed
#' as it arrives, so memory stays bounded by the chunk whatever the length of
#' the stream:
#'
#' * a path to a CSV file (comma-separated, with a header line naming the
#'   columns; it may be compressed with gzip, bzip2 or xz);
#' * a connection giving such text: [file()], [gzfile()], [pipe()], [url()],
#'   [socketConnection()] and the like. One that is open is read from where
#'   it stands and left open; one that is not is opened, read and closed;
#' * a result of a database query, from `DBI::dbSendQuery()`, fetched with
#'   `DBI::dbFetch(n = chunk_size)`. Any DBI backend will do (RSQLite,
#'   duckdb, RPostgres, ...); the result is left for the caller to clear.
#'
#' Each chunk is checked before it is absorbed, as a matrix is. A chunk with
#' a refused row (a malformed line, a value that is not a number, a missing
#' value without `skip_invalid`) stops the reading with an error that names
#' the row, counted from the first row of the stream. The chunks before it
#' stay in the model, and `summary(m)$seen` tells how far it got.
#'
#' Each call, and each chunk of a stream, ends by reading the centers back
#' into the model's plain copy and rebuilding the native index from it, which
#' is what a reloaded model does first; this keeps a saved model and its
#' reloaded copy in exact agreement. It costs about one index rebuild per
#' chunk (some 0.4 ms with 1,000 micro-clusters in 2-D), so feed points in
#' batches rather than one call per point. The same calls with the same points
#' in the same order always give the same model; splitting a stream into
#' other batches may send a point lying right at the edge of a micro-cluster
#' the other way.
#'
#' @param object A model made by [kelpvane()].
#' @param x Points, one per row: a numeric matrix or a data frame whose
#'   columns are all numeric; or a stream of them (see "Streams").
#' @param skip_invalid `FALSE` (the default) refuses input with a missing,
#'   infinite or too large value, naming the first such row; `TRUE` skips
#'   those rows and counts them in the model's summary.
#' @param chunk_size Number of rows read at a time from a stream.
#' @param progress Show a progress bar, counting the rows read, in an
#'   interactive session when the input takes more than a couple of seconds
#'   (cli's `cli.progress_show_after` option). Nothing is ever printed
#'   otherwise.
#' @param ... Unused; must be empty.
#' @return The model, invisibly.
#' @export
#' @examples
#' s <- simulate_stream(n = 5000, k = 3, drift = 0.001, noise = 0.05, seed = 2)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:2500, 1:2])
#' update(m, s[2501:5000, 1:2])
#' m
#'
#' # The same stream from a CSV file, 1,000 rows at a time.
#' path <- tempfile(fileext = ".csv")
#' write.csv(s[, 1:2], path, row.names = FALSE)
#' from_file <- kelpvane(radius = 0.1)
#' update(from_file, path, chunk_size = 1000)
#'
#' # And from a database query.
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(db, "stream", s)
#'   res <- DBI::dbSendQuery(db, "SELECT x1, x2 FROM stream")
#'   from_db <- kelpvane(radius = 0.1)
#'   update(from_db, res, chunk_size = 1000)
#'   DBI::dbClearResult(res)
#'   DBI::dbDisconnect(db)
#' }
update.kelpvane <- function(object, x, ..., skip_invalid = FALSE,
                            chunk_size = 10000, progress = TRUE) {
  rlang::check_dots_empty()
  check_model(object)
  check_flag(skip_invalid, "skip_invalid")
  check_flag(progress, "progress")
  call <- sys.call()
  show_progress <- progress && interactive()
  # A stream's bar counts the rows read; points in memory are counted by
  # absorb().
  in_memory <- is.matrix(x) || is.data.frame(x)
  if (show_progress && !in_memory) {
    bar <- cli::cli_progress_bar("Clustering", total = NA)
  }
  read_chunks(x, chunk_size, function(chunk, before) {
    absorb_rows(object, chunk, before, skip_invalid,
                show_progress && in_memory, call)
    if (show_progress && !in_memory) {
      cli::cli_progress_update(id = bar, set = before + nrow(chunk))
    }
  }, call)
  invisible(object)
}

# Absorbs one chunk of rows, the `before` rows ahead of it already read.
absorb_rows <- function(m, x, before, skip_invalid, show_progress, call) {
  x <- input_rows(m, x, "x", call)
  scaled <- x / m$radius
  usable <- usable_rows(scaled)
  if (!all(usable) && !skip_invalid) refuse_row(x, usable, before, call)
  points <- t(scaled[usable, , drop = FALSE])
  m$skipped <- m$skipped + sum(!usable)
  if (ncol(points) == 0) return()
  if (dimension(m) == 0) {
    m$coordinates <- colnames(x) %||% paste0("x", seq_len(ncol(x)))
  }
  restore_native(m)
  absorb(m, points, show_progress)
}

check_flag <- function(x, name) {
  call <- sys.call(-1)
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    cli::cli_abort("{.arg {name}} must be TRUE or FALSE, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}

# Centers are single precision: coordinates (divided by radius) beyond this
# would make squared distances overflow and centers drop out of the index.
usable_rows <- function(scaled) {
  limit <- sqrt(3.4e38 / ncol(scaled)) / 2
  rowSums(!is.finite(scaled) | abs(scaled) > limit) == 0
}

refuse_row <- function(x, usable, before, call) {
  row <- which(!usable)[1]
  problem <- if (all(is.finite(x[row, ]))) {
    "a value too large for the model's single-precision centers"
  } else {
    "a missing or infinite value"
  }
  cli::cli_abort(
    c("Row {before + row} of {.arg x} has {problem}.",
      i = "Use {.code skip_invalid = TRUE} to skip such rows."),
    class = "kelpvane_bad_input", call = call
  )
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Rebuilds the native state that a model read back with readRDS() has lost.
restore_native <- function(m) {
  if (length(m$weights) == 0) return()
  if (lost(m$center_handle)) {
    m$center_handle <- .Call(native$DeserializeFlann, m$center_handle, m$centers)
  }
  if (lost(m$relation_handle)) {
    m$relation_handle <- .Call(native$DeserializeRelations, m$relation_handle,
                               m$relations)
  }
}

# The per-point loop. Its state lives in local variables, written back to the
# model before the occasional sweep or halving and when the loop ends, even
# by an error or an interrupt. Those steps change the native state and the
# plain copies together, so interrupts wait until they are done; while they
# run the model itself is current, and an error there must not write the
# older locals over it.
absorb <- function(m, points, show_progress) {
  search_and_pull <- native$SearchAndPull
  add_point <- native$AddPoint
  add_relations <- native$AddRelations
  lambda <- m$lambda
  total <- ncol(points)
  first <- 1L
  if (length(m$weights) == 0) {
    m$seen <- m$seen + 1
    m$center_handle <- .Call(native$CreateCenters, points[, 1L])
    m$relation_handle <- .Call(native$CreateRelations)
    m$weights <- c("0" = 2^(lambda * (m$seen - m$reference)))
    first <- 2L
  }
  # The loop's state, (re)read from the model by load(). Weights by position:
  # the names, which are the ids in order, would make every subset and
  # assignment copy them too.
  handle <- relations <- ids <- weights <- n <- t <- reference <- NULL
  load <- function() {
    handle <<- m$center_handle
    relations <<- m$relation_handle
    ids <<- names(m$weights)
    weights <<- unname(m$weights)
    n <<- length(weights)
    t <<- m$seen
    reference <<- m$reference
  }
  load()
  store <- function() {
    m$center_handle <- handle
    if (length(weights) > length(ids)) {
      ids <- c(ids, as.character(length(ids):(length(weights) - 1L)))
    }
    m$weights <- stats::setNames(weights, ids)
    m$seen <- t
  }
  in_events <- FALSE
  on.exit(suspendInterrupts({
    if (!in_events) store()
    finish(m)
  }))
  next_event <- due_events(m)

  if (show_progress) {
    cli::cli_progress_bar("Clustering", total = total)
  }
  chunk <- 10000L
  starts <- if (first <= total) seq(first, total, by = chunk) else integer()
  for (start in starts) {
    end <- min(total, start + chunk - 1L)
    for (x in column_list(points, start, end)) {
      t <- t + 1
      grow <- 2^(lambda * (t - reference))
      # The found centers' weights are divided by grow natively: dividing
      # them all here would cost a vector of every weight per point. Their
      # ids come in ascending order, as AddRelations wants them.
      found <- .Call(search_and_pull, handle, x, 1, weights, grow)
      b <- length(found)
      if (b == 0L) {
        .Call(add_point, handle, x)
        n <- n + 1L
        weights[[n]] <- grow
      } else {
        at <- found + 1L
        weights[at] <- weights[at] + grow
        if (b > 1L) .Call(add_relations, relations, found)
      }
      if (t >= next_event) suspendInterrupts({
        store()
        in_events <- TRUE
        next_event <- due_events(m)
        load()
        in_events <- FALSE
      })
    }
    if (show_progress) cli::cli_progress_update(set = end)
  }
}

# Columns first to last of `points` as a list of vectors. A for loop hands
# out the elements of a list for free, where indexing the matrix costs about
# a microsecond a point.
column_list <- function(points, first, last) {
  count <- last - first + 1L
  by_column <- structure(rep(seq_len(count), each = nrow(points)),
                         levels = as.character(seq_len(count)),
                         class = "factor")
  split(points[, first:last], by_column)
}

# Runs the sweep, halvings and reference moves due at the model's current
# time; returns the time of the next one.
due_events <- function(m) {
  t <- m$seen
  lambda <- m$lambda
  if (lambda > 0 && floor(lambda * t) > m$halvings) halve_relations(m)
  # Keeps the growth factor of new weight, 2^(lambda * (t - reference)), far
  # from overflow even when gap is many half-lives.
  reference_limit <- 64
  if (t %% m$gap == 0) {
    remove_faded(m)
  } else if (lambda * (t - m$reference) >= reference_limit) {
    move_reference(m)
  }
  next_sweep <- (t %/% m$gap + 1) * m$gap
  if (lambda == 0) return(next_sweep)
  next_halving <- max(t + 1, ceiling((m$halvings + 1) / lambda))
  next_move <- max(t + 1, m$reference + ceiling(reference_limit / lambda))
  min(next_sweep, next_halving, next_move)
}

# Stores the center weights relative to the current time.
move_reference <- function(m) {
  m$weights <- m$weights * 2^(-m$lambda * (m$seen - m$reference))
  m$reference <- m$seen
}

# Removes the centers that have faded below a single point absorbed a whole
# gap ago, then rebuilds the index so that its ids are the row numbers again.
remove_faded <- function(m) {
  move_reference(m)
  # Compared as logarithms, since 2^(-lambda * gap) may underflow to 0.
  faded <- log2(m$weights) < -m$lambda * m$gap
  if (any(faded)) {
    gone <- which(faded) - 1
    .Call(native$RemovePoints, m$center_handle, gone)
    .Call(native$DeleteNodes, m$relation_handle, gone)
    renumber_relations(m, cumsum(!faded) - 1)
    forget_labels(m, faded)
    kept <- m$weights[!faded]
    m$weights <- stats::setNames(kept, as.character(seq_along(kept) - 1L))
  }
  refresh_index(m)
}

# Rebuilds the relation graph with its centers renumbered: center i becomes
# new_id[i + 1].
renumber_relations <- function(m, new_id) {
  table <- .Call(native$GetRelations, m$relation_handle)
  table$node1 <- new_id[table$node1 + 1]
  table$node2 <- new_id[table$node2 + 1]
  m$relation_handle <- .Call(native$DeserializeRelations,
                             addressless(m$relation_handle), table)
}

# Relations halve once per half-life, so several times per point when lambda
# is above 1.
halve_relations <- function(m) {
  due <- floor(m$lambda * m$seen) - m$halvings
  # A relation is dropped when it can no longer join two strong centers: the
  # native halving drops weights below half the threshold given.
  threshold <- 2 * m$alpha * m$min_weight
  for (k in seq_len(due)) {
    .Call(native$AgeRelations, m$relation_handle, threshold)
  }
  m$halvings <- m$halvings + due
}

# Reads the centers into the plain copy and rebuilds the index from it, as a
# reloaded model would, so that searches see the moved coordinates.
refresh_index <- function(m, centers = live_centers(m, length(m$weights))) {
  dimnames(centers) <- NULL
  m$center_handle <- .Call(native$DeserializeFlann,
                           addressless(m$center_handle), centers)
  m$centers <- centers
}

live_centers <- function(m, count) {
  .Call(native$GetAllPoints, m$center_handle, count, dimension(m))
}

# Brings the plain copies up to date at the end of update(). An interrupt can
# land between an insertion and its bookkeeping: the new center then gets
# the weight it was about to get.
finish <- function(m) {
  centers <- live_centers(m, length(m$weights) + 1)
  if (nrow(centers) > length(m$weights)) {
    weights <- m$weights
    weights[as.character(nrow(centers) - 1L)] <-
      2^(m$lambda * (m$seen - m$reference))
    m$weights <- weights
  }
  refresh_index(m, centers)
  m$relations <- .Call(native$GetRelations, m$relation_handle)
}
