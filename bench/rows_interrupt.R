# Rows 18-19: Ctrl-C and streaming, through R on the real backend.
#
#   Rscript bench/rows_interrupt.R latency REPS MODEL   row 18: a child R
#       process generates on MODEL (1 thread, no token limit); SIGINT is sent
#       1 s in, and the time from the signal to R's interrupt condition in
#       the child is taken (the tests' child helpers, tests/testthat/
#       helper-interrupt.R). Side b is a constant 1 s, so the ratio is the
#       latency in seconds.
#   Rscript bench/rows_interrupt.R stream REPS          row 19: generate() of
#       200 greedy tokens on the tiny model with a callback that does nothing
#       against the same call without one, sides alternating.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[2])
real <- real_backend()

if (args[1] == "latency") {
  model_path <- args[3]
  helpers <- new.env()
  helpers$real_backend_path <- function() real$library
  helpers$real_model_path <- function() model_path
  sys.source(file.path(repo_dir, "tests", "testthat", "helper-interrupt.R"), envir = helpers)
  for (rep in seq_len(reps)) {
    child <- helpers$interrupt_child(
      setup = "ctx <- context_create(model, n_ctx = 4096L, n_threads = 1L)",
      work = "generate(ctx, 'Once upon a time', max_tokens = 0L, repeat_last_n = 0L)",
      after = "'ok'")
    got <- helpers$interrupt_after(child, delay = 1)
    if (!identical(got$outcome, "interrupt")) {
      stop("the child did not report an interrupt: ", paste(c(got$output, got$errors), collapse = "\n"))
    }
    record("interrupt_latency_seconds", "a", rep, got$latency)
    record("interrupt_latency_seconds", "b", rep, 1)
  }
}

if (args[1] == "stream") {
  greedy_sides("stream_tokens_per_s", reps, tiny_generation(real),
               a = list(callback = function(piece) TRUE), b = list())
}
