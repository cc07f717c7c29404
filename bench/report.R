# Turns the samples written by the row scripts (work/samples.csv) into the
# table printed by bench/run.sh and bench/results.csv, and sets the exit
# status.
#
# Side a is always the package (through R); side b the reference (plain C
# routine, C++ driver, or 8 single calls). ratio = median(a) / median(b).
#
# Pass, miss and failure. A row PASSes when the ratio of the medians meets
# its target, and is a MISS otherwise. Runs are interleaved (a, b, then b, a,
# ...), so repetition i gives one ratio a_i / b_i taken under about the same
# machine load. A MISS makes the run fail (exit 1) only when it is larger
# than the noise measured: when every one of those per-repetition ratios
# misses the target too (for "at most T": the smallest ratio is above T; for
# "at least T": the largest is below T). A miss that some repetition did not
# show is reported as within noise and does not fail the run.
args <- commandArgs(trailingOnly = TRUE)
work_dir <- args[1]
out_csv <- args[2]

samples <- read.csv(file.path(work_dir, "samples.csv"), header = FALSE,
                    col.names = c("row", "side", "rep", "value"), stringsAsFactors = FALSE)

ms <- function(x) sprintf("%.2f ms", x * 1e3)
mib <- function(x) sprintf("%.1f MiB", x / 2^20)
rows <- list(
  call_token_bos = list(
    what = "1. .Call(c_r_token_bos, model) vs plain-C .Call, fake backend (ns per call, 10^6 calls in an R loop)",
    target = 1.2, dir = "max", fmt = function(x) sprintf("%.0f ns", x)),
  call_token_get_attr = list(
    what = "1. .Call(c_r_token_get_attr, model, 5L) vs plain-C .Call, fake backend (ns per call)",
    target = 1.2, dir = "max", fmt = function(x) sprintf("%.0f ns", x)),
  bulk_tokenize = list(
    what = "2. tokenize 10^6 bytes -> 10^6 ids vs floor (fake's answer + one memcpy into R); median of 7 calls per run",
    target = 3, dir = "max", fmt = ms),
  bulk_detokenize = list(
    what = "2. detokenize 10^6 ids -> 10^6-byte text vs floor (fake's answer + one mkChar)",
    target = 3, dir = "max", fmt = ms),
  bulk_metadata = list(
    what = "2. metadata, 10^5 pairs vs floor (fake's answer + 2x10^5 mkChar + names)",
    target = 3, dir = "max", fmt = ms),
  bulk_generate_parallel = list(
    what = "2. generate_parallel, 10^4 prompts -> 10^4 texts vs floor (fake's answer + 10^4 mkChar)",
    target = 3, dir = "max", fmt = ms),
  generate_tokens_per_s = list(
    what = "3. generate 200 tokens, greedy, 1 thread: R vs C++ driver on llama.cpp (tokens/s)",
    target = 0.97, dir = "min", fmt = function(x) sprintf("%.0f tok/s", x)),
  parallel_tokens_per_s = list(
    what = "4. generate_parallel, 8 prompts x 64 tokens vs 8 generate calls (aggregate tokens/s)",
    target = 2, dir = "min", fmt = function(x) sprintf("%.0f tok/s", x)),
  first_token_seconds = list(
    what = "5. fresh process: load backend+model, context, 1 token: R vs C++ driver (time)",
    target = 1.05, dir = "max", fmt = ms),
  first_token_peak_rss_increase = list(
    what = "5. same: peak RSS above the process's own size at start: R vs C++ driver",
    target = 1.05, dir = "max", fmt = mib),
  chat_ttft_turn12_vs_1 = list(
    what = "16. 12-turn chat (100-token messages, 50-token greedy replies, 270 MB model, 1 thread): time to first token, turn 12 vs turn 1",
    target = 1.3, dir = "max", fmt = ms),
  shared_prefix_prompt_seconds = list(
    what = "17. generate_parallel, 8 prompts sharing a 400-token system prompt + 32 own tokens, 1 token: prompt time vs 8 different system prompts",
    target = 0.25, dir = "max", fmt = ms),
  threads_busy_seconds = list(
    what = "11. 64 tokens, 270 MB model, two busy loops on the cores: default threads vs 1 thread (time)",
    target = 1.2, dir = "max", fmt = ms),
  threads_quiet_seconds = list(
    what = "12. same without the busy loops: default threads vs 1 thread (time; below 1 = faster)",
    target = 1, dir = "max", fmt = ms),
  rpc_tokens_per_s = list(
    what = "13. 32 tokens, 270 MB model, all layers on two rpc-servers on loopback vs the model in-process (tokens/s)",
    target = 0.5, dir = "min", fmt = function(x) sprintf("%.1f tok/s", x)),
  cluster_tokens_per_s = list(
    what = "14. 8 prompts x 32 tokens: generate_cluster() on 2 PSOCK workers vs generate_parallel() in one process (tokens/s; reported, no target)",
    target = 0, dir = "min", fmt = function(x) sprintf("%.0f tok/s", x)),
  interrupt_latency_seconds = list(
    what = "18. SIGINT to R's interrupt condition during generate() on the 270 MB model, 1 thread, in a child R (b: 1 s, so the ratio is the latency in seconds)",
    target = 0.2, dir = "max", fmt = ms),
  stream_tokens_per_s = list(
    what = "19. generate() 200 greedy tokens, tiny model, 1 thread: with a callback that does nothing vs without (tokens/s)",
    target = 0.97, dir = "min", fmt = function(x) sprintf("%.0f tok/s", x)),
  grammar_tokens_per_s = list(
    what = "20. generate() 200 greedy tokens, tiny model, 1 thread: with a grammar that allows any text vs without (tokens/s)",
    target = 0.9, dir = "min", fmt = function(x) sprintf("%.0f tok/s", x)),
  llm_classify_rows_per_s = list(
    what = "21. llm_classify() of 1000 short reviews into 3 labels, demo model, 1 thread: vs the same prompts as 1000 generate() calls (rows/s)",
    target = 5, dir = "min", fmt = function(x) sprintf("%.0f rows/s", x)),
  llm_vs_mall_rows_per_s = list(
    what = "22. llm_classify() of the same 1000 reviews vs mall's llm_classify() through ellmer and serve() (rows/s)",
    target = 3, dir = "min", fmt = function(x) sprintf("%.1f rows/s", x)),
  embed_texts_per_s = list(
    what = "15. embed 1000 short texts, tiny BERT-style model, 1 thread: R vs C++ driver (texts/s)",
    target = 0.9, dir = "min", fmt = function(x) sprintf("%.0f texts/s", x)),
  server_parallel_tokens_per_s = list(
    what = "23. 16 chat requests x 32 tokens through ellmer: parallel_chat() against a 4-slot llama-server vs one after another, 270 MB model (aggregate tokens/s)",
    target = 2.5, dir = "min", fmt = function(x) sprintf("%.1f tok/s", x)),
  server_first_answer_seconds = list(
    what = "24. serve() on the tiny model to the first answered chat request (b: 1 s, so the ratio is the time in seconds)",
    target = 2, dir = "max", fmt = ms))
# Row 25: one size row and one speed row per quantization type.
quant_types <- c(Q8_0 = 0.55, Q6_K = 0.43, Q4_K_M = 0.35, Q2_K = 0.26)
for (type in names(quant_types)) {
  rows[[paste0("quant_size_", type)]] <- list(
    what = sprintf("25. the 270 MB model quantized to %s: file size vs the F16 file", type),
    target = quant_types[[type]], dir = "max", fmt = mib)
  rows[[paste0("quant_tokens_per_s_", type)]] <- list(
    what = sprintf("25. the 270 MB model quantized to %s: 32 greedy tokens, 1 thread vs the F16 model (tokens/s)", type),
    target = 1.2, dir = "min", fmt = function(x) sprintf("%.1f tok/s", x))
}
# Rows 26-29: training and the demonstration model.
rows <- c(rows, list(
  train_tokens_per_s = list(
    what = "26. 1 epoch of training, 40 chapters of the King James Bible, the demo model's shape in F32, context 256, batch 256, 1 thread: finetune() vs llama.cpp's finetune program (training tokens/s over the whole call)",
    target = 0.9, dir = "min", fmt = function(x) sprintf("%.0f tok/s", x)),
  train_peak_rss_increase = list(
    what = "27. same: peak RSS above R's own size at start vs the program's whole peak",
    target = 1.2, dir = "max", fmt = mib),
  demo_perplexity = list(
    what = "28. the demo model's perplexity on the held-out chapters (every 20th), context 256 (b: the target, 100)",
    target = 1, dir = "max", fmt = function(x) sprintf("%.1f", x)),
  demo_real_words = list(
    what = "29. share of the words of the demo model's greedy continuations of 10 typical openings found in Debian's English word list (b: the target, 0.9)",
    target = 1, dir = "min", fmt = function(x) sprintf("%.3f", x))))
rows$template_render_seconds <- list(
  what = "30. apply_chat_template() of a 20-message conversation with the tiny model's Jinja template, through R (b: 1 ms, so the ratio is the time in ms)",
  target = 1, dir = "max", fmt = ms)
rows$speculative_ngram_tokens_per_s <- list(
  what = "31. generate(draft = \"ngram\"), 256 greedy tokens of a reply that repeats its prompt (code to edit), model of row 16, 1 thread, vs the plain loop (tokens/s; identical text)",
  target = 1.5, dir = "min", fmt = function(x) sprintf("%.1f tok/s", x))
rows$speculative_draft_tokens_per_s <- list(
  what = "32. generate(draft = model2) with a 256-wide 2-layer random model of the same vocabulary, same text and settings as row 31, vs the plain loop (tokens/s; identical text; reported, no target)",
  target = 0, dir = "min", fmt = function(x) sprintf("%.1f tok/s", x))

get <- function(row, side) {
  s <- samples[samples$row == row & samples$side == side, ]
  s[order(s$rep), "value"]
}
spread <- function(x, fmt) sprintf("%s [%s-%s]", fmt(median(x)), fmt(min(x)), fmt(max(x)))

table <- NULL
beyond_noise <- character()
for (name in names(rows)) {
  row <- rows[[name]]
  a <- get(name, "a")
  b <- get(name, "b")
  if (length(a) == 0 || length(b) == 0) next
  n <- min(length(a), length(b))
  ratio <- median(a) / median(b)
  pairs <- a[seq_len(n)] / b[seq_len(n)]
  meets <- function(r) if (row$dir == "max") r <= row$target else r >= row$target
  pass <- meets(ratio)
  noisy_miss <- !pass && any(meets(pairs))
  if (!pass && !noisy_miss) beyond_noise <- c(beyond_noise, name)
  note <- ""
  if (startsWith(name, "call_")) {
    note <- sprintf("baseline with the package's argument checks: %s",
                    row$fmt(median(get(name, "checked"))))
  }
  if (startsWith(name, "bulk_")) {
    note <- sprintf("fake alone %s, copy alone %s; peak RSS +%s pkg / +%s floor for %s of data",
                    ms(median(get(name, "work"))), ms(median(get(name, "copy"))),
                    mib(get(name, "peak_a")), mib(get(name, "peak_b")), mib(get(name, "bytes")))
  }
  if (name == "first_token_peak_rss_increase") {
    note <- sprintf(paste("whole peak: R %s (R's own size at start %s), driver %s;",
                          "driver through the backend library: +%s, %s"),
                    mib(median(get("first_token_peak_rss_whole", "a"))),
                    mib(median(get("first_token_rss_at_start", "a"))),
                    mib(median(get("first_token_peak_rss_whole", "b"))),
                    mib(median(get("first_token_peak_rss_increase", "backend"))),
                    ms(median(get("first_token_seconds", "backend"))))
  }
  if (name == "train_peak_rss_increase") {
    note <- sprintf("R's whole peak %s", mib(median(get("train_peak_rss_whole", "a"))))
  }
  if (name == "demo_perplexity") {
    note <- "a random-weights model of the same shape: see inst/demo-model/training-log.txt"
  }
  if (name == "demo_real_words") {
    note <- sprintf("%.0f words; the continuations are in the work folder's demo-continuations.txt",
                    median(get("demo_real_words", "count")))
  }
  if (name == "chat_ttft_turn12_vs_1") {
    note <- sprintf("turn 12's prompt: %.0f tokens; on a fresh context (no reuse) its first token takes %s",
                    median(get("chat_prompt_tokens_turn12", "a")),
                    ms(median(get("chat_ttft_turn12_fresh", "a"))))
  }
  if (name == "shared_prefix_prompt_seconds") {
    note <- sprintf("tiny model; %.0f tokens per prompt, of which the system prompt %.0f",
                    median(get("shared_prefix_prompt_tokens", "a")),
                    median(get("shared_prefix_system_tokens", "a")))
  }
  if (startsWith(name, "speculative_")) {
    note <- sprintf("acceptance rate %.3f (%.0f of %.0f drafted tokens accepted)",
                    median(get(name, "accepted") / pmax(1, get(name, "drafted"))),
                    median(get(name, "accepted")), median(get(name, "drafted")))
  }
  if (name == "template_render_seconds") {
    note <- sprintf(paste("the process's CPU time per call %s;",
                          "llama.cpp's whole common_chat_templates_apply for the same messages (also the format's parser and grammar): %s"),
                    ms(median(get(name, "cpu"))), ms(median(get(name, "full"))))
  }
  table <- rbind(table, data.frame(
    row = name, description = row$what, runs = n,
    package = spread(a, row$fmt), reference = spread(b, row$fmt),
    package_median = median(a), package_min = min(a), package_max = max(a),
    reference_median = median(b), reference_min = min(b), reference_max = max(b),
    ratio = round(ratio, 3),
    ratio_range = sprintf("%.2f-%.2f", min(pairs), max(pairs)),
    target = sprintf("%s %g", if (row$dir == "max") "<=" else ">=", row$target),
    verdict = if (pass) "PASS" else if (noisy_miss) "MISS (within noise)" else "MISS",
    note = note, stringsAsFactors = FALSE))
}

write.csv(table, out_csv, row.names = FALSE)

cat("\n")
for (i in seq_len(nrow(table))) cat(sprintf("%-2d %s\n", i, table$description[i]))
cat("\n")
shown <- table[, c("row", "package", "reference", "ratio", "ratio_range", "target", "verdict")]
shown$row <- seq_len(nrow(shown))
names(shown) <- c("#", "package (median [min-max])", "reference (median [min-max])", "ratio",
                  "per-run ratios", "target", "verdict")
print(shown, row.names = FALSE, right = FALSE)
cat("\n")
for (i in which(nzchar(table$note))) cat(sprintf("%-2d %s\n", i, table$note[i]))
cat(sprintf("\n%d rows, %d PASS, %d MISS (%d beyond the measured noise). Results: %s\n",
            nrow(table), sum(table$verdict == "PASS"), sum(table$verdict != "PASS"),
            length(beyond_noise), out_csv))
if (length(beyond_noise) > 0) {
  cat("Missed beyond noise:", paste(beyond_noise, collapse = ", "), "\n")
  quit(status = 1)
}
