# Rows 18-19: Ctrl-C and streaming, through R on the real backend.
#
#   Rscript bench/rows_interrupt.R latency REPS MODEL   row 18: a child R
#       process generates on MODEL (1 thread, no token limit); SIGINT is sent
#       1 s in, and the time from the signal to R's interrupt condition in
#       the child is taken (the tests' child helpers, tests/testthat/
#       helper-interrupt.R). Side b is a constant 1 s, so the ratio is the
#       latency in seconds.
#   Rscript bench/rows_interrupt.R stream REPS [MODEL]  row 19: generate() of
#       200 greedy tokens on the tiny model (or MODEL, for the notes; its
#       samples go to row "stream_tokens_per_s_model") with a callback that
#       does nothing against the same call without one, sides alternating.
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
  backend_load(real$library)
  backend_init()
  model <- model_load(if (length(args) >= 3) args[3] else real$model)
  row <- if (length(args) >= 3) "stream_tokens_per_s_model" else "stream_tokens_per_s"
  context <- context_create(model, gen_ctx, 0L, gen_threads, 1L)
  ids <- tokenize(model, gen_prompt, TRUE)
  nothing <- function(piece) TRUE
  run <- function(callback) {
    t0 <- now()
    text <- generate(context, ids, max_tokens = 200L, top_k = 0L, top_p = 1, temperature = 0,
                     repeat_last_n = 0L, repeat_penalty = 1, seed = 1L, callback = callback)
    c(seconds = now() - t0, tokens = attr(text, "n_generated_tokens"))
  }
  if (!identical(as.vector(generate(context, ids, max_tokens = 200L, temperature = 0, seed = 1L,
                                    callback = nothing)),
                 as.vector(generate(context, ids, max_tokens = 200L, temperature = 0, seed = 1L)))) {
    stop("the texts with and without a callback differ")
  }
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      r <- run(if (side == "a") nothing else NULL)
      record(row, side, rep, r[["tokens"]] / r[["seconds"]])
    }
  }
}
