# The macro-cluster number of each micro-cluster (row of micro_state(m)),
# NA for those in none. macro_groups() decides which micro-clusters belong
# together; this file decides what the groups are called, so that a group
# that persists keeps its number from one reading to the next.
macro_labels <- function(m, state = micro_state(m)) {
  numbered <- number_groups(macro_groups(m, state), state$label, state$weight,
                            state$next_label)
  remember_labels(m, numbered$label, numbered$next_label)
  numbered$label
}

# Numbers the groups (one id per row, NA for none) after the `previous`
# numbers of the same rows. Each previous number and each group share the
# weight of the rows that have both; going from the largest shared weight
# down, a group takes a previous number while neither is taken yet. So a
# group that persists keeps its number, a merged group keeps the number of
# its heavier part and, of a split group, the heavier part keeps it. The
# groups left over get new numbers from `next_label` on, in the order of
# their first row; a number once given is never given again.
number_groups <- function(groups, previous, weight, next_label) {
  label <- rep(NA_integer_, length(groups))
  ids <- unique(groups[!is.na(groups)])
  if (length(ids) == 0) return(list(label = label, next_label = next_label))
  group <- match(groups, ids)
  number <- rep(NA_integer_, length(ids))
  both <- !is.na(group) & !is.na(previous)
  if (any(both)) {
    shared <- stats::aggregate(list(weight = weight[both]),
                               list(group = group[both],
                                    number = previous[both]),
                               sum)
    shared <- shared[order(-shared$weight, shared$number, shared$group), ]
    for (k in seq_len(nrow(shared))) {
      g <- shared$group[k]
      if (is.na(number[g]) && !shared$number[k] %in% number) {
        number[g] <- shared$number[k]
      }
    }
  }
  fresh <- which(is.na(number))
  number[fresh] <- next_label + seq_along(fresh) - 1L
  list(label = number[group],
       next_label = as.integer(next_label + length(fresh)))
}
