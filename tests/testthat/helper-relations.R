# A relation table as GetRelations returns it.
relation_table <- function(node1 = numeric(), node2 = numeric(),
                           weight = numeric()) {
  n <- max(length(node1), length(node2), length(weight))
  data.frame(
    node1 = as.double(rep_len(node1, n)),
    node2 = as.double(rep_len(node2, n)),
    weight = as.double(rep_len(weight, n))
  )
}

# A relation handle holding exactly the rows of `table`, set up through a
# restore so that any weight can be given.
relations_from <- function(table = relation_table()) {
  native("DeserializeRelations", reloaded(native("CreateRelations")), table)
}
