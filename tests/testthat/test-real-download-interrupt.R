# Ctrl-C during a download: a child R process downloads from the loopback
# server (a response that never ends, or one that trickles), the test sends
# it SIGINT, and the child must come back with R's interrupt condition well
# before any limit would have stopped the transfer, leaving no file behind.

# Starts a child R that loads the real backend, prints READY and runs
# `work` (with `out` the target path) under tryCatch, then reports the
# condition and the time it arrived.
download_child <- function(work, out) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("tormaven::backend_load(%s); tormaven::backend_init()", deparse(real_backend_path())),
    sprintf("out <- %s", deparse(out)),
    "cat('READY\\n')",
    "outcome <- tryCatch({", work, "; 'finished'},",
    "  interrupt = function(i) 'interrupt', error = function(e) conditionMessage(e))",
    "cat('OUTCOME', gsub('\\\\s+', '_', outcome), format(as.numeric(Sys.time()), nsmall = 3), '\\n')"),
    script)
  processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                        stderr = "|", cleanup = TRUE)
}

test_that("SIGINT during a download gives R's interrupt condition promptly and leaves no file", {
  skip_on_os("windows")
  use_real_backend()
  skip_if_not_installed("processx")
  with_model_server(function(base, root) {
    cases <- list(
      list(label = "download_model() of an endless response",
           work = sprintf("download_model(%s, out)", deparse(paste0(base, "/endless")))),
      list(label = "download_model() of a response of 2 bytes a second",
           work = sprintf("download_model(%s, out)", deparse(paste0(base, "/drip")))),
      # resolve_model() downloads into the per-user cache, here below the test's folder.
      list(label = "resolve_model() of an endless response",
           work = sprintf("Sys.setenv(R_USER_CACHE_DIR = dirname(out)); resolve_model(%s)",
                          deparse(paste0(base, "/endless")))))
    for (case in cases) {
      folder <- tempfile("dl-interrupt-")
      dir.create(folder)
      out <- file.path(folder, "model.gguf")
      child <- download_child(case$work, out)
      # interrupt_after() of test-real-interrupt.R's kind, kept local to this file.
      lines <- character()
      deadline <- Sys.time() + 60
      while (!any(lines == "READY") && child$is_alive() && Sys.time() < deadline) {
        child$poll_io(1000)
        lines <- c(lines, child$read_output_lines())
      }
      expect_true(any(lines == "READY"), info = case$label)
      Sys.sleep(1.5)
      sent <- as.numeric(Sys.time())
      child$interrupt()
      child$wait(60000)
      if (child$is_alive()) child$kill()
      out_lines <- c(lines, child$read_all_output_lines())
      info <- paste(c(case$label, out_lines, child$read_all_error_lines()), collapse = "\n")
      outcome <- strsplit(grep("^OUTCOME ", out_lines, value = TRUE), " ")[[1]]
      expect_identical(outcome[2], "interrupt", info = info)
      # Generous: the machine is shared; the transfer alone would run for minutes.
      expect_lt(as.numeric(outcome[length(outcome)]) - sent, 5, label = paste(case$label, "latency"))
      expect_identical(list.files(folder, all.files = TRUE, recursive = TRUE), character(),
                       info = case$label)
      unlink(folder, recursive = TRUE)
    }
  })
})
