# Row 20: the grammar sampler's cost, through R on the real backend.
#
#   Rscript bench/rows_structured.R grammar REPS   generate() of 200 greedy
#       tokens on the tiny model with a grammar that allows any text (so
#       every token the model picks passes the grammar's check and the text
#       is the same) against the same call without a grammar, sides
#       alternating.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[2])
real <- real_backend()

if (args[1] == "grammar") {
  backend_load(real$library)
  backend_init()
  model <- model_load(real$model)
  context <- context_create(model, gen_ctx, 0L, gen_threads, 1L)
  ids <- tokenize(model, gen_prompt, TRUE)
  any_text <- "root ::= [^\\x00]*"
  run <- function(grammar) {
    t0 <- now()
    text <- generate(context, ids, max_tokens = 200L, top_k = 0L, top_p = 1, temperature = 0,
                     repeat_last_n = 0L, repeat_penalty = 1, seed = 1L, grammar = grammar)
    c(seconds = now() - t0, tokens = attr(text, "n_generated_tokens"))
  }
  with <- generate(context, ids, max_tokens = 200L, temperature = 0, seed = 1L, grammar = any_text)
  without <- generate(context, ids, max_tokens = 200L, temperature = 0, seed = 1L)
  if (!identical(as.vector(with), as.vector(without))) stop("the texts with and without the grammar differ")
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      r <- run(if (side == "a") any_text else NULL)
      record("grammar_tokens_per_s", side, rep, r[["tokens"]] / r[["seconds"]])
    }
  }
}
