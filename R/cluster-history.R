#' The history of a model's macro-clusters
#'
#' A model made with `history = TRUE` (the default in [kelpvane()]) records,
#' at every checkpoint of its clock (see "Checkpoints" in
#' [macro_clusters()]), each macro-cluster as the checkpoint numbered it:
#' its weight, its number of micro-clusters, its centroid and its spread.
#' `cluster_history()` lists those records; [cluster_events()] the events
#' between checkpoints; `plot()` of the history draws both.
#'
#' @section What is kept:
#' Memory stays bounded however long the stream: the last 8 checkpoints are
#' kept at full resolution, then 8 of every second checkpoint before them,
#' 8 of every fourth, and so on, so a stream of `n` checkpoints keeps about
#' `8 * log2(n / 8)` of them and the saved model grows with the logarithm of
#' the stream's length. Checkpoints are taken inside [update()] at times of
#' the stream's clock, so the history is the same however the stream is cut
#' into calls, bit for bit, and a saved and reloaded model carries it on.
#' A merged model ([merge()][merge.kelpvane()]) starts a history of its own
#' at the merge: the shards' histories are not carried over.
#'
#' @param model A model made by [kelpvane()].
#' @return A data frame of class `"kelpvane_history"`, one row per
#'   macro-cluster and kept checkpoint, ordered by time and number:
#'   `time` (the model's clock at the checkpoint), `macro`, `weight` (the
#'   faded weight of its strong micro-clusters), `micro_clusters`, the
#'   weighted centroid of its micro-clusters in data units (one column per
#'   coordinate, named as they are), and `spread` (the weighted root mean
#'   square distance of its micro-clusters from that centroid, in data
#'   units). A model made with `history = FALSE` refuses with an error of
#'   class `kelpvane_no_history`.
#' @seealso [cluster_events()], [plot.kelpvane_history()]
#' @export
#' @examples
#' s <- simulate_stream(n = 6000, k = 3, drift = 0.5, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' tail(cluster_history(m))
cluster_history <- function(model) {
  check_model(model)
  recorded <- recorded_history(model)
  h <- recorded$history
  out <- data.frame(time = h$time, macro = h$macro, weight = h$weight,
                    micro_clusters = h$micro_clusters)
  for (j in seq_len(ncol(h$centroid))) out[[colnames(h$centroid)[j]]] <- h$centroid[, j]
  out$spread <- h$spread
  attr(out, "events") <- events_frame(recorded)
  class(out) <- c("kelpvane_history", "data.frame")
  out
}

# What the native model recorded, or the error that says how to record it.
recorded_history <- function(model, call = rlang::caller_env()) {
  recorded <- .Call(C_ModelHistory, holder_of(model))
  if (is.null(recorded)) {
    cli::cli_abort(
      c("The model keeps no history: it was made with {.code history = FALSE}.",
        i = "Make the model with {.code kelpvane(history = TRUE)} (the default) and feed it the stream."),
      class = "kelpvane_no_history", call = call
    )
  }
  recorded
}

#' @export
print.kelpvane_history <- function(x, ...) {
  cat(sprintf("<kelpvane history> %d rows, %d checkpoints, %d macro-clusters\n",
              nrow(x), length(unique(x$time)), length(unique(x$macro))))
  print(as.data.frame(unclass(x)[names(x)]), ...)
  invisible(x)
}
