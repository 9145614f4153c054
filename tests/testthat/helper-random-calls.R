# Random calls of the native entry points, checked against a plain-R model.
#
# A few handles of both kinds are kept, with a model of what the successful
# calls did to each: the ids, removal marks, stored coordinates and the
# coordinates of the last rebuild for a center index, the weight of every key
# for a relation map. Each call picks an entry point, a handle (live, of the
# other kind, reloaded, foreign, or no handle at all) and arguments of any R
# type; a call that succeeds is applied to the model, and whatever a read call
# returns is compared with it. random_calls() returns the faults it saw.

f32 <- function(x) {
  readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4,
          n = length(x))
}
float_max <- 3.4028234663852886e38

# What the boundary makes of a numeric-like argument, or NULL for one it must
# refuse.
as_doubles <- function(x) {
  if (is.factor(x)) x <- unclass(x)
  switch(typeof(x),
    double = as.vector(x),
    logical = , integer = as.double(as.vector(x)),
    complex = Re(as.vector(x)),
    raw = as.double(as.integer(as.vector(x))),
    NULL
  )
}

# The first element of a numeric-like argument, or NULL when there is none.
first_double <- function(x) {
  x <- as_doubles(x)
  if (length(x) == 0) NULL else x[1]
}

# A double as the id the native side makes of it (truncation toward zero), or
# NA when it can name no center.
as_id <- function(x) {
  id <- trunc(x)
  ifelse(is.finite(id) & id >= 0, id, NA)
}

# ---- Random values ---------------------------------------------------------

odd_doubles <- c(NA, NaN, Inf, -Inf, 1e300, -1e300, 2^63, 2^64, 2^31, -1,
                 -0.5, 0, -0, 0.1, 2.9, 1e-320, 1e39, 3e38, 1e19, -2e9)

# External pointers that this package did not make: one without an address,
# and one whose address is code.
foreign_pointers <- function() {
  list(new("externalptr"), getNativeSymbolInfo("CreateCenters", "kelpvane")$address)
}

zoo <- list(
  null = function() NULL,
  logical = function() sample(c(TRUE, FALSE, NA), sample(0:4, 1), TRUE),
  integer = function() sample(c(-3L:5L, NA, .Machine$integer.max), sample(0:5, 1), TRUE),
  double = function() sample(c(odd_doubles, runif(5, -10, 10)), sample(0:5, 1), TRUE),
  long_double = function() rnorm(sample(20:50, 1)),
  complex = function() complex(real = rnorm(2), imaginary = c(0, 1)),
  raw = function() as.raw(sample(0:255, sample(0:4, 1))),
  character = function() sample(c("a", "0", "1", "", NA), sample(0:3, 1), TRUE),
  factor = function() factor(sample(c("b", "a", "c"), 3, TRUE)),
  list = function() list(1, "a", NULL),
  empty_list = function() list(),
  data_frame = function() data.frame(x = 1:2, y = c("a", "b")),
  relation_table = function() {
    n <- sample(0:4, 1)
    data.frame(weight = runif(n), node2 = sample(-3:9, n, TRUE),
               node1 = sample(c(odd_doubles, 0:9), n, TRUE))
  },
  bad_table = function() {
    structure(list(node1 = 1:3, node2 = 1, weight = c(1, 2, 3)),
              class = "data.frame")
  },
  matrix = function() {
    matrix(sample(c(odd_doubles, 1:9), 1, TRUE), sample(0:3, 1), sample(0:3, 1))
  },
  int_matrix = function() matrix(1:6, 2),
  chr_matrix = function() matrix(letters[1:4], 2),
  lgl_matrix = function() matrix(TRUE, 0, 2),
  function_ = function() function(x) x,
  builtin = function() sum,
  environment = function() new.env(),
  symbol = function() quote(node1),
  call = function() quote(stop("evaluated")),
  formula = function() y ~ x,
  pointer = function() sample(foreign_pointers(), 1)[[1]],
  named = function() setNames(runif(3), c("0", "1", "x"))
)

random_value <- function() zoo[[sample(length(zoo), 1)]]()

# One element of x; sample(x, 1) would draw from 1:x when x is one number.
pick_one <- function(x) x[[sample.int(length(x), 1)]]

# ---- The models ------------------------------------------------------------

new_center_model <- function(rows) {
  model <- new.env()
  model$d <- ncol(rows)
  model$coords <- f32(rows)
  dim(model$coords) <- dim(rows)
  model$stored <- rep(TRUE, nrow(rows))
  model$marked <- rep(FALSE, nrow(rows))
  rebuild(model)
  model
}

issued <- function(model) length(model$stored)
live_ids <- function(model) which(model$stored & !model$marked) - 1

# A build drops the marked centers and copies the stored coordinates.
rebuild <- function(model) {
  model$stored <- model$stored & !model$marked
  model$marked <- rep(FALSE, issued(model))
  model$search <- model$coords
  model$searchable <- model$stored
}

# Searches are exact only while every searchable coordinate is finite and far
# from the single-precision range.
exact <- function(model) {
  rows <- model$search[model$searchable & !model$marked, , drop = FALSE]
  all(is.finite(rows) & abs(rows) < 1e15)
}

# Squared distances from `point` to the rows of the last build, in double
# precision; Inf where single precision overflows.
search_distances <- function(model, point) {
  diff <- sweep(model$search, 2, point)
  dist <- rowSums(diff * diff)
  dist[dist > float_max] <- Inf
  dist
}

new_relation_model <- function(node1 = numeric(), node2 = numeric(),
                               weight = numeric()) {
  model <- new.env()
  model$table <- data.frame(node1 = node1, node2 = node2, weight = weight)
  model
}

# Key order, and one row per key with the last weight given for it.
tidy_relations <- function(node1, node2, weight) {
  last <- !duplicated(cbind(node1, node2), fromLast = TRUE)
  node1 <- node1[last]; node2 <- node2[last]; weight <- weight[last]
  o <- order(node1, node2)
  data.frame(node1 = node1[o], node2 = node2[o], weight = weight[o])
}

# ---- One session of random calls ------------------------------------------

new_session <- function() {
  session <- new.env()
  session$centers <- list()
  session$relations <- list()
  session$dead_centers <- list()
  session$dead_relations <- list()
  session$faults <- character()
  session$counts <- list()
  for (d in 1:3) {
    point <- runif(d, -5, 5)
    session$centers[[d]] <- list(
      handle = native("CreateCenters", point),
      model = new_center_model(matrix(point, 1)))
  }
  for (i in 1:2) {
    session$relations[[i]] <- list(handle = native("CreateRelations"),
                                   model = new_relation_model())
  }
  session$models <- lapply(1:2, function(i) {
    m <- kelpvane(radius = 0.1, lambda = 0.01, gap = 50, min_weight = 2)
    update(m, sensible_points(200), progress = FALSE)
    m
  })
  session
}

fault <- function(session, text) {
  session$faults <- c(session$faults, text)
}

# A handle for argument 1: mostly a live one of the wanted kind.
pick_handle <- function(session, kind) {
  other <- if (kind == "centers") "relations" else "centers"
  dead <- session[[paste0("dead_", kind)]]
  roll <- runif(1)
  if (roll < 0.8) {
    slot <- sample(length(session[[kind]]), 1)
    return(list(handle = session[[kind]][[slot]]$handle, slot = slot,
                status = "live"))
  }
  if (roll < 0.85 && length(dead) > 0) {
    return(list(handle = sample(dead, 1)[[1]]$handle, status = "dead"))
  }
  if (roll < 0.9) {
    return(list(handle = sample(session[[other]], 1)[[1]]$handle,
                status = "other kind"))
  }
  if (roll < 0.95) {
    return(list(handle = sample(foreign_pointers(), 1)[[1]], status = "foreign"))
  }
  list(handle = random_value(), status = "not a handle")
}

sensible_point <- function(model) {
  live <- live_ids(model)
  if (length(live) > 0 && runif(1) < 0.6) {
    near <- model$coords[pick_one(live) + 1, ]
    return(near + rnorm(model$d, sd = 0.5))
  }
  runif(model$d, -5, 5)
}

sensible_weights <- function(model) {
  ids <- seq_len(issued(model)) - 1
  setNames(sample(c(0, 0.5, 1, 3, 10), length(ids), TRUE), sprintf("%d", ids))
}

# A native call outside the random ones, which must not fail.
checked_native <- function(session, name, ...) {
  tryCatch(native(name, ...), error = function(e) {
    fault(session, paste(name, "failed on valid arguments:", conditionMessage(e)))
    NULL
  })
}

# A new handle replaces a pool slot now and then; the old one is dropped, or
# kept as a reloaded, dead handle together with what a restore needs.
maybe_adopt <- function(session, kind, handle, model) {
  if (runif(1) > 0.3) return()
  slot <- sample(length(session[[kind]]), 1)
  old <- session[[kind]][[slot]]
  if (runif(1) < 0.5) {
    dead <- paste0("dead_", kind)
    saved <- if (kind == "centers") {
      checked_native(session, "GetAllPoints", old$handle, issued(old$model) + 1,
                     old$model$d)
    } else {
      checked_native(session, "GetRelations", old$handle)
    }
    session[[dead]] <- c(tail(session[[dead]], 4),
                         list(list(handle = reloaded(old$handle), saved = saved)))
  }
  session[[kind]][[slot]] <- list(handle = handle, model = model)
}

# Runs one generated call: `fn` makes the .Call and `apply` checks and applies
# the result. `must` is "succeed", "fail" or "either".
attempt <- function(session, name, must, fn, apply = function(value) NULL) {
  outcome <- tryCatch(
    withCallingHandlers(list(value = fn()), warning = function(w) {
      invokeRestart("muffleWarning")
    }),
    error = function(e) e
  )
  failed <- inherits(outcome, "error")
  key <- paste(name, if (failed) "error" else "ok")
  session$counts[[key]] <- (if (is.null(session$counts[[key]])) 0 else session$counts[[key]]) + 1
  if (failed) {
    text <- conditionMessage(outcome)
    if (grepl("unknown reason", text)) fault(session, paste(name, "raised", text))
    if (must == "succeed") fault(session, paste(name, "failed on valid arguments:", text))
  } else {
    if (must == "fail") fault(session, paste(name, "succeeded on arguments it must refuse"))
    # The model coerces as R does, with R's warnings.
    tryCatch(suppressWarnings(apply(outcome$value)), error = function(e) {
      fault(session, paste("the model could not follow", name, "-", conditionMessage(e)))
    })
  }
  invisible(if (failed) conditionMessage(outcome) else TRUE)
}

handle_must <- function(picked, valid) {
  if (picked$status != "live") "fail" else if (valid) "succeed" else "either"
}

# ---- Center index calls ----------------------------------------------------

call_create_centers <- function(session) {
  valid <- runif(1) < 0.5
  point <- if (valid) runif(sample(1:3, 1), -5, 5) else random_value()
  x <- as_doubles(point)
  attempt(session, "CreateCenters", if (valid) "succeed" else "either",
          function() native("CreateCenters", point),
          function(handle) {
            if (is.null(x) || length(x) == 0) {
              return(fault(session, "CreateCenters accepted a point it must refuse"))
            }
            maybe_adopt(session, "centers", handle, new_center_model(matrix(x, 1)))
          })
}

call_add_point <- function(session) {
  picked <- pick_handle(session, "centers")
  model <- if (picked$status == "live") session$centers[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  point <- if (valid) sensible_point(model) else random_value()
  attempt(session, "AddPoint", handle_must(picked, valid),
          function() native("AddPoint", picked$handle, point),
          function(value) {
            x <- as_doubles(point)
            if (is.null(x) || length(x) != model$d) {
              return(fault(session, "AddPoint accepted a point of another dimension"))
            }
            model$coords <- rbind(model$coords, f32(x), deparse.level = 0)
            model$stored <- c(model$stored, TRUE)
            model$marked <- c(model$marked, FALSE)
            rebuild(model)
          })
}

call_remove_points <- function(session) {
  picked <- pick_handle(session, "centers")
  model <- if (picked$status == "live") session$centers[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  ids <- if (valid) sample(seq_len(issued(model) + 2) - 1, sample(0:3, 1)) else random_value()
  attempt(session, "RemovePoints", handle_must(picked, valid),
          function() native("RemovePoints", picked$handle, ids),
          function(value) {
            x <- as_doubles(ids)
            if (is.null(x)) return(fault(session, "RemovePoints accepted non-numeric ids"))
            id <- as_id(x)
            id <- id[!is.na(id) & id < issued(model)]
            model$marked[id + 1] <- model$marked[id + 1] | model$stored[id + 1]
          })
}

call_get_point <- function(session) {
  picked <- pick_handle(session, "centers")
  model <- if (picked$status == "live") session$centers[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  if (valid) {
    stored <- which(model$stored) - 1
    id <- if (length(stored) > 0) pick_one(stored) + runif(1, 0, 0.9) else 0
    dim <- sample(c(model$d, model$d - 0.5, 0, -1), 1)
    valid <- length(stored) > 0
  } else {
    id <- random_value()
    dim <- random_value()
  }
  attempt(session, "GetPoint", handle_must(picked, valid),
          function() native("GetPoint", picked$handle, id, dim),
          function(value) {
            i <- as_id(first_double(id))
            d <- first_double(dim)
            if (length(i) == 0 || length(d) == 0) {
              return(fault(session, "GetPoint accepted an empty or non-numeric id or dim"))
            }
            if (is.na(i) || i >= issued(model) || !model$stored[i + 1]) {
              return(fault(session, "GetPoint read an id that names no center"))
            }
            if (!is.na(d) && d > model$d) {
              return(fault(session, "GetPoint read past the dimension"))
            }
            want <- if (is.na(d) || d <= 0) numeric() else model$coords[i + 1, seq_len(ceiling(d))]
            if (!identical(value, want)) {
              fault(session, sprintf("GetPoint of id %g gave %s, not %s", i,
                                     deparse(value), deparse(want)))
            }
          })
}

# The rows GetAllPoints must give for `count`: the live centers at a finite
# single-precision distance from the origin, nearest first, in id order.
check_all_points <- function(session, model, value, count, where) {
  if (!is.matrix(value) || ncol(value) != model$d) {
    return(fault(session, paste(where, "did not give a matrix of the dimension")))
  }
  ids <- if (nrow(value) == 0) numeric() else as.numeric(rownames(value))
  if (!identical(colnames(value), as.character(seq_len(model$d)))) {
    fault(session, paste(where, "gave wrong column names"))
  }
  live <- live_ids(model)
  if (!all(ids %in% live) || is.unsorted(ids, strictly = TRUE)) {
    return(fault(session, paste(where, "gave rows that are not live centers in id order")))
  }
  if (!identical(unname(value), model$coords[ids + 1, , drop = FALSE])) {
    fault(session, paste(where, "gave rows other than the stored coordinates"))
  }
  if (!exact(model)) return()
  dist <- search_distances(model, rep(0, model$d))[live + 1]
  eligible <- live[is.finite(dist)]
  if (length(ids) != min(count, length(eligible))) {
    fault(session, sprintf("%s gave %d rows, not %d", where, length(ids),
                           min(count, length(eligible))))
  } else if (length(ids) < length(eligible)) {
    inside <- max(dist[live %in% ids])
    outside <- min(dist[live %in% setdiff(eligible, ids)])
    if (inside > outside * (1 + 1e-5)) {
      fault(session, paste(where, "left out a center nearer the origin"))
    }
  }
}

call_get_all_points <- function(session) {
  picked <- pick_handle(session, "centers")
  model <- if (picked$status == "live") session$centers[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  count <- if (valid) sample(c(0:3, issued(model) + 1, 1e6), 1) else random_value()
  dim <- if (valid) model$d else random_value()
  attempt(session, "GetAllPoints", handle_must(picked, valid),
          function() native("GetAllPoints", picked$handle, count, dim),
          function(value) {
            d <- trunc(first_double(dim))
            k <- first_double(count)
            if (length(d) == 0 || is.na(d) || d != model$d || length(k) == 0) {
              return(fault(session, "GetAllPoints accepted a dim other than the dimension"))
            }
            k <- if (is.na(k) || k <= -1) Inf else max(trunc(k), 0)
            check_all_points(session, model, value, k, "GetAllPoints")
          })
}

# The pull of the found centers toward the query and the separation test, in
# single precision as the native code computes them.
pull <- function(model, found, query, radius, weights) {
  b <- length(found)
  s <- f32(1 / b)
  cand <- matrix(0, b, model$d)
  for (k in seq_len(b)) {
    w <- f32(weights[match(sprintf("%d", found[k]), names(weights))])
    c <- model$coords[found[k] + 1, ]
    cand[k, ] <- f32(f32(f32(c * w) + f32(s * query)) / f32(s + w))
  }
  for (k in seq_len(b)) {
    blocked <- FALSE
    for (i in seq_len(b)[-k]) {
      acc <- 0
      for (j in seq_len(model$d)) {
        diff <- f32(cand[k, j] - cand[i, j])
        acc <- f32(acc + f32(diff * diff))
      }
      if (isTRUE(radius * radius > acc)) blocked <- TRUE
    }
    if (!blocked) model$coords[found[k] + 1, ] <- cand[k, ]
  }
  cand
}

check_search <- function(session, model, found, dist, query, radius) {
  searchable <- which(model$searchable & !model$marked) - 1
  if (!all(found %in% searchable) || anyDuplicated(found)) {
    return(fault(session, "RadiusSearch found centers that are not live"))
  }
  bound <- f32(radius)
  if (is.na(bound) && length(found) > 0) {
    return(fault(session, "RadiusSearch found centers with an NA radius"))
  }
  if (!exact(model) || is.na(bound)) return()
  all_dist <- search_distances(model, query)
  # Distances this close to the bound may fall either way in single precision.
  certain <- function(ids, inside) {
    d <- all_dist[ids + 1]
    band <- (is.finite(bound) & abs(d - bound) <= 1e-5 * abs(bound)) |
      d > float_max * (1 - 1e-5)
    ids[!is.na(d) & !band & (d < bound) == inside]
  }
  if (!all(certain(searchable, TRUE) %in% found) ||
      any(certain(searchable, FALSE) %in% found)) {
    return(fault(session, sprintf("RadiusSearch found %s; the centers within the radius are %s",
                                  deparse(found), deparse(certain(searchable, TRUE)))))
  }
  got <- all_dist[found + 1]
  want <- trunc(got)
  off <- !(abs(dist - want) <= 1 | (is.na(dist) & want >= 2^31 * (1 - 1e-5)))
  if (any(off, na.rm = TRUE) || any(diff(got) < -1e-5 * abs(got[-1]))) {
    fault(session, "RadiusSearch distances are wrong or out of order")
  }
}

call_radius_search <- function(session) {
  picked <- pick_handle(session, "centers")
  model <- if (picked$status == "live") session$centers[[picked$slot]]$model
  # Weights of up to 10 cannot overflow a pull unless some center is huge.
  valid <- !is.null(model) && runif(1) < 0.7 && !any(abs(model$coords) >= 1e30, na.rm = TRUE)
  point <- if (valid) sensible_point(model) else random_value()
  radius <- if (valid) sample(c(0.5, 2, 8, 30), 1) else random_value()
  weights <- if (valid || runif(1) < 0.5) {
    if (is.null(model)) sensible_weights(session$centers[[1]]$model) else sensible_weights(model)
  } else {
    random_value()
  }
  attempt(session, "RadiusSearch", handle_must(picked, valid),
          function() native("RadiusSearch", picked$handle, point, radius, weights),
          function(value) {
            query <- as_doubles(point)
            if (is.null(query) || length(query) != model$d) {
              return(fault(session, "RadiusSearch accepted a query of another dimension"))
            }
            if (!is.data.frame(value) || !identical(names(value), c("indices", "dist")) ||
                !is.integer(value$indices) || !is.integer(value$dist)) {
              return(fault(session, "RadiusSearch did not give integer columns indices and dist"))
            }
            query <- f32(query)
            r <- first_double(radius)
            if (length(r) == 0) return(fault(session, "RadiusSearch accepted an empty radius"))
            found <- value$indices
            check_search(session, model, found, value$dist, query, r)
            if (length(found) == 0) return()
            w <- as_doubles(weights)[match(sprintf("%d", found), names(weights))]
            if (length(w) != length(found) || anyNA(w)) {
              return(fault(session, "RadiusSearch moved centers without a usable weight"))
            }
            before <- model$coords[found + 1, , drop = FALSE]
            pull(model, found, query, r, setNames(as_doubles(weights), names(weights)))
            after <- model$coords[found + 1, , drop = FALSE]
            if (any(is.finite(before) & !is.finite(after))) {
              fault(session, sprintf("RadiusSearch wrote a non-finite coordinate (weights %s)",
                                     deparse(w)))
            }
          })
}

call_deserialize_flann <- function(session) {
  picked <- pick_handle(session, "centers")
  dead <- picked$status == "dead"
  if (dead && runif(1) < 0.7) {
    saved <- Filter(function(x) identical(x$handle, picked$handle), session$dead_centers)
    centers <- if (length(saved) > 0) saved[[1]]$saved else matrix(runif(4), 2)
    valid <- is.matrix(centers) && nrow(centers) > 0
  } else {
    centers <- random_value()
    valid <- FALSE
  }
  must <- if (picked$status == "live" || (dead && valid)) "succeed"
          else if (dead) "either" else "fail"
  attempt(session, "DeserializeFlann", must,
          function() native("DeserializeFlann", picked$handle, centers),
          function(handle) {
            if (picked$status == "live") {
              if (!identical(handle, picked$handle)) {
                fault(session, "DeserializeFlann did not give back a live handle")
              }
              return()
            }
            x <- as_doubles(centers)
            if (!is.matrix(centers) || is.null(x) || length(x) == 0) {
              return(fault(session, "DeserializeFlann rebuilt from something that is not a matrix of centers"))
            }
            rows <- matrix(x, nrow(centers))
            maybe_adopt(session, "centers", handle, new_center_model(rows))
          })
}

# ---- Relation graph calls --------------------------------------------------

sensible_ids <- function() sample(c(-2:12), sample(0:5, 1), TRUE) + sample(c(0, 0.4), 1)

call_create_relations <- function(session) {
  attempt(session, "CreateRelations", "succeed",
          function() native("CreateRelations"),
          function(handle) maybe_adopt(session, "relations", handle, new_relation_model()))
}

call_add_relations <- function(session) {
  picked <- pick_handle(session, "relations")
  model <- if (picked$status == "live") session$relations[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  ids <- if (valid) sensible_ids() else random_value()
  attempt(session, "AddRelations", handle_must(picked, valid),
          function() native("AddRelations", picked$handle, ids),
          function(value) {
            x <- trunc(as_doubles(ids))
            if (is.null(x) || any(!is.finite(x) | abs(x) > 2147483647)) {
              return(fault(session, "AddRelations accepted ids with no 32-bit value"))
            }
            pairs <- if (length(x) < 2) matrix(0, 0, 2) else t(combn(x, 2))
            t <- rbind(model$table,
                       data.frame(node1 = pairs[, 1], node2 = pairs[, 2],
                                  weight = rep(1, nrow(pairs))))
            # Each key's increments are added one at a time, as natively.
            key <- factor(paste(t$node1, t$node2))
            first <- !duplicated(key)
            total <- vapply(split(t$weight, key), function(w) Reduce(`+`, w), 0)
            model$table <- tidy_relations(t$node1[first], t$node2[first],
                                          unname(total[as.character(key[first])]))
          })
}

call_age_relations <- function(session) {
  picked <- pick_handle(session, "relations")
  model <- if (picked$status == "live") session$relations[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  threshold <- if (valid) sample(c(0, 0.5, 1, 1.5, 3), 1) else random_value()
  attempt(session, "AgeRelations", handle_must(picked, valid),
          function() native("AgeRelations", picked$handle, threshold),
          function(value) {
            if (nrow(model$table) == 0) return()
            t <- first_double(threshold)
            if (length(t) == 0) {
              return(fault(session, "AgeRelations accepted an empty threshold"))
            }
            w <- model$table$weight * 0.5
            keep <- !(w < 0.5 * t) | is.na(w < 0.5 * t)
            model$table$weight <- w
            model$table <- model$table[keep, , drop = FALSE]
            rownames(model$table) <- NULL
          })
}

call_delete_nodes <- function(session) {
  picked <- pick_handle(session, "relations")
  model <- if (picked$status == "live") session$relations[[picked$slot]]$model
  valid <- !is.null(model) && runif(1) < 0.6
  ids <- if (valid) sensible_ids() else random_value()
  attempt(session, "DeleteNodes", handle_must(picked, valid),
          function() native("DeleteNodes", picked$handle, ids),
          function(value) {
            x <- as_doubles(ids)
            if (is.null(x)) return(fault(session, "DeleteNodes accepted non-numeric ids"))
            gone <- model$table$node1 %in% x | model$table$node2 %in% x
            model$table <- model$table[!gone, , drop = FALSE]
            rownames(model$table) <- NULL
          })
}

check_relations <- function(session, model, value, where) {
  if (!identical(value, model$table)) {
    fault(session, paste(where, "differs from the model:",
                         paste(capture.output(str(value)), collapse = " ")))
  }
}

call_get_relations <- function(session) {
  picked <- pick_handle(session, "relations")
  model <- if (picked$status == "live") session$relations[[picked$slot]]$model
  attempt(session, "GetRelations", handle_must(picked, TRUE),
          function() native("GetRelations", picked$handle),
          function(value) check_relations(session, model, value, "GetRelations"))
}

call_deserialize_relations <- function(session) {
  picked <- pick_handle(session, "relations")
  dead <- picked$status == "dead"
  if (dead && runif(1) < 0.7) {
    saved <- Filter(function(x) identical(x$handle, picked$handle), session$dead_relations)
    table <- if (length(saved) > 0) saved[[1]]$saved else zoo$relation_table()
  } else {
    table <- random_value()
  }
  must <- if (picked$status == "live") "succeed" else if (dead) "either" else "fail"
  attempt(session, "DeserializeRelations", must,
          function() native("DeserializeRelations", picked$handle, table),
          function(handle) {
            if (picked$status == "live") {
              if (!identical(handle, picked$handle)) {
                fault(session, "DeserializeRelations did not give back a live handle")
              }
              return()
            }
            frame <- as.data.frame(table)
            to_id <- function(x) {
              x <- suppressWarnings(as.integer(as_doubles(x)))
              as.double(ifelse(is.na(x), -2147483648, x))
            }
            w <- as_doubles(frame[["weight"]])
            model <- new_relation_model()
            model$table <- tidy_relations(to_id(frame[["node1"]])[seq_along(w)],
                                          to_id(frame[["node2"]])[seq_along(w)], w)
            check_relations(session, model, checked_native(session, "GetRelations", handle),
                            "A rebuilt relation map")
            maybe_adopt(session, "relations", handle, model)
          })
}

# ---- The exported R functions ---------------------------------------------

sensible_points <- function(rows = sample(0:40, 1)) {
  matrix(runif(2 * rows, -0.1, 1.1), rows, 2, dimnames = list(NULL, c("x1", "x2")))
}

# Sizes for simulate_stream(): odd values stay odd, but none is large enough
# to take long.
small_size <- function(x) {
  if (is.numeric(x)) x[is.finite(x) & abs(x) > 1000] <- 1000
  x
}

# Calls an exported function on one of the session's models (or its reloaded
# copy, which then takes its place). A call that fails must leave the model
# as it was; one that reads must change nothing.
call_r_function <- function(session) {
  slot <- sample(length(session$models), 1)
  m <- session$models[[slot]]
  if (runif(1) < 0.05) {
    m <- unserialize(serialize(m, NULL))
    session$models[[slot]] <- m
  }
  before <- model_state(m)
  sensible <- runif(1) < 0.6
  what <- sample(c("update", "predict", "micro_clusters", "macro_clusters",
                   "summary", "print", "plot", "kelpvane", "simulate_stream",
                   "adjusted_rand_index", "suggest_radius"), 1)
  x <- if (sensible) sensible_points() else random_value()
  skip <- sample(c(TRUE, FALSE), 1)
  fn <- switch(what,
    update = function() update(m, x, skip_invalid = skip, progress = FALSE),
    predict = function() predict(m, x),
    micro_clusters = function() micro_clusters(if (sensible) m else x),
    macro_clusters = function() macro_clusters(if (sensible) m else x),
    summary = function() capture.output(print(summary(m))),
    print = function() capture.output(print(m)),
    plot = function() plot(m, data = if (sensible) x),
    kelpvane = function() {
      kelpvane(radius = if (sensible) 0.1 else random_value(),
               lambda = if (sensible) 0.01 else random_value(),
               gap = if (sensible) 50 else random_value(),
               min_weight = if (sensible) 2 else random_value(),
               alpha = if (sensible) 0.2 else random_value())
    },
    simulate_stream = function() {
      simulate_stream(n = if (sensible) 50 else small_size(random_value()),
                      k = if (sensible) 3 else small_size(random_value()),
                      d = if (sensible) 2 else small_size(random_value()),
                      drift = if (sensible) 0.01 else random_value(),
                      noise = if (sensible) 0.1 else random_value(),
                      seed = if (sensible) 1 else random_value())
    },
    adjusted_rand_index = function() {
      adjusted_rand_index(if (sensible) 1:5 else random_value(),
                          if (sensible) c(1, 1, 2, 2, 3) else random_value())
    },
    suggest_radius = function() {
      if (sensible) suggest_radius(sensible_points(200)) else suggest_radius(x)
    }
  )
  must <- if (sensible && what %in% c("predict", "summary", "print", "kelpvane",
                                      "simulate_stream", "adjusted_rand_index",
                                      "suggest_radius", "micro_clusters",
                                      "macro_clusters")) "succeed" else "either"
  outcome <- attempt(session, paste0("R:", what), must, fn)
  changed <- isTRUE(outcome)
  if (!identical(model_state(m), before) && (what != "update" || !changed)) {
    fault(session, sprintf("%s changed the model: %s", what,
                           if (changed) "a call that only reads" else outcome))
  }
}

arities <- c(CreateCenters = 1, AddPoint = 2, RemovePoints = 2, GetPoint = 3,
             GetAllPoints = 3, RadiusSearch = 4, DeserializeFlann = 2,
             CreateRelations = 0, AddRelations = 2, AgeRelations = 2,
             DeleteNodes = 2, GetRelations = 1, DeserializeRelations = 2)

# An entry point given too few or too many arguments must refuse the call.
call_wrong_arity <- function(session) {
  name <- sample(names(arities), 1)
  count <- sample(setdiff(0:5, arities[[name]]), 1)
  handle <- pick_handle(session, if (grepl("Relation", name)) "relations" else "centers")
  args <- c(list(handle$handle), lapply(seq_len(count), function(i) random_value()))[seq_len(count)]
  attempt(session, "wrong-arity", "fail",
          function() do.call(native, c(list(name), args)))
}

entry_points <- list(
  wrong_arity = call_wrong_arity,
  CreateCenters = call_create_centers, AddPoint = call_add_point,
  RemovePoints = call_remove_points, GetPoint = call_get_point,
  GetAllPoints = call_get_all_points, RadiusSearch = call_radius_search,
  DeserializeFlann = call_deserialize_flann,
  CreateRelations = call_create_relations, AddRelations = call_add_relations,
  AgeRelations = call_age_relations, DeleteNodes = call_delete_nodes,
  GetRelations = call_get_relations,
  DeserializeRelations = call_deserialize_relations,
  R_functions = call_r_function
)

# Every live handle read in full and compared with its model.
check_everything <- function(session) {
  for (entry in session$centers) {
    model <- entry$model
    for (id in seq_len(issued(model)) - 1) {
      got <- tryCatch(native("GetPoint", entry$handle, id, model$d),
                      error = function(e) NULL)
      # An id that names no center must be refused, not read.
      want <- if (model$stored[id + 1]) model$coords[id + 1, ]
      if (!identical(got, want)) {
        fault(session, sprintf("at the end GetPoint of id %d gave %s, not %s", id,
                               deparse(got), deparse(want)))
      }
    }
    value <- checked_native(session, "GetAllPoints", entry$handle,
                            issued(model) + 1, model$d)
    check_all_points(session, model, value, Inf, "at the end GetAllPoints")
  }
  for (entry in session$relations) {
    check_relations(session, entry$model,
                    checked_native(session, "GetRelations", entry$handle),
                    "at the end GetRelations")
  }
}

# Makes `calls` random calls (stopping early, with a fault, once `seconds`
# have passed) and checks every handle at the end.
random_calls <- function(calls, seed, seconds = Inf) {
  set.seed(seed)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  session <- new_session()
  started <- Sys.time()
  made <- 0
  while (made < calls) {
    name <- sample(names(entry_points), 1)
    entry_points[[name]](session)
    made <- made + 1
    # Keep the indexes small, so that every insertion's rebuild stays cheap.
    for (entry in session$centers) {
      model <- entry$model
      oldest <- live_ids(model)[1:100]
      if (length(live_ids(model)) > 200) {
        checked_native(session, "RemovePoints", entry$handle, oldest)
        model$marked[oldest + 1] <- TRUE
      }
    }
    if (made %% 1000 == 0) {
      gc()
      if (difftime(Sys.time(), started, units = "secs") > seconds) {
        fault(session, sprintf("stopped after %d calls: out of time", made))
        break
      }
    }
  }
  check_everything(session)
  list(calls = made, faults = unique(session$faults), counts = session$counts,
       seconds = as.numeric(difftime(Sys.time(), started, units = "secs")))
}
