# What the benchmarks share to write their reports: the lines that head a
# report (the command, when it started, the machine, R and the code
# measured), and data frames as Markdown tables. Sourced from the package
# root at the start of a run; a script writes its bench/*.md whole, in one
# run, with write_report() or writeLines().

# When the run started, and the machine's load then.
report_started <- Sys.time()
report_load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

# The command that ran `script` with its arguments, as a reader would type it.
command_line <- function(script, args = commandArgs(trailingOnly = TRUE)) {
  quoted <- ifelse(grepl("[^[:alnum:]_.,=/:-]", args), shQuote(args), args)
  paste(c("Rscript", script, quoted), collapse = " ")
}

# When the run started, the command, the machine (cores as `nproc` counts
# them, the CPU and its one-minute load average at the start), R and the
# commit measured.
machine_lines <- function(command) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu) > 0) trimws(sub("^[^:]*:", "", cpu[1])) else "unknown"
  commit <- suppressWarnings(tryCatch(
    system("git rev-parse --short HEAD", intern = TRUE, ignore.stderr = TRUE),
    error = function(e) "unknown"))
  # Code changed since that commit (not the reports being written).
  changed <- system("git diff --quiet HEAD -- R src DESCRIPTION bench/*.R",
                    ignore.stdout = TRUE, ignore.stderr = TRUE) != 0
  if (changed) commit <- paste(commit[1], "with changes not committed")
  c(sprintf("Started on %s by `%s`.",
            format(report_started, "%Y-%m-%d %H:%M %Z"), command),
    "",
    sprintf("Machine: %s cores (`nproc`), %s, load %s at the start; %s; kelpvane %s at commit %s.",
            system("nproc", intern = TRUE), cpu, report_load, R.version.string,
            utils::packageVersion("kelpvane"), commit[1]))
}

# A data frame (or matrix) as a Markdown table, each cell as format() gives
# it alone (so that one small number does not widen a column's others).
markdown_lines <- function(d) {
  d <- as.data.frame(d, stringsAsFactors = FALSE)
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
