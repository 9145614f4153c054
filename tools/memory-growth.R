# Fails when repeated cycles of creating, filling and dropping handles (each
# followed by gc()) grow the process's resident memory.
library(kelpvane)

call <- function(name, ...) .Call(name, ..., PACKAGE = "kelpvane")

resident_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
  kb / 1024
}

cycle <- function(seed) {
  set.seed(seed)
  rows <- 50000
  centers <- call("CreateCenters", c(0, 0, 0, 0))
  for (i in 1:50) call("AddPoint", centers, rnorm(4))
  call("RemovePoints", centers, 0:24)
  call("RadiusSearch", centers, rep(0, 4), 0.5, setNames(rep(1, 51), 0:50))
  call("GetAllPoints", centers, 50, 4)
  dead <- unserialize(serialize(centers, NULL))
  restored <- call("DeserializeFlann", dead, matrix(rnorm(rows * 4), rows))
  call("AddPoint", restored, rnorm(4))
  call("GetAllPoints", restored, rows, 4)

  relations <- call("CreateRelations")
  call("AddRelations", relations, 1:400)
  call("AgeRelations", relations, 0)
  call("DeleteNodes", relations, 1:10)
  table <- call("GetRelations", relations)
  dead <- unserialize(serialize(relations, NULL))
  call("DeserializeRelations", dead, table)

  model <- kelpvane(radius = 0.05, lambda = 0.01, gap = 100)
  stream <- as.matrix(simulate_stream(n = 2000, k = 3, seed = seed)[, 1:2])
  update(model, stream[1:1000, ], progress = FALSE)
  model <- unserialize(serialize(model, NULL))
  update(model, stream[1001:2000, ], progress = FALSE)
  copy <- copy_model(model)
  update(copy, stream, progress = FALSE)
  invisible(NULL)
}

# R's collector does not see native memory, so dropped handles are only
# finalized at a gc(); one after every cycle keeps the comparison fair.
resident <- vapply(1:55, function(i) {
  cycle(i)
  gc(full = TRUE)
  resident_mb()
}, 0)
early <- median(resident[6:15])
late <- median(resident[46:55])
cat(sprintf("resident memory over cycles 6-15 %.1f MB, over cycles 46-55 %.1f MB: %+.1f MB\n",
            early, late, late - early))
# A cycle holds several megabytes natively in each of its indexes and maps;
# leaking any of them would add far more than this over 40 cycles.
if (late - early > 16) {
  cat("memory grows over repeated create/fill/drop cycles\n")
  quit(status = 1)
}
