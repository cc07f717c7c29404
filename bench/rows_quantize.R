# Row 25: quantized copies of the 270 MB model of rows 11-12 (F16 weights),
# made with quantize_model() into the work folder (kept for later runs),
# against the F16 model itself.
#
#   Rscript bench/rows_quantize.R REPS MODEL
#
# For each type: the file's size against the F16 file's, and the greedy
# generation speed (32 tokens after the shared prompt, 1 thread, a fresh
# context per run, the models loaded and their pages warmed before the
# clock) against the F16 model's in the same repetition. A repetition times
# the F16 model and every quantized one once, in an order that alternates
# between repetitions.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

start <- model_rows_start()
reps <- start$reps
model_path <- start$model_path
types <- c("Q8_0", "Q6_K", "Q4_K_M", "Q2_K")
n_tokens <- 32L

paths <- c(F16 = model_path)
for (type in types) {
  out <- file.path(work_dir, sprintf("model-270mb-%s.gguf", type))
  if (!file.exists(out) || file.mtime(out) < file.mtime(model_path)) {
    t0 <- now()
    quantize_model(model_path, out, type, show_progress = FALSE)
    message(sprintf("[bench] quantized to %s in %.1f s", type, now() - t0))
  }
  paths[[type]] <- out
}
models <- lapply(paths, model_load)

rate <- function(model) {
  context <- context_create(model, 256L, 0L, gen_threads, 1L)
  ids <- tokenize(model, gen_prompt, TRUE)
  t0 <- now()
  generate(context, ids, max_tokens = n_tokens, top_k = 0L, top_p = 1, temperature = 0,
           repeat_last_n = 0L, repeat_penalty = 1, seed = 1L)
  n_tokens / (now() - t0)
}
invisible(lapply(models, rate))  # warm every model's pages

for (type in types) {
  record(paste0("quant_size_", type), "a", 1L, file.size(paths[[type]]))
  record(paste0("quant_size_", type), "b", 1L, file.size(model_path))
}
for (rep in seq_len(reps)) {
  order <- names(models)
  if (rep %% 2 == 0) order <- rev(order)
  rates <- vapply(order, function(name) rate(models[[name]]), 0)
  for (type in types) {
    record(paste0("quant_tokens_per_s_", type), "a", rep, rates[[type]])
    record(paste0("quant_tokens_per_s_", type), "b", rep, rates[["F16"]])
  }
}
