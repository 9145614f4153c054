# Fails when repeated cycles of creating, filling and dropping handles (each
# followed by gc()) grow the process's resident memory. Each cycle holds tens
# of megabytes of native memory, so a leak of any of it shows at once.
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
  call("RadiusSearch", centers, rep(0, 4), 0.5, setNames(rep(1, 50), 0:49))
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
  invisible(NULL)
}

measure <- function(cycles) {
  for (i in cycles) cycle(i)
  gc(full = TRUE)
  resident_mb()
}

warm <- measure(1:5)
after <- measure(6:40)
growth <- after - warm
cat(sprintf("resident memory after 5 cycles %.1f MB, after 40 cycles %.1f MB: %+.1f MB\n",
            warm, after, growth))
# One cycle holds about 30 MB natively; a leak of a fraction of it per cycle
# would add far more than this over 35 cycles.
if (growth > 10) {
  cat("memory grows over repeated create/fill/drop cycles\n")
  quit(status = 1)
}
