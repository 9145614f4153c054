# The macro-cluster number of each micro-cluster (row of micro_state(m)),
# NA for those in none. macro_groups() decides which micro-clusters belong
# together; this file decides what the groups are called.
macro_labels <- function(m, state = micro_state(m)) {
  groups <- macro_groups(m, state)
  match(groups, unique(groups[!is.na(groups)]))
}
