# Ctrl-C during a download: a child R process downloads from the loopback
# server (a response that never ends, or one that trickles), the test sends
# it SIGINT, and the child must come back with R's interrupt condition well
# before any limit would have stopped the transfer, leaving no file behind
# (the child helpers are in helper-interrupt.R).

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
      child <- interrupt_child(setup = sprintf("out <- %s", deparse(out)), work = case$work,
                               model = FALSE)
      got <- interrupt_after(child, delay = 1.5)
      info <- paste(c(case$label, got$output, got$errors), collapse = "\n")
      expect_identical(got$outcome, "interrupt", info = info)
      # Generous: the machine is shared; the transfer alone would run for minutes.
      expect_lt(got$latency, 5, label = paste(case$label, "latency"))
      expect_identical(list.files(folder, all.files = TRUE, recursive = TRUE), character(),
                       info = case$label)
      unlink(folder, recursive = TRUE)
    }
  })
})
