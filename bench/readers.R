# Reading a stream against clustering it. Writes one simulated stream (2-D,
# four clusters and 5% noise) to a CSV file and to an SQLite table, and in
# the same run measures rows per second of
#   - update() on the points in memory, the clustering cost every source pays,
#     in one call and in calls of one chunk each;
#   - update() from the CSV file and from an SQLite query, in chunks;
#   - reading alone (the chunks handed to a function that does nothing), from
#     the CSV file, a gzip copy and SQLite;
#   - reading alone with columns = from the same stream beside other columns
#     (a timestamp, a station name and an integer id, or the id alone): a CSV
#     file and SELECT * from SQLite, against reading the coordinates alone;
#   - update() from the CSV file with five malformed lines, skipped;
#   - update() from a CSV file whose time column is the clock: numeric
#     seconds, and the same instants as ISO 8601 stamps, which the tokenizer
#     parses;
#   - per-chunk CSV parsers on the same lines: the one update() uses
#     (readLines() then kelpvane's tokenizer), read.table() on the lines
#     (which update() fell back to before the tokenizer), data.table::fread()
#     and vroom::vroom() on the same lines, and read.table() straight on the
#     connection with nrows (which cannot tell a line with twice the fields
#     from two rows); fread() of the whole file at once is the floor.
# Then the time to refuse one malformed line of 800,000 fields, and the live
# memory while reading in chunks, against reading the whole file.
# Ratios are to update() in memory, from the same run (medians of five
# rounds of every case); absolute figures vary by a factor of two on a shared
# machine.
# Usage, from the package root:
#   R_LIBS=<library> Rscript bench/readers.R [--rows N] [--chunk N]
#   R_LIBS=<library> Rscript bench/readers.R --write   writes bench/readers.md
library(kelpvane)
source("bench/protocol.R")

args <- commandArgs(trailingOnly = TRUE)
options <- read_options(args, values = c("rows", "chunk"),
                        defaults = list(rows = "200000", chunk = "10000"))
n <- as.integer(options$rows)
chunk_size <- as.integer(options$chunk)
if (isTRUE(options$write) && (n != 200000L || chunk_size != 10000L)) {
  stop("--write is for the default --rows and --chunk", call. = FALSE)
}

s <- simulate_stream(n = n, k = 4, drift = 0.001, noise = 0.05, seed = 1)
s[1:2] <- round(s[1:2], 6)
points <- s[, 1:2]
csv <- tempfile(fileext = ".csv")
utils::write.csv(points, csv, row.names = FALSE)
gz <- tempfile(fileext = ".csv.gz")
local({
  con <- gzfile(gz, "w")
  on.exit(close(con))
  writeLines(readLines(csv), con)
})
db_path <- tempfile(fileext = ".sqlite")
db <- DBI::dbConnect(RSQLite::SQLite(), db_path)
DBI::dbWriteTable(db, "stream", points)
query <- function() DBI::dbSendQuery(db, "SELECT x1, x2 FROM stream")
# The stream beside columns that are not coordinates.
wide <- data.frame(when = format(as.POSIXct("2026-01-01", tz = "UTC") + seq_len(n)),
                   station = c("north", "south")[1 + seq_len(n) %% 2],
                   id = seq_len(n), points)
wide_csv <- tempfile(fileext = ".csv")
utils::write.csv(wide, wide_csv, row.names = FALSE)
id_csv <- tempfile(fileext = ".csv")
utils::write.csv(wide[c("id", "x1", "x2")], id_csv, row.names = FALSE)
DBI::dbWriteTable(db, "wide", wide)

model <- function() kelpvane(radius = 0.05)
# The stream's clock as a column: seconds, and the same instants as ISO 8601
# stamps with fractional seconds.
stamps <- 1.7e9 + cumsum(stats::rexp(n, 1 / 3))
timed_numbers <- tempfile(fileext = ".csv")
utils::write.csv(data.frame(t = round(stamps, 3), points), timed_numbers, row.names = FALSE)
timed_stamps <- tempfile(fileext = ".csv")
utils::write.csv(data.frame(t = format(as.POSIXct(round(stamps, 3), origin = "1970-01-01", tz = "UTC"),
                                       "%Y-%m-%dT%H:%M:%OS3Z"), points),
                 timed_stamps, row.names = FALSE)
timed_model <- function() kelpvane(radius = 0.05, lambda = fading_rate("1 hour"), gap = 3600)
with_result <- function(f) {
  res <- query()
  on.exit(DBI::dbClearResult(res))
  f(res)
}
nothing <- function(chunk, before) NULL
read_only <- function(x, columns = NULL) {
  kelpvane:::read_chunks(x, chunk_size, columns, nothing)
}

columns <- c("x1", "x2")
# What a source costs without any parsing: its lines, or its chunks fetched.
lines_only <- function(path) {
  con <- file(path, "r")
  on.exit(close(con))
  while (length(readLines(con, n = chunk_size)) > 0) NULL
}
fetch_only <- function(sql) {
  res <- DBI::dbSendQuery(db, sql)
  on.exit(DBI::dbClearResult(res))
  while (!DBI::dbHasCompleted(res)) DBI::dbFetch(res, n = chunk_size)
}
# Chunks of lines from the CSV file, each handed to parse().
by_lines <- function(parse) {
  con <- file(csv, "r")
  on.exit(close(con))
  readLines(con, n = 1)
  repeat {
    lines <- readLines(con, n = chunk_size)
    if (length(lines) == 0) break
    parse(lines)
  }
}
parsers <- list(
  "readLines + kelpvane's tokenizer (used)" = function() by_lines(function(lines) {
    kelpvane:::parse_chunk(lines, integer(), 2, columns, seq_along(columns))
  }),
  "readLines + read.table (the fallback before the tokenizer)" = function() by_lines(function(lines) {
    utils::read.table(text = lines, sep = ",", col.names = columns,
                      colClasses = "numeric", quote = "\"", comment.char = "",
                      na.strings = c("NA", ""))
  }),
  "readLines + data.table::fread" = function() by_lines(function(lines) {
    data.table::fread(text = lines, sep = ",", header = FALSE,
                      col.names = columns, colClasses = "double",
                      na.strings = c("NA", ""), data.table = FALSE)
  }),
  "readLines + vroom::vroom" = function() by_lines(function(lines) {
    vroom::vroom(I(paste0(paste(lines, collapse = "\n"), "\n")), delim = ",",
                 col_names = columns, col_types = vroom::cols(.default = "d"),
                 progress = FALSE, altrep = FALSE)
  }),
  "read.table on the connection, nrows" = function() {
    con <- file(csv, "r")
    on.exit(close(con))
    readLines(con, n = 1)
    repeat {
      chunk <- utils::read.table(con, sep = ",", nrows = chunk_size,
                                 col.names = columns, colClasses = "numeric",
                                 comment.char = "")
      if (nrow(chunk) < chunk_size) break
    }
  },
  "data.table::fread, whole file (floor)" = function() {
    data.table::fread(csv, data.table = FALSE)
  }
)
# The peers run where they are installed.
peers <- c(data.table = "data.table::fread", vroom = "vroom::vroom")
for (package in names(peers)) {
  if (!requireNamespace(package, quietly = TRUE)) {
    parsers <- parsers[!grepl(peers[[package]], names(parsers), fixed = TRUE)]
  }
}

# A kelpvane from before the tokenizer (for a before/after run) has another
# per-chunk parser, and stops at a malformed line: those cases are left out.
tokenizer <- exists("C_ParseCsvChunk", asNamespace("kelpvane"))
if (!tokenizer) parsers <- parsers[-1]
# The same file with five malformed lines (a text value, a missing field,
# "1 2", an unclosed quote, a stray field), skipped.
malformed <- tempfile(fileext = ".csv")
local({
  lines <- readLines(csv)
  at <- round(seq(2, n, length.out = 5))
  lines[at] <- c("0.5,ERR", "0.5", "1 2,0.5", "\"0.5,0.5", "0.5,0.5,0.5")
  writeLines(lines, malformed)
})
skipping <- function() {
  suppressWarnings(tryCatch(
    update(model(), malformed, chunk_size = chunk_size, skip_invalid = TRUE),
    error = function(e) NULL
  ))
}

# The rows of each chunk, cut once: split() by a factor of 200,000 numbers
# costs twice the clustering, which the case would otherwise measure.
chunk_rows <- split(seq_len(n), ceiling(seq_len(n) / chunk_size))
runs <- c(
  list(
    "update(), in memory" = function() update(model(), points),
    "update(), in memory, same chunks" = function() {
      m <- model()
      for (rows in chunk_rows) update(m, points[rows, ])
    },
    "update(), CSV file" = function() update(model(), csv, chunk_size = chunk_size),
    "update(), SQLite query" = function() {
      with_result(function(res) update(model(), res, chunk_size = chunk_size))
    },
    "reading only, CSV file" = function() read_only(csv),
    "reading only, gzip CSV file" = function() read_only(gz),
    "reading only, SQLite query" = function() with_result(read_only),
    "reading only, CSV file with 3 other columns, columns =" = function() {
      read_only(wide_csv, columns)
    },
    "reading only, CSV file with an id column, columns =" = function() {
      read_only(id_csv, columns)
    },
    "reading only, SQLite SELECT * of 5 columns, columns =" = function() {
      res <- DBI::dbSendQuery(db, "SELECT * FROM wide")
      on.exit(DBI::dbClearResult(res))
      read_only(res, columns)
    },
    "floor: readLines() alone, CSV file" = function() lines_only(csv),
    "floor: readLines() alone, CSV file with 3 other columns" = function() {
      lines_only(wide_csv)
    },
    "floor: readLines() alone, CSV file with an id column" = function() {
      lines_only(id_csv)
    },
    "floor: dbFetch() alone, SQLite query" = function() fetch_only("SELECT x1, x2 FROM stream"),
    "floor: dbFetch() alone, SQLite SELECT * of 5 columns" = function() {
      fetch_only("SELECT * FROM wide")
    }
  ),
  if (tokenizer) list("update(), CSV file, 5 malformed lines skipped" = skipping),
  list(
    "update(), CSV file, numeric times as the clock" = function() {
      update(timed_model(), timed_numbers, time = "t", chunk_size = chunk_size)
    },
    "update(), CSV file, ISO 8601 times as the clock" = function() {
      update(timed_model(), timed_stamps, time = "t", chunk_size = chunk_size)
    }
  ),
  parsers
)
# Rounds that run every case once, so that a busy spell of the machine falls
# on all of them alike; the median of each case's rounds.
rounds <- replicate(5, vapply(runs, function(f) system.time(f())[["elapsed"]], 0))
seconds <- apply(rounds, 1, stats::median)
iso_vs_numbers <- seconds[["update(), CSV file, ISO 8601 times as the clock"]] /
  seconds[["update(), CSV file, numeric times as the clock"]]
clustering <- seconds[["update(), in memory"]]
result <- data.frame(
  what = names(runs),
  rows_per_second = round(n / seconds),
  time_vs_update_in_memory = round(seconds / clustering, 3),
  row.names = NULL
)
report <- c(
  "# Reading a stream against clustering it (bench/readers.R, one run)",
  "",
  machine_lines(command_line("bench/readers.R", args)),
  "",
  sprintf("%s rows of 2 coordinates, chunks of %s rows, medians of five rounds of every case; ratios are to `update()` in memory in the same run.",
          format(n, big.mark = ","), format(chunk_size, big.mark = ",")),
  "",
  markdown_lines(result),
  "",
  sprintf("A CSV file with ISO 8601 stamps as the clock costs %.3f times the same file with numeric times.",
          iso_vs_numbers)
)

# columns = against reading the coordinates alone, from the same run; the
# same for the floors, the wider source's lines or fetches against the
# narrower one's, which no reader of the wider source can go below; and the
# first over the second: what columns = costs beyond the wider source's
# own bytes or fetches.
alone <- c("reading only, CSV file", "reading only, CSV file",
           "reading only, SQLite query")
selected <- c("reading only, CSV file with 3 other columns, columns =",
              "reading only, CSV file with an id column, columns =",
              "reading only, SQLite SELECT * of 5 columns, columns =")
floor_alone <- c("floor: readLines() alone, CSV file",
                 "floor: readLines() alone, CSV file",
                 "floor: dbFetch() alone, SQLite query")
floor_wide <- c("floor: readLines() alone, CSV file with 3 other columns",
                "floor: readLines() alone, CSV file with an id column",
                "floor: dbFetch() alone, SQLite SELECT * of 5 columns")
versus_alone <- seconds[selected] / seconds[alone]
floors_versus <- seconds[floor_wide] / seconds[floor_alone]
report <- c(report, "", "## columns = against the coordinates alone", "", markdown_lines(data.frame(
  what = selected,
  time_vs_coordinates_alone = round(versus_alone, 3),
  floor_vs_coordinates_alone = round(floors_versus, 3),
  beyond_the_floors = round(versus_alone / floors_versus, 3),
  row.names = NULL
)))

# One malformed line of 800,000 fields (a text value in the middle), after a
# good row: the time to refuse it.
long_line <- tempfile(fileext = ".csv")
local({
  fields <- rep("0.5", 800000)
  fields[400000] <- "ERR"
  writeLines(c("x1,x2", "0.5,0.5", paste(fields, collapse = ",")), long_line)
})
refusal <- system.time(tryCatch(update(model(), long_line), error = function(e) NULL))
report <- c(report, "", sprintf("A malformed line of 800,000 fields refused in %.2f s.",
                                refusal[["elapsed"]]))

# Memory: the live R heap (after a garbage collection) while the stream is
# being read, at the end of every chunk, above what was live before; against
# the live heap holding the whole file read at once. Files of the stream's
# length and of five times it.
live_mb <- function() sum(gc()[, 2])
chunked_mb <- function(path) {
  before <- live_mb()
  peak <- 0
  kelpvane:::read_chunks(path, chunk_size, NULL, function(chunk, rows_before) {
    peak <<- max(peak, live_mb() - before)
  })
  peak
}
whole_mb <- function(path) {
  before <- live_mb()
  frame <- utils::read.csv(path)
  live_mb() - before
}
longer <- tempfile(fileext = ".csv")
local({
  lines <- readLines(csv)
  writeLines(c(lines, rep(lines[-1], 4)), longer)
})
memory <- data.frame(
  rows = format(c(n, 5 * n), big.mark = ",", scientific = FALSE),
  in_chunks_mb = round(c(chunked_mb(csv), chunked_mb(longer)), 1),
  whole_file_mb = round(c(whole_mb(csv), whole_mb(longer)), 1)
)
report <- c(report, "", "## Live memory reading the CSV file", "", markdown_lines(memory))
DBI::dbDisconnect(db)
if (isTRUE(options$write)) writeLines(report, file.path("bench", "readers.md"))
writeLines(report)
