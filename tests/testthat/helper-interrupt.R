# Child R processes interrupted with SIGINT during long work.

# Starts a child R that loads the real backend and (with `model`) the model
# file `model_path` (the tiny model) as `model`, runs `setup`, prints READY,
# runs `work` under tryCatch and reports the condition (an error's message
# with its spaces as "_") and the time it arrived on a line of its own (the
# work may print), then runs `after` and prints its result.
interrupt_child <- function(setup, work, after = "''", model = TRUE,
                            model_path = real_model_path()) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("tormaven::backend_load(%s); tormaven::backend_init()", deparse(real_backend_path())),
    if (model) sprintf("model <- model_load(%s)", deparse(model_path)),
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

# The backend's model tool, compiled once per test run into the session's
# temporary folder from the installed package's backend sources against the
# engine's headers in the build cache and the installed ggml library; the
# engine's source folder (with its vocabulary files in models/) is
# remembered beside it. Skips when the compiler or the engine's sources are
# not at hand.
model_tool <- function() {
  if (!is.null(real_env$model_tool) && file.exists(real_env$model_tool)) {
    return(real_env$model_tool)
  }
  tool_source <- system.file("backend", "tools", "make_tiny_model.cpp", package = "tormaven")
  engines <- Sys.glob(file.path(tormaven_cache_dir("build"), "llama.cpp-*"))
  engines <- engines[file.exists(file.path(engines, "ggml", "include", "ggml.h")) &
                       dir.exists(file.path(engines, "models"))]
  libdir <- dirname(real_backend_path())
  if (!nzchar(tool_source) || length(engines) == 0L || !nzchar(Sys.which("g++"))) {
    testthat::skip("no model tool sources, engine headers or C++ compiler for the model tool")
  }
  engine <- engines[length(engines)]
  tool <- tempfile("make_model-")
  status <- system2("g++", c("-O2", "-std=c++17", "-I", shQuote(file.path(engine, "ggml", "include")),
                             shQuote(tool_source), "-o", shQuote(tool), "-L", shQuote(libdir),
                             "-lggml-base", paste0("-Wl,-rpath,", libdir)))
  if (!identical(status, 0L)) stop("the model tool did not compile")
  real_env$model_tool <- tool
  real_env$engine_source <- engine
  tool
}

# A model with random weights made by the model tool from the engine's
# vocabulary file ggml-vocab-<vocab>.gguf, with the tool's further
# arguments, once per test run into the session's temporary folder; never
# kept.
tool_model_path <- function(vocab, ...) {
  key <- paste(c(vocab, ...), collapse = " ")
  made <- real_env$tool_models[[key]]
  if (!is.null(made) && file.exists(made)) return(made)
  tool <- model_tool()
  vocab_file <- file.path(real_env$engine_source, "models", paste0("ggml-vocab-", vocab, ".gguf"))
  if (!file.exists(vocab_file)) stop("no vocabulary file ", vocab_file)
  path <- tempfile(paste0("model-", vocab, "-"), fileext = ".gguf")
  status <- system2(tool, c(shQuote(vocab_file), shQuote(path), ...), stdout = FALSE)
  if (!identical(status, 0L) || !file.exists(path)) stop("the model tool failed on ", vocab_file)
  real_env$tool_models[[key]] <- path
  path
}

# A llama-architecture model of about 270 MB with random weights.
large_model_path <- function() {
  tool_model_path("llama-spm", "42", "--shape", "1024,8,2816,16")
}
