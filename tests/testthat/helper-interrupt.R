# Child R processes interrupted with SIGINT during long work.

# Starts a child R that loads the real backend and (with `model`) the tiny
# model as `model`, runs `setup`, prints READY, runs `work` under tryCatch
# and reports the condition (an error's message with its spaces as "_") and
# the time it arrived on a line of its own (the work may print), then runs
# `after` and prints its result.
interrupt_child <- function(setup, work, after = "''", model = TRUE) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("tormaven::backend_load(%s); tormaven::backend_init()", deparse(real_backend_path())),
    if (model) sprintf("model <- model_load(%s)", deparse(real_model_path())),
    setup,
    "cat('READY\\n')",
    "outcome <- tryCatch({", work, "; 'finished'},",
    "  interrupt = function(i) 'interrupt', error = function(e) conditionMessage(e))",
    "cat('\\nOUTCOME', gsub('\\\\s+', '_', outcome), format(as.numeric(Sys.time()), nsmall = 3), '\\n')",
    "cat('AFTER', {", after, "}, '\\n')"), script)
  processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                        stderr = "|", cleanup = TRUE)
}

# Waits for READY (and then until `until()` is TRUE, when given), lets the
# work run for `delay` seconds, sends SIGINT and collects what the child
# reports.
interrupt_after <- function(child, delay = 1, until = NULL) {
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
  while (!is.null(until) && !until() && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(100)
    lines <- c(lines, child$read_output_lines())
  }
  Sys.sleep(delay)
  sent <- as.numeric(Sys.time())
  child$interrupt()
  # Read while waiting: work that prints must not block on a full pipe.
  out <- lines
  errors <- character()
  deadline <- Sys.time() + 60
  # A pipe the child closed may refuse a further read: that is the end.
  drain <- function(read) tryCatch(read(), error = function(e) character())
  while (child$is_alive() && Sys.time() < deadline) {
    child$poll_io(200)
    out <- c(out, drain(child$read_output_lines))
    errors <- c(errors, drain(child$read_error_lines))
  }
  if (child$is_alive()) child$kill()
  out <- c(out, drain(child$read_all_output_lines))
  # No OUTCOME line (the child died): outcome and latency NA.
  outcome <- c(strsplit(grep("^OUTCOME ", out, value = TRUE), " ")[[1]], NA, NA)[1:3]
  list(outcome = outcome[2], latency = as.numeric(outcome[3]) - sent,
       after = sub("^AFTER ", "", grep("^AFTER ", out, value = TRUE)),
       output = out, errors = c(errors, drain(child$read_all_error_lines)))
}

# A llama-architecture model of about 270 MB with random weights, made once
# per test run into the session's temporary folder by the backend's model
# tool (compiled from the installed package's backend sources against the
# engine's headers in the build cache and the installed ggml library); never
# kept. Skips when the compiler or the engine's sources are not at hand.
large_model_path <- function() {
  if (!is.null(real_env$large_model) && file.exists(real_env$large_model)) {
    return(real_env$large_model)
  }
  tool_source <- system.file("backend", "tools", "make_tiny_model.cpp", package = "tormaven")
  engines <- Sys.glob(file.path(tormaven_cache_dir("build"), "llama.cpp-*"))
  engines <- engines[file.exists(file.path(engines, "ggml", "include", "ggml.h")) &
                       file.exists(file.path(engines, "models", "ggml-vocab-llama-spm.gguf"))]
  libdir <- dirname(real_backend_path())
  if (!nzchar(tool_source) || length(engines) == 0L || !nzchar(Sys.which("g++"))) {
    testthat::skip("no model tool sources, engine headers or C++ compiler for the large model")
  }
  engine <- engines[length(engines)]
  tool <- tempfile("make_model-")
  status <- system2("g++", c("-O2", "-std=c++17", "-I", shQuote(file.path(engine, "ggml", "include")),
                             shQuote(tool_source), "-o", shQuote(tool), "-L", shQuote(libdir),
                             "-lggml-base", paste0("-Wl,-rpath,", libdir)))
  if (!identical(status, 0L)) stop("the model tool did not compile")
  path <- tempfile("model-270mb-", fileext = ".gguf")
  status <- system2(tool, c(shQuote(file.path(engine, "models", "ggml-vocab-llama-spm.gguf")),
                            shQuote(path), "42", "--shape", "1024,8,2816,16"), stdout = FALSE)
  unlink(tool)
  if (!identical(status, 0L) || !file.exists(path)) stop("the model tool failed")
  real_env$large_model <- path
  path
}
