# What the benchmarks share to write their reports: the lines that head a
# report (the command, the date, the machine, R and the code measured), and
# data frames as Markdown tables. Sourced from the package root; a script
# writes its bench/*.md whole, in one run, with write_report().

# The command that ran `script` with its arguments, as a reader would type it.
command_line <- function(script, args = commandArgs(trailingOnly = TRUE)) {
  quoted <- ifelse(grepl("[^[:alnum:]_.,=/:-]", args), shQuote(args), args)
  paste(c("Rscript", script, quoted), collapse = " ")
}

# The date, the command, the machine (cores as `nproc` counts them, the CPU
# and its load average over the last minute), R and the commit measured.
machine_lines <- function(command) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu) > 0) trimws(sub("^[^:]*:", "", cpu[1])) else "unknown"
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  commit <- suppressWarnings(tryCatch(
    system("git rev-parse --short HEAD", intern = TRUE, ignore.stderr = TRUE),
    error = function(e) "unknown"))
  changed <- system("git diff --quiet HEAD -- R src DESCRIPTION bench/*.R",
                    ignore.stdout = TRUE, ignore.stderr = TRUE) != 0
  if (changed) commit <- paste(commit[1], "with changes not committed")
  c(sprintf("Made on %s by `%s`.", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            command),
    "",
    sprintf("Machine: %s cores (`nproc`), %s, load %s as the report was written; %s; kelpvane %s at commit %s.",
            system("nproc", intern = TRUE), cpu, load, R.version.string,
            utils::packageVersion("kelpvane"), commit[1]))
}

# A data frame as a Markdown table, each cell as format() gives it alone
# (so that one small number does not widen a column's others).
markdown_lines <- function(d) {
  line <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")
  cell <- function(x) if (is.numeric(x)) format(x, big.mark = ",") else format(x)
  cells <- vapply(d, function(column) {
    vapply(seq_along(column), function(i) trimws(cell(column[i])), "")
  }, character(nrow(d)))
  cells <- matrix(cells, nrow = nrow(d))
  c(line(names(d)), line(rep("---", ncol(d))), apply(cells, 1, line))
}

# Writes the report: a title, the machine lines, then `body`, to `path`,
# and shows it.
write_report <- function(path, title, command, body) {
  lines <- c(paste("#", title), "", machine_lines(command), "", body)
  writeLines(lines, path)
  writeLines(lines)
  invisible(path)
}
