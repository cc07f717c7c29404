# Ctrl-C during long backend work, end to end: a child R process runs the
# work, the test sends it SIGINT, and the child must come back with R's
# interrupt condition (not an error) well before the work would have ended,
# with its model and context still usable.

# Starts a child R that loads the real backend and the tiny model, runs
# `setup`, prints READY, runs `work` under tryCatch and reports the condition
# and the time it arrived, then runs `after` and prints its result.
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
    "cat('OUTCOME', outcome, format(as.numeric(Sys.time()), nsmall = 3), '\\n')",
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
  child$wait(60000)
  if (child$is_alive()) child$kill()
  out <- c(lines, child$read_all_output_lines())
  outcome <- strsplit(grep("^OUTCOME ", out, value = TRUE), " ")[[1]]
  list(outcome = outcome[2], latency = as.numeric(outcome[length(outcome)]) - sent,
       after = sub("^AFTER ", "", grep("^AFTER ", out, value = TRUE)),
       output = out, errors = child$read_all_error_lines())
}

# Each case: the set-up, the long work (it would run well beyond the
# `bound` in seconds), and a check that runs afterwards.
interrupt_cases <- list(
  list(label = "generate() until a 16k context is full",
       setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
       work = "generate(ctx, 'Once upon a time', max_tokens = 0L, repeat_last_n = 0L)",
       after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)"),
  list(label = "generate_parallel() of four prompts side by side",
       setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L, n_seq_max = 4L)",
       work = "generate_parallel(ctx, c('a', 'b', 'c', 'd'), max_tokens = 4000L, repeat_last_n = 0L)",
       after = "paste(generate_parallel(ctx, c('a', 'b'), max_tokens = 2L, temperature = 0), collapse = '|')"),
  list(label = "generate() with a callback that runs R code",
       setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
       work = "generate(ctx, 'Once', max_tokens = 0L, callback = function(p) { Sys.sleep(0.001); TRUE })",
       after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)")
)

test_that("SIGINT during long work gives R's interrupt condition promptly, and the handles work", {
  skip_on_os("windows")
  use_real_backend()
  for (case in interrupt_cases) {
    child <- interrupt_child(case$setup, case$work, case$after)
    got <- interrupt_after(child, delay = 1)
    info <- paste(c(case$label, got$output, got$errors), collapse = "\n")
    expect_identical(got$outcome, "interrupt", info = info)
    # Generous: the target is 0.2 s, measured in bench/.
    expect_lt(got$latency, 2, label = paste(case$label, "latency"))
    expect_true(length(got$after) == 1 && nzchar(got$after), info = info)
  }
})

release_real_handles()
