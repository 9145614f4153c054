# A plain-R model of the per-point step, written for clarity rather than
# speed: loops and sums in a fixed order, so that the package's model must
# match it bit for bit. Ids are 1, 2, 3, ... in creation order; positions are
# relative to the first point; stored weights are relative to `reference`.
# Relations below `relation_floor` are dropped at halvings.
reference_model <- function(radius, lambda, gap, relation_floor) {
  list(
    radius = radius, lambda = lambda, gap = gap,
    relation_floor = relation_floor,
    t = 0, reference = 0, halvings = 0, origin = NULL, next_id = 1,
    id = numeric(), position = list(), stored = numeric(),
    relation_a = numeric(), relation_b = numeric(), relation_weight = numeric(),
    # How often the paths worth testing were taken, so that a test can check
    # that its stream reaches them.
    events = c(blocked = 0, removed = 0, removed_related = 0, moves = 0,
               dropped = 0)
  )
}

squared_distance <- function(a, b) {
  total <- 0
  for (j in seq_along(a)) total <- total + (a[j] - b[j])^2
  total
}

# Absorbs the rows of `points` (a matrix), in order, at the stream times
# `times`, or counting them.
reference_update <- function(model, points, times = NULL) {
  for (i in seq_len(nrow(points))) {
    time <- if (is.null(times)) model$t + 1 else times[i]
    model <- reference_step(model, points[i, ], time)
  }
  model
}

reference_step <- function(model, x, time = model$t + 1) {
  previous <- model$t
  model <- reference_catch_up(model, time)
  model$t <- time
  if (is.null(model$origin)) model$origin <- x
  q <- x - model$origin
  lambda <- model$lambda
  r2 <- model$radius^2
  grow <- 2^(lambda * (model$t - model$reference))

  found <- integer()
  for (k in seq_along(model$id)) {
    if (squared_distance(model$position[[k]], q) < r2) found <- c(found, k)
  }
  b <- length(found)
  if (b == 0) {
    model$id <- c(model$id, model$next_id)
    model$next_id <- model$next_id + 1
    model$position[[length(model$position) + 1]] <- q
    model$stored <- c(model$stored, grow)
  } else {
    share <- 1 / b
    pulled <- list()
    for (k in found) {
      w <- model$stored[k] / grow
      pulled[[length(pulled) + 1]] <- (model$position[[k]] * w + share * q) /
        (share + w)
    }
    blocked <- rep(FALSE, b)
    for (i in seq_len(b)) {
      for (j in seq_len(b)) {
        if (i < j && squared_distance(pulled[[i]], pulled[[j]]) < r2) {
          blocked[i] <- TRUE
          blocked[j] <- TRUE
        }
      }
    }
    model$events[["blocked"]] <- model$events[["blocked"]] + sum(blocked)
    for (i in seq_len(b)) {
      k <- found[i]
      if (!blocked[i]) model$position[[k]] <- pulled[[i]]
      model$stored[k] <- model$stored[k] + grow
    }
    for (i in seq_len(b)) {
      for (j in seq_len(b)) {
        if (i < j) {
          model <- reference_relate(model, model$id[found[i]], model$id[found[j]])
        }
      }
    }
  }
  reference_events(model, previous)
}

reference_relate <- function(model, a, b) {
  at <- which(model$relation_a == a & model$relation_b == b)
  if (length(at) == 0) {
    model$relation_a <- c(model$relation_a, a)
    model$relation_b <- c(model$relation_b, b)
    model$relation_weight <- c(model$relation_weight, 1)
  } else {
    model$relation_weight[at] <- model$relation_weight[at] + 1
  }
  model
}

# Events fall on whole times: relations halve while floor(lambda * t)
# exceeds the halvings done, and multiples of `gap` sweep. A point runs those
# of the whole times up to its own after it is absorbed ...
reference_events <- function(model, previous) {
  lambda <- model$lambda
  t <- model$t
  if (lambda == 0) return(model)
  model <- reference_halve_until(model, floor(lambda * floor(t)))
  if (t > previous && t %% model$gap == 0) {
    model <- reference_sweep(model)
  } else if (lambda * (t - model$reference) >= 64) {
    model <- reference_move(model)
  }
  model
}

# ... and those before it that no point reached before it: sweeps with no
# point between them remove what the last of them would, so only that one
# runs, at its own time.
reference_catch_up <- function(model, time) {
  lambda <- model$lambda
  if (lambda == 0) return(model)
  last_whole <- ceiling(time) - 1
  if (last_whole > floor(model$t)) {
    last_sweep <- floor(last_whole / model$gap) * model$gap
    if (last_sweep > floor(model$t)) {
      model$t <- last_sweep
      model <- reference_sweep(model)
    }
    model <- reference_halve_until(model, floor(lambda * last_whole))
  }
  if (lambda * (time - model$reference) >= 128) {
    model$t <- time
    model <- reference_move(model)
  }
  model
}

reference_halve_until <- function(model, halvings) {
  while (halvings > model$halvings) {
    model$relation_weight <- model$relation_weight / 2
    keep <- !(model$relation_weight < model$relation_floor)
    model$events[["dropped"]] <- model$events[["dropped"]] + sum(!keep)
    model <- reference_keep_relations(model, keep)
    model$halvings <- model$halvings + 1
  }
  model
}

reference_sweep <- function(model) {
  model <- reference_move(model)
  faded <- log2(model$stored) < -model$lambda * model$gap
  gone <- model$id[faded]
  related <- model$relation_a %in% gone | model$relation_b %in% gone
  model$events[["removed"]] <- model$events[["removed"]] + sum(faded)
  model$events[["removed_related"]] <- model$events[["removed_related"]] +
    sum(related)
  model <- reference_keep_relations(model, !related)
  model$id <- model$id[!faded]
  model$position <- model$position[!faded]
  model$stored <- model$stored[!faded]
  model
}

reference_move <- function(model) {
  for (k in seq_along(model$stored)) {
    model$stored[k] <- model$stored[k] *
      2^(-model$lambda * (model$t - model$reference))
  }
  model$reference <- model$t
  model$events[["moves"]] <- model$events[["moves"]] + 1
  model
}

reference_keep_relations <- function(model, keep) {
  model$relation_a <- model$relation_a[keep]
  model$relation_b <- model$relation_b[keep]
  model$relation_weight <- model$relation_weight[keep]
  model
}

# The reference model read out as micro_state() reads the package's model:
# centers in data units, weights faded to now, relations between rows.
reference_state <- function(model) {
  lambda <- model$lambda
  n <- length(model$id)
  d <- length(model$origin)
  centers <- matrix(0, n, d)
  for (k in seq_len(n)) centers[k, ] <- model$position[[k]] + model$origin
  weight <- model$stored * 2^(-lambda * (model$t - model$reference))
  owed <- if (lambda > 0) 2^(model$halvings - lambda * model$t) else 1
  by_pair <- order(model$relation_a, model$relation_b)
  relations <- data.frame(
    a = match(model$relation_a[by_pair], model$id),
    b = match(model$relation_b[by_pair], model$id),
    weight = model$relation_weight[by_pair] * owed
  )
  list(id = model$id, centers = centers, weight = weight,
       relations = relations)
}

# The parts of a micro_state() that the per-point step decides, in a form two
# states can be compared in with identical(): ids as doubles, row numbers as
# integers, no dimnames.
step_state <- function(state) {
  centers <- state$centers
  dimnames(centers) <- NULL
  relations <- state$relations
  list(
    id = as.double(state$id),
    centers = centers,
    weight = as.double(state$weight),
    relations = data.frame(a = as.integer(relations$a),
                           b = as.integer(relations$b),
                           weight = as.double(relations$weight))
  )
}

# A stream of `n` points in `d` dimensions around `k` drifting centers, with
# a share of uniform noise: it makes points fall between centers, centers
# fade out and relations form.
reference_stream <- function(n, d, k = 3, spread = 0.15, noise = 0.1,
                             offset = 0, seed = 1) {
  set.seed(seed)
  means <- matrix(stats::runif(k * d), k, d)
  cluster <- sample.int(k, n, replace = TRUE)
  drift <- outer(seq_len(n) / n, rep(0.5, d))
  x <- means[cluster, , drop = FALSE] + drift +
    matrix(stats::rnorm(n * d, sd = spread), n, d)
  uniform <- stats::runif(n) < noise
  x[uniform, ] <- matrix(stats::runif(sum(uniform) * d, -0.5, 2), ncol = d)
  x + offset
}

# The radius rule in plain R: the larger of the type-1 quantile at 2% of the
# distances between the pairs of distinct rows of `x` and the type-1
# quantile at 20% over the rows of each row's own 2% quantile of its
# distances to the others; NA when no two rows differ.
reference_radius <- function(x) {
  distances <- stats::dist(x)
  positive <- function(d) d[d > 0]
  if (length(positive(distances)) == 0) return(NA_real_)
  pairs <- stats::quantile(positive(distances), 0.02, names = FALSE, type = 1)
  own <- apply(as.matrix(distances), 1, function(row) {
    stats::quantile(positive(row), 0.02, names = FALSE, type = 1)
  })
  max(pairs, stats::quantile(own, 0.2, names = FALSE, type = 1))
}

# The local radius rule in plain R: the type-1 median over the rows of `x` of
# each row's distance to its 5th nearest distinct row (its farthest, when
# fewer differ from it); NA when no two rows differ.
reference_local_radius <- function(x) {
  distances <- as.matrix(stats::dist(x))
  if (!any(distances > 0)) return(NA_real_)
  own <- apply(distances, 1, function(row) {
    positive <- sort(row[row > 0])
    positive[min(5, length(positive))]
  })
  stats::quantile(own, 0.5, names = FALSE, type = 1)
}

# The order a warm-up places its rows `x` (a matrix in model units) in, as
# row numbers of `x`: rows sorted by their coordinates; then, densest first
# (most other rows closer than `radius`), each row that no earlier leader
# lies within the radius of leads; the leaders first, then the others,
# densest first.
reference_warmup_order <- function(x, radius) {
  sorted <- do.call(order, unname(as.data.frame(x)))
  x <- x[sorted, , drop = FALSE]
  # Squared distances summed over the coordinates in order, as the model
  # sums them.
  squares <- Reduce(`+`, lapply(seq_len(ncol(x)), function(j) outer(x[, j], x[, j], "-")^2))
  near <- squares < max(radius^2, .Machine$double.xmin * 2^-52)
  diag(near) <- FALSE
  densest <- order(-rowSums(near))
  leaders <- integer()
  for (row in densest) {
    if (!any(near[leaders, row])) leaders <- c(leaders, row)
  }
  sorted[c(leaders, setdiff(densest, leaders))]
}
