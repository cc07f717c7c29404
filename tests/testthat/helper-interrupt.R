# Child R processes interrupted with SIGINT during long work.

# Starts a child R that loads the real backend and the tiny model, runs
# `setup`, prints READY, runs `work` under tryCatch and reports the condition
# and the time it arrived on a line of its own (the work may print), then
# runs `after` and prints its result.
interrupt_child <- function(setup, work, after) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("tormaven::backend_load(%s); tormaven::backend_init()", deparse(real_backend_path())),
    sprintf("model_path <- %s", deparse(real_model_path())),
    "model <- model_load(model_path)",
    setup,
    "cat('READY\\n')",
    "outcome <- tryCatch({", work, "; 'finished'},",
    "  interrupt = function(i) 'interrupt', error = function(e) conditionMessage(e))",
    "cat('\\nOUTCOME', outcome, format(as.numeric(Sys.time()), nsmall = 3), '\\n')",
    "cat('AFTER', {", after, "}, '\\n')"), script)
  processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                        stderr = "|", cleanup = TRUE)
}

# Waits for READY, lets the work run for `delay` seconds, sends SIGINT and
# collects what the child reports.
interrupt_after <- function(child, delay = 1) {
  lines <- character()
  deadline <- Sys.time() + 60
  while (!any(lines == "READY") && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(1000)
    lines <- c(lines, child$read_output_lines())
  }
  if (!any(lines == "READY")) {
    child$kill()
    stop("the child never got ready: ", paste(c(lines, child$read_all_error_lines()),
                                              collapse = "\n"))
  }
  Sys.sleep(delay)
  sent <- as.numeric(Sys.time())
  child$interrupt()
  # Read while waiting: work that prints must not block on a full pipe.
  out <- lines
  errors <- character()
  deadline <- Sys.time() + 60
  while (child$is_alive() && Sys.time() < deadline) {
    child$poll_io(200)
    out <- c(out, child$read_output_lines())
    errors <- c(errors, child$read_error_lines())
  }
  if (child$is_alive()) child$kill()
  out <- c(out, child$read_all_output_lines())
  outcome <- strsplit(grep("^OUTCOME ", out, value = TRUE), " ")[[1]]
  list(outcome = outcome[2], latency = as.numeric(outcome[length(outcome)]) - sent,
       after = sub("^AFTER ", "", grep("^AFTER ", out, value = TRUE)),
       output = out, errors = c(errors, child$read_all_error_lines()))
}
