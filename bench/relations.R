# Costs of the relation graph's entry points on maps of about 1,000, 10,000
# and 100,000 entries. Run from the package root after installing it:
#   Rscript bench/relations.R
#
# The floor for GetRelations is a native function compiled here that does
# the work GetRelations cannot avoid: allocate three double columns and fill
# them by walking the very same map (read through the handle's address; a
# RelationMap begins with its std::map), returning them as a plain list. A second map with the same entries would not do: the cost of a walk
# depends on where its nodes happen to lie in memory. What GetRelations adds
# to the floor is the handle check and making the list a data frame. An R
# floor (three numeric(n) filled from existing vectors) is shown for scale.
suppressPackageStartupMessages(library(kelpvane))

Rcpp::sourceCpp(code = '
#include <Rcpp.h>
#include <cstdint>
#include <map>
#include <utility>

using Entries = std::map<std::pair<std::int32_t, std::int32_t>, double>;

// [[Rcpp::export(rng = false)]]
SEXP floor_columns(SEXP handle) {
  const Entries& map = *static_cast<Entries*>(R_ExternalPtrAddr(handle));
  R_xlen_t n = map.size();
  Rcpp::NumericVector a(Rcpp::no_init(n)), b(Rcpp::no_init(n)),
      w(Rcpp::no_init(n));
  R_xlen_t i = 0;
  for (const auto& entry : map) {
    a[i] = entry.first.first;
    b[i] = entry.first.second;
    w[i] = entry.second;
    ++i;
  }
  return Rcpp::List::create(a, b, w);
}
')

# Median seconds per call over 11 batches of `run(calls)`. The clock ticks
# in milliseconds, so `calls` is first doubled until a batch takes 50 ms.
per_call <- function(run) {
  calls <- 1
  repeat {
    time <- system.time(run(calls))[["elapsed"]]
    if (time >= 0.05) break
    calls <- calls * 2
  }
  median(replicate(11, system.time(run(calls))[["elapsed"]])) / calls
}

native <- function(name, ...) .Call(name, ..., PACKAGE = "kelpvane")
# The timed loops call through cached symbols, as the package's own code does.
symbol <- function(name) getNativeSymbolInfo(name, "kelpvane")
add_relations <- symbol("AddRelations")
age_relations <- symbol("AgeRelations")
delete_nodes <- symbol("DeleteNodes")
get_relations <- symbol("GetRelations")
restored <- function(table) {
  lost <- unserialize(serialize(native("CreateRelations"), NULL))
  native("DeserializeRelations", lost, table)
}

set.seed(1)
rows <- list()
for (target in c(1e3, 1e4, 1e5)) {
  # Every ordered pair of k distinct nodes, inserted in random order, so that
  # 5 distinct nodes drawn from them only increment existing entries. The
  # weights are infinite so that halving leaves them as they are.
  k <- ceiling((1 + sqrt(1 + 4 * target)) / 2)
  pairs <- expand.grid(node1 = seq_len(k) - 1, node2 = seq_len(k) - 1)
  pairs <- pairs[pairs$node1 != pairs$node2, ]
  pairs <- pairs[sample(nrow(pairs)), ]
  table <- data.frame(node1 = as.double(pairs$node1),
                      node2 = as.double(pairs$node2), weight = Inf)
  n <- nrow(table)
  r <- restored(table)
  random_ids <- replicate(2^16, sample(k, 5) - 1, simplify = FALSE)
  same_ids <- sample(k, 5) - 1
  absent <- c(-1, -2, -3, -4, -5)
  columns <- list(table$node1, table$node2, table$weight)

  add_random <- per_call(function(calls) {
    for (ids in rep_len(random_ids, calls)) .Call(add_relations, r, ids)
  })
  # The same loop and id vectors through an entry point that does nothing
  # with them: DeleteNodes on an empty map.
  empty <- native("CreateRelations")
  call_overhead <- per_call(function(calls) {
    for (ids in rep_len(random_ids, calls)) .Call(delete_nodes, empty, ids)
  })
  add_same <- per_call(function(calls) {
    for (i in seq_len(calls)) .Call(add_relations, r, same_ids)
  })
  get <- per_call(function(calls) {
    for (i in seq_len(calls)) .Call(get_relations, r)
  })
  floor_native <- per_call(function(calls) {
    for (i in seq_len(calls)) floor_columns(r)
  })
  floor_r <- per_call(function(calls) {
    for (i in seq_len(calls)) {
      lapply(columns, function(column) {
        x <- numeric(n)
        x[] <- column
        x
      })
    }
  })
  # Threshold 0 erases no infinite weight, so every call walks the whole map.
  age <- per_call(function(calls) {
    for (i in seq_len(calls)) .Call(age_relations, r, 0)
  })
  # Ids that touch nothing, so every call walks the whole map.
  delete <- per_call(function(calls) {
    for (i in seq_len(calls)) {
      .Call(delete_nodes, r, absent)
    }
  })
  stopifnot(identical(native("GetRelations", r)$weight, rep(Inf, n)))

  rows[[length(rows) + 1]] <- data.frame(
    entries = n,
    "add, random ids (us)" = add_random * 1e6,
    "add, same ids (us)" = add_same * 1e6,
    "call overhead (us)" = call_overhead * 1e6,
    "get (us)" = get * 1e6,
    "native floor (us)" = floor_native * 1e6,
    "get / floor" = get / floor_native,
    "R floor (us)" = floor_r * 1e6,
    "age (us)" = age * 1e6,
    "age (ns/entry)" = age * 1e9 / n,
    "delete (us)" = delete * 1e6,
    "delete (ns/entry)" = delete * 1e9 / n,
    check.names = FALSE
  )
}

results <- do.call(rbind, rows)
writeLines(c(
  "Relation graph, median time per call",
  paste("  add: AddRelations of 5 distinct ids, random ones from the map's",
        "nodes or the same 5 each call"),
  paste("  call overhead: the random-ids loop and .Call around an entry",
        "point that does nothing"),
  paste("  get: GetRelations; age: AgeRelations erasing nothing;",
        "delete: DeleteNodes of 5 ids that touch nothing"),
  ""
))
print(format(results, digits = 3), row.names = FALSE)

# Native allocations, counted by valgrind in child R processes that differ
# only in making 1,000 calls or none on a map of 1,024 entries. AddRelations
# of one new key per call is the control that shows allocations are seen.
if (nzchar(Sys.which("valgrind"))) {
  child <- tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(kelpvane))",
    "lost <- unserialize(serialize(",
    "  .Call('CreateRelations', PACKAGE = 'kelpvane'), NULL))",
    "r <- .Call('DeserializeRelations', lost, data.frame(",
    "  node1 = rep(0:31, each = 32), node2 = 0:31, weight = Inf),",
    "  PACKAGE = 'kelpvane')",
    "absent <- c(-1, -2, -3, -4, -5)",
    "for (i in seq_len(as.integer(args[2]))) switch(args[1],",
    "  AgeRelations = .Call('AgeRelations', r, 0, PACKAGE = 'kelpvane'),",
    "  DeleteNodes = .Call('DeleteNodes', r, absent, PACKAGE = 'kelpvane'),",
    "  AddRelations = .Call('AddRelations', r, c(100 + i, 0),",
    "                       PACKAGE = 'kelpvane'))"
  ), child)
  heap_allocations <- function(name, calls) {
    out <- system2(file.path(R.home("bin"), "R"),
                   c("-d", shQuote("valgrind --tool=memcheck --leak-check=no"),
                     "--vanilla", "--slave", "-f", child, "--args", name,
                     calls),
                   stdout = TRUE, stderr = TRUE)
    usage <- grep("total heap usage", out, value = TRUE)
    as.numeric(gsub(",", "", sub(".*usage: ([0-9,]+) allocs.*", "\\1", usage)))
  }
  names <- c("AgeRelations", "DeleteNodes", "AddRelations")
  extra <- vapply(names, function(name) {
    heap_allocations(name, 1000) - heap_allocations(name, 0)
  }, numeric(1))
  cat("\nNative heap allocations per call (valgrind, 1,000 calls)\n\n")
  print(data.frame(entry_point = names, allocations_per_call = extra / 1000),
        row.names = FALSE)
}
