# Rows 11-12: the default thread count against 1 thread, through R, on a
# model of about 270 MB (made by the backend's model tool with --shape, into
# the work folder; never committed).
#
#   Rscript bench/rows_threads.R REPS MODEL
#
# Each repetition makes a fresh context per side and times one greedy
# generate() of 64 tokens, sides alternating. Row 11 runs with two busy-loop
# processes taking the cores (a machine busy with other work); row 12
# without them.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

start <- model_rows_start()
reps <- start$reps
model_path <- start$model_path
model <- model_load(model_path)
ids <- tokenize(model, gen_prompt, TRUE)

time_generate <- function(n_threads) {
  context <- context_create(model, 256L, 0L, n_threads, 1L)
  t0 <- now()
  generate(context, ids, max_tokens = 64L, top_k = 0L, top_p = 1, temperature = 0,
           repeat_last_n = 0L, repeat_penalty = 1, seed = 1L)
  elapsed <- now() - t0
  rm(context)
  invisible(gc())  # the context's finalizer frees it
  elapsed
}

run_row <- function(row) {
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) record(row, side, rep, time_generate(if (side == "a") 0L else 1L))
  }
}

invisible(time_generate(1L))  # warm the model's pages
busy <- lapply(1:2, function(i) {
  processx::process$new("sh", c("-c", "while :; do :; done"))
})
Sys.sleep(0.5)
run_row("threads_busy_seconds")
for (p in busy) p$kill()
Sys.sleep(1)
run_row("threads_quiet_seconds")
