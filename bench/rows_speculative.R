# Rows 31-32: speculative decoding on the model of row 16 against the plain
# loop, greedy, 1 thread, the same context for both sides (the prompt is
# decoded before the timing: each side's first call fills the cache, and
# both then reuse it).
#   Rscript bench/rows_speculative.R REPS MODEL DRAFT_MODEL
# Row 31 drafts by n-gram lookup (draft = "ngram"), row 32 with DRAFT_MODEL,
# a smaller random model of the same vocabulary. The texts of both sides
# must be identical; the acceptance rates go to the notes.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
start <- model_rows_start()
draft_path <- commandArgs(trailingOnly = TRUE)[3]
rows <- strsplit(trimws(Sys.getenv("TORMAVEN_BENCH_ROWS", "31 32")), " +")[[1]]

model <- tormaven::model_load(start$model_path)
context <- tormaven::context_create(model, n_ctx = 2048L, n_threads = 1L)

# Code to be edited: the reply repeats the prompt's phrases.
code <- paste(
  "fit <- function(data, weights) {",
  "  total <- sum(data * weights)",
  "  count <- sum(weights)",
  "  total / count",
  "}", sep = "\n")
prompt <- paste0("Rename `data` to `values` in this R function and repeat it whole.\n\n",
                 code, "\n\n", code, "\n\n")

run <- function(draft) {
  t0 <- now()
  out <- tormaven::generate(context, prompt, max_tokens = 256L, temperature = 0,
                            repeat_last_n = 0L, repeat_penalty = 1, seed = 1L, draft = draft)
  list(text = as.character(out), speed = attr(out, "n_generated_tokens") / (now() - t0),
       drafted = attr(out, "n_drafted"), accepted = attr(out, "n_accepted"))
}

sides <- list()
if ("31" %in% rows) sides$speculative_ngram_tokens_per_s <- "ngram"
if ("32" %in% rows) sides$speculative_draft_tokens_per_s <- tormaven::model_load(draft_path)
for (row in names(sides)) {
  plain <- run(NULL)
  fast <- run(sides[[row]])
  if (!identical(fast$text, plain$text)) stop(row, ": the speculative text differs from the plain loop's")
  for (rep in seq_len(start$reps)) {
    order <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in order) {
      got <- run(if (side == "a") sides[[row]] else NULL)
      record(row, side, rep, got$speed)
      if (side == "a") {
        record(row, "drafted", rep, got$drafted)
        record(row, "accepted", rep, got$accepted)
      }
    }
  }
}
