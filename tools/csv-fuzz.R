# Differential fuzz of kelpvane's CSV reading against utils::read.csv():
# small files of random and mutated lines (decimal and hex forms, signs,
# exponents, blanks, quotes, NA strings, wrong field counts, NUL bytes and
# invalid UTF-8, CRLF ends, blank lines), each read in random chunks with and
# without skip_invalid. A line is expected to be refused when read.csv()
# refuses it (quoted fields unquoted first: kelpvane reads quoted numbers),
# when it has another number of fields than the header, a blank inside a
# number (read.csv() reads "1 2" as 12), an unclosed quote, a NUL byte or
# invalid UTF-8; it is expected to give read.csv()'s values otherwise.
# Counts disagreements on accepted lines, silent losses (a line dropped or
# refused that read.csv() accepts, a refused line let through) and unclassed
# errors; any of them fails the run.
# Usage: Rscript tools/csv-fuzz.R [files [seed]]
library(kelpvane)

args <- commandArgs(trailingOnly = TRUE)
files <- if (length(args) >= 1) as.integer(args[1]) else 10000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
set.seed(seed)

pick <- function(x) x[[sample.int(length(x), 1)]]
random_case <- function(s) {
  chars <- strsplit(s, "")[[1]]
  upper <- runif(length(chars)) < 0.5
  chars[upper] <- toupper(chars[upper])
  paste(chars, collapse = "")
}
digits <- function(n) paste(sample(0:9, n, TRUE), collapse = "")

# A token that is or is nearly a number.
number_token <- function() {
  sign <- pick(c("", "", "-", "+"))
  body <- switch(pick(1:7),
    digits(sample(1:18, 1)),
    paste0(digits(sample(0:8, 1)), ".", digits(sample(0:10, 1))),
    paste0(digits(sample(1:6, 1)), pick(c("e", "E")), pick(c("", "+", "-")),
           digits(sample(0:3, 1))),
    paste0("0", pick(c("x", "X")), paste(sample(c(0:9, letters[1:6], LETTERS[1:6], "."),
                                                sample(0:5, 1), TRUE), collapse = ""),
           pick(c("", "", paste0(pick(c("p", "P")), pick(c("", "+", "-")),
                                 digits(sample(0:3, 1)))))),
    random_case(pick(c("inf", "infinity", "nan"))),
    pick(c("NA", "NA", "na", "NaN", "NAN", "")),
    paste0(digits(sample(1:3, 1)), "e", pick(c("300", "400", "-320", "-400")))
  )
  paste0(sign, body)
}

# Random edits from characters that matter to the grammar.
mutate <- function(s) {
  alphabet <- c(strsplit("0123456789.eExXpP+-NAaInf ", "")[[1]], "\t", ",")
  for (i in seq_len(pick(c(0, 0, 0, 0, 1, 1, 2)))) {
    chars <- strsplit(s, "")[[1]]
    at <- sample.int(length(chars) + 1, 1)
    s <- switch(pick(1:3),
      paste0(paste(chars[seq_len(at - 1)], collapse = ""), pick(alphabet),
             paste(chars[-seq_len(at - 1)], collapse = "")),
      paste(chars[-at], collapse = ""),
      { chars[min(at, max(1, length(chars)))] <- pick(alphabet); paste(chars, collapse = "") }
    )
  }
  s
}

blanks <- function() pick(c("", "", "", " ", "  ", "\t"))

# One field: its text in the file and in the reference line; `open` for an
# unclosed quote, or a quoted comma, which no number holds.
make_field <- function() {
  token <- mutate(number_token())
  padded <- paste0(blanks(), token, blanks())
  style <- pick(c(rep("bare", 12), "quoted", "quoted", "unclosed"))
  switch(style,
    bare = list(file = padded, reference = padded, open = FALSE),
    # A quoted field of blanks is a missing value, not a blank line; one
    # with a comma inside is no number, though unquoted it would be two.
    quoted = list(file = paste0(blanks(), "\"", padded, "\"", blanks()),
                  reference = if (grepl("[^ \t]", padded)) padded else "NA",
                  open = grepl(",", padded)),
    unclosed = list(file = paste0("\"", padded), reference = padded, open = TRUE)
  )
}

# A line of `k` fields, sometimes one more or less, perhaps blank, perhaps
# with a byte that is not text.
make_line <- function(k) {
  if (runif(1) < 0.05) return(list(file = pick(c("", " ", "\t")), blank = TRUE))
  n <- if (runif(1) < 0.05) max(1, k + pick(c(-1, 1))) else k
  fields <- replicate(n, make_field(), simplify = FALSE)
  file <- paste(vapply(fields, `[[`, "", "file"), collapse = ",")
  reference <- paste(vapply(fields, `[[`, "", "reference"), collapse = ",")
  open <- any(vapply(fields, `[[`, TRUE, "open"))
  bad_byte <- if (runif(1) < 0.02) pick(list(as.raw(0), as.raw(0xff), as.raw(0xc3)))
  # Lines of nothing but blanks are no rows, for read.csv() too.
  list(file = file, reference = reference, open = open, bad_byte = bad_byte,
       blank = is.null(bad_byte) && !grepl("[^ \t]", file))
}

header_of <- function(k) paste(letters[seq_len(k)], collapse = ",")

# Whether a line can be accepted at all: no quote left in its reference, no
# unclosed quote, no byte that is not text, the header's number of fields,
# no blank inside a field.
candidate <- function(line, k) {
  if (line$open || !is.null(line$bad_byte)) return(FALSE)
  text <- line$reference
  if (grepl("\"", text)) return(FALSE)
  fields <- strsplit(paste0(text, ","), ",", fixed = TRUE)[[1]]
  if (length(fields) != k) return(FALSE)
  !any(grepl("[ \t]", trimws(fields, whitespace = "[ \t]")))
}

# What read.csv() makes of each line: its values, or NULL where it is to be
# refused. The candidates are read at once, and one by one only when
# read.csv() refuses some of them.
expected_rows <- function(lines, k) {
  out <- vector("list", length(lines))
  can <- which(vapply(lines, candidate, TRUE, k = k))
  read <- function(text) tryCatch(
    utils::read.csv(text = c(header_of(k), text), colClasses = "numeric"),
    error = function(e) NULL, warning = function(w) NULL
  )
  if (length(can) == 0) return(out)
  texts <- vapply(lines[can], `[[`, "", "reference")
  all <- read(texts)
  if (!is.null(all) && nrow(all) == length(can)) {
    values <- unname(as.matrix(all))
    for (i in seq_along(can)) out[[can[i]]] <- values[i, ]
    return(out)
  }
  for (i in seq_along(can)) {
    row <- read(texts[i])
    if (!is.null(row) && nrow(row) == 1) out[[can[i]]] <- unlist(row[1, ], use.names = FALSE)
  }
  out
}

file_bytes <- function(lines, k, ending, final_newline) {
  parts <- list(charToRaw(header_of(k)))
  for (line in lines) {
    bytes <- charToRaw(line$file)
    if (!is.null(line$bad_byte)) {
      bytes <- append(bytes, line$bad_byte, after = sample(0:length(bytes), 1))
    }
    parts <- c(parts, list(charToRaw(ending), bytes))
  }
  if (final_newline) parts <- c(parts, list(charToRaw(ending)))
  do.call(c, parts)
}

# kelpvane's reading of `path`: the rows, the skipped lines, or the error.
kelpvane_read <- function(path, chunk_size, skip) {
  rows <- list()
  skipped <- NULL
  error <- tryCatch({
    kelpvane:::read_chunks(path, chunk_size, NULL, function(chunk, before) {
      rows[[length(rows) + 1]] <<- chunk
    }, skipped = if (skip) function(lines) skipped <<- rbind(skipped, lines))
    NULL
  }, error = function(e) e)
  list(rows = do.call(rbind, rows), skipped = skipped$line, error = error)
}

counts <- c(files = 0, lines = 0, accepted = 0, refused = 0,
            disagreements = 0, silent_losses = 0, unclassed_errors = 0)
report <- function(what, detail) {
  counts[[what]] <<- counts[[what]] + 1
  if (counts[[what]] <= 5) message(what, ": ", detail)
}
path <- tempfile(fileext = ".csv")
started <- Sys.time()
for (i in seq_len(files)) {
  k <- sample(1:3, 1)
  lines <- replicate(sample(1:6, 1), make_line(k), simplify = FALSE)
  writeBin(file_bytes(lines, k, pick(c("\n", "\n", "\r\n")), runif(1) < 0.9), path)
  counts[["files"]] <- counts[["files"]] + 1
  data_lines <- which(!vapply(lines, `[[`, TRUE, "blank"))
  expected <- expected_rows(lines[data_lines], k)
  good <- !vapply(expected, is.null, TRUE)
  counts[["lines"]] <- counts[["lines"]] + length(data_lines)
  counts[["accepted"]] <- counts[["accepted"]] + sum(good)
  counts[["refused"]] <- counts[["refused"]] + sum(!good)
  file_line <- data_lines + 1
  what <- sprintf("file %d (%s)", i, paste(encodeString(vapply(lines, `[[`, "", "file")),
                                            collapse = " | "))
  chunk_size <- sample(1:5, 1)

  skipping <- kelpvane_read(path, chunk_size, skip = TRUE)
  if (!is.null(skipping$error)) {
    report("unclassed_errors", paste(what, conditionMessage(skipping$error)))
    next
  }
  if (!identical(as.double(skipping$skipped), as.double(file_line[!good]))) {
    report("silent_losses", paste(what, "skipped lines", toString(skipping$skipped)))
    next
  }
  got <- if (is.null(skipping$rows)) matrix(0, 0, k) else unname(as.matrix(skipping$rows))
  want <- do.call(rbind, expected[good])
  if (nrow(got) != length(data_lines) ||
      (any(good) && !identical(got[good, , drop = FALSE], unname(want)))) {
    report("disagreements", what)
    next
  }

  # Without skip_invalid, on a quarter of the files with a bad line: an
  # error costs cli 25 ms to format.
  first_bad <- which(!good)[1]
  if (!is.na(first_bad) && runif(1) > 0.25) next
  stopping <- kelpvane_read(path, chunk_size, skip = FALSE)
  if (is.na(first_bad)) {
    if (!is.null(stopping$error)) report("silent_losses", paste(what, conditionMessage(stopping$error)))
    next
  }
  if (!inherits(stopping$error, "kelpvane_bad_line")) {
    report("unclassed_errors", paste(what, if (is.null(stopping$error)) "no error" else conditionMessage(stopping$error)))
    next
  }
  before <- if (is.null(stopping$rows)) 0 else nrow(stopping$rows)
  if (stopping$error$line != file_line[first_bad] || before != first_bad - 1) {
    report("silent_losses", paste(what, "stopped at line", stopping$error$line,
                                  "with", before, "rows"))
  }
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf("%s files, %s data lines (%s to accept, %s to refuse) in %.0f s: %s disagreements, %s silent losses, %s unclassed errors\n",
            counts[["files"]], counts[["lines"]], counts[["accepted"]], counts[["refused"]],
            elapsed, counts[["disagreements"]], counts[["silent_losses"]],
            counts[["unclassed_errors"]]))
quit(status = if (sum(counts[c("disagreements", "silent_losses", "unclassed_errors")]) > 0) 1 else 0)
