# Rows on the real backend with the tiny model.
#
#   Rscript bench/rows_engine.R generate REPS   row 3: generate() through R
#       against bench/driver.cpp on llama.cpp directly, one run of each per
#       repetition, alternating which goes first
#   Rscript bench/rows_engine.R parallel REPS   row 4: one generate_parallel()
#       call with 8 prompts against 8 generate() calls in a row
#   Rscript bench/rows_engine.R embed REPS      embeddings of 1000 short texts
#       with the tiny BERT-style model through R against bench/driver.cpp
#   Rscript bench/rows_engine.R first           row 5, R side: this fresh
#       process loads the backend and the model, makes a context and
#       generates one token
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
real <- real_backend()
driver <- file.path(work_dir, "driver")

# Greedy, no penalties, a fixed seed: the settings driver.cpp uses.
greedy_generate <- function(context, ids, max_tokens) {
  generate(context, ids, max_tokens = max_tokens, top_k = 0L, top_p = 1, temperature = 0,
           repeat_last_n = 0L, repeat_penalty = 1, seed = 1L)
}

if (args[1] == "first") {
  # Time and resident memory from before the backend is opened to the first
  # generated token; the resident size at that start is this process's own
  # baseline (R and the package, no backend yet).
  gc(verbose = FALSE)
  rss0 <- memory()[["rss"]]
  t0 <- now()
  backend_load(real$library)
  backend_init()
  model <- model_load(real$model)
  context <- context_create(model, gen_ctx, 0L, gen_threads, 1L)
  text <- greedy_generate(context, tokenize(model, gen_prompt, TRUE), 1L)
  elapsed <- now() - t0
  hwm <- memory()[["hwm"]]
  cat(sprintf("first %.9f %.0f %.0f\n", elapsed, rss0, hwm))
  quit(save = "no")
}

reps <- as.integer(args[2])

if (args[1] == "first_rows") {
  # Row 5: fresh processes, alternating R (this script in "first" mode) and
  # the driver. Compared: the time to the first token, and the peak resident
  # size above each process's own level at its start (R's baseline for R;
  # the driver's size on entering main for the driver); the whole peak of
  # each process is recorded too.
  parse_first <- function(line) {
    fields <- as.numeric(strsplit(grep("^first ", line, value = TRUE), " ")[[1]][-1])
    c(seconds = fields[1], start = fields[2], peak = fields[3])
  }
  for (rep in seq_len(reps)) {
    # "backend": the driver through the backend library, for the notes.
    sides <- if (rep %% 2 == 1) c("a", "b", "backend") else c("backend", "b", "a")
    for (side in sides) {
      line <- if (side == "backend") {
        system2(driver, c("bfirst", shQuote(real$model), shQuote(real$library), shQuote(gen_prompt),
                          gen_threads, gen_ctx), stdout = TRUE)
      } else if (side == "a") {
        system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(file.path(repo_dir, "bench", "rows_engine.R")), "first"), stdout = TRUE)
      } else {
        system2(driver, c("first", shQuote(real$model), shQuote(real$libdir), shQuote(gen_prompt),
                          gen_threads, gen_ctx), stdout = TRUE)
      }
      f <- parse_first(line)
      record("first_token_seconds", side, rep, f[["seconds"]])
      record("first_token_peak_rss_increase", side, rep, f[["peak"]] - f[["start"]])
      record("first_token_peak_rss_whole", side, rep, f[["peak"]])
      record("first_token_rss_at_start", side, rep, f[["start"]])
    }
  }
  quit(save = "no")
}

backend_load(real$library)
backend_init()
model <- model_load(real$model)

if (args[1] == "generate") {
  max_tokens <- 200L
  context <- context_create(model, gen_ctx, 0L, gen_threads, 1L)
  ids <- tokenize(model, gen_prompt, TRUE)
  text <- greedy_generate(context, ids, max_tokens)      # warm-up
  run_driver <- function() {
    out <- file.path(work_dir, "driver_text.txt")
    line <- system2(driver, c("gen", shQuote(real$model), shQuote(real$libdir), shQuote(gen_prompt),
                              max_tokens, gen_threads, gen_ctx, 1L, shQuote(out)),
                    stdout = TRUE)
    fields <- strsplit(grep("^gen ", line, value = TRUE), " ")[[1]]
    driver_text <- readChar(out, file.size(out), useBytes = TRUE)
    if (!identical(driver_text, as.vector(text))) stop("the driver generated another text than R")
    c(seconds = as.numeric(fields[2]), tokens = as.numeric(fields[3]))
  }
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      if (side == "a") {
        t0 <- now()
        text <- greedy_generate(context, ids, max_tokens)
        r_seconds <- now() - t0
      } else {
        d <- run_driver()
      }
    }
    # Both generated the same text, so the same number of tokens: the
    # driver's exact count.
    record("generate_tokens_per_s", "a", rep, d[["tokens"]] / r_seconds)
    record("generate_tokens_per_s", "b", rep, d[["tokens"]] / d[["seconds"]])
  }
}

if (args[1] == "parallel") {
  max_tokens <- 64L
  prompts <- c("Once upon a time, in a land far away,", "The quick brown fox",
               "In the beginning", "It was a dark and stormy night",
               "Call me Ishmael.", "All happy families are alike;",
               "The sky above the port", "Far out in the uncharted backwaters")
  # 8 sequences of prompt + 64 tokens share one cache: 1024 positions.
  context <- context_create(model, 1024L, 0L, gen_threads, 8L)
  prompt_ids <- lapply(prompts, tokenize, model = model, add_special = TRUE)
  run_parallel <- function() {
    generate_parallel(context, prompts, max_tokens = max_tokens, top_k = 0L, top_p = 1,
                      temperature = 0, repeat_last_n = 0L, repeat_penalty = 1, seed = 1L,
                      parallel = TRUE)
  }
  run_sequential <- function() {
    vapply(prompt_ids, greedy_generate, "", context = context, max_tokens = max_tokens)
  }
  texts <- run_parallel()                                 # warm-up
  if (!identical(as.vector(texts), as.vector(run_sequential()))) stop("parallel and sequential texts differ")
  # Generated tokens, counted by tokenizing each text again (the same count
  # for both sides, which give the same texts).
  n_tokens <- sum(vapply(texts, function(t) length(tokenize(model, t, FALSE)), 0L))
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      t0 <- now()
      if (side == "a") run_parallel() else run_sequential()
      record("parallel_tokens_per_s", side, rep, n_tokens / (now() - t0))
    }
  }
}

# Row 16 runs on the 270 MB model of rows 11-12 (its path is the third
# argument): the tiny model is too small for prompt processing to show.
# A user message of about 100 tokens, different in every turn.
chat_message <- function(turn) {
  words <- c("river", "lantern", "copper", "meadow", "signal", "harbour", "pepper", "orbit",
             "velvet", "quarry", "thistle", "compass", "ember", "glacier", "saddle", "walnut")
  paste0("Turn ", turn, ": ", paste(words[(seq_len(45) * (turn + 2)) %% 16 + 1], collapse = " "), "?")
}

if (args[1] == "chat") {
  # Row 16: a 12-turn chat (about 100 user tokens and a 50-token greedy reply
  # per turn, 1 thread). Time to the first token of turn 12 against turn 1, both in
  # the same conversation: the prompt of turn 12 holds the whole history,
  # of which the context's cache already has all but the newest part.
  model <- model_load(args[3])
  for (rep in seq_len(reps)) {
    context <- context_create(model, 4096L, 0L, gen_threads, 1L)
    messages <- list()
    ttft <- numeric()
    for (turn in 1:12) {
      messages <- c(messages, list(list(role = "user", content = chat_message(turn))))
      ids <- tokenize(model, apply_chat_template(model, messages), parse_special = TRUE)
      t0 <- now()
      greedy_generate(context, ids, 1L)
      ttft[turn] <- now() - t0
      reply <- greedy_generate(context, ids, 50L)
      messages <- c(messages, list(list(role = "assistant", content = reply)))
    }
    record("chat_ttft_turn12_vs_1", "a", rep, ttft[12])
    record("chat_ttft_turn12_vs_1", "b", rep, ttft[1])
    record("chat_prompt_tokens_turn12", "a", rep, length(ids))
    if (rep == 1) {
      # For the notes: turn 12's prompt on a fresh context (no reuse).
      fresh <- context_create(model, 4096L, 0L, gen_threads, 1L)
      t0 <- now()
      greedy_generate(fresh, ids, 1L)
      record("chat_ttft_turn12_fresh", "a", rep, now() - t0)
      rm(fresh)
    }
    rm(context)
    invisible(gc())
  }
}

if (args[1] == "shared") {
  # Row 17: one generate_parallel() call with 8 prompts that share a
  # 400-token system prompt, 32 own tokens each, 1 token generated (so the
  # time is prompt processing), against the same call with 8 different
  # system prompts of the same length. The tiny model: the row compares
  # amounts of prompt work, which it shows at a modest cost. Each call on a
  # fresh context, so neither side reuses an earlier call's cache.
  words <- c("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel")
  # Words in turn, starting with word k, until the text has n tokens.
  text_of <- function(k, n) {
    w <- rep(c(words[k], words[-k]), length.out = 4 * n)
    for (m in seq_len(length(w))) {
      text <- paste(w[seq_len(m)], collapse = " ")
      if (length(tokenize(model, text, add_special = FALSE)) >= n) return(text)
    }
  }
  system_prompt <- function(k) paste0("System ", k, ": ", text_of(k, 396), ".")
  asks <- vapply(1:8, function(k) paste0(" ", text_of(k, 32)), "")
  shared <- paste0(system_prompt(1), asks)
  separate <- paste0(vapply(1:8, system_prompt, ""), asks)
  run <- function(prompts) {
    context <- context_create(model, 4096L, 0L, gen_threads, 8L)
    t0 <- now()
    generate_parallel(context, prompts, max_tokens = 1L, top_k = 0L, top_p = 1,
                      temperature = 0, repeat_last_n = 0L, repeat_penalty = 1, seed = 1L,
                      parallel = TRUE)
    now() - t0
  }
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      record("shared_prefix_prompt_seconds", side, rep, run(if (side == "a") shared else separate))
      invisible(gc())
    }
  }
  lengths <- vapply(c(shared, separate), function(p) length(tokenize(model, p)), 0L)
  record("shared_prefix_prompt_tokens", "a", 1, mean(lengths))
  record("shared_prefix_system_tokens", "a", 1, length(tokenize(model, system_prompt(1))))
}

if (args[1] == "embed") {
  # 1000 short texts (3 to 12 words) from a fixed word list, embedded with
  # the tiny BERT-style model's own pooling, normalised, one thread.
  set.seed(1)
  words <- c("the", "cat", "sat", "on", "a", "mat", "dog", "ran", "far", "away", "river",
             "stone", "light", "green", "quick", "slow", "house", "music", "paper", "rain")
  texts <- vapply(1:1000, function(i) paste(sample(words, sample(3:12, 1), TRUE), collapse = " "), "")
  texts_file <- file.path(work_dir, "embed_texts.txt")
  writeLines(texts, texts_file)
  out_file <- file.path(work_dir, "embed_driver.bin")
  bert <- model_load(real$bert)
  run_r <- function() embed(bert, texts, n_threads = gen_threads)
  e <- run_r()                                           # warm-up
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      if (side == "a") {
        t0 <- now()
        e <- run_r()
        record("embed_texts_per_s", "a", rep, length(texts) / (now() - t0))
      } else {
        line <- system2(driver, c("embed", shQuote(real$bert), shQuote(real$libdir),
                                  shQuote(texts_file), gen_threads, 1L, shQuote(out_file)),
                        stdout = TRUE)
        fields <- strsplit(grep("^embed ", line, value = TRUE), " ")[[1]]
        record("embed_texts_per_s", "b", rep, as.numeric(fields[3]) / as.numeric(fields[2]))
      }
    }
  }
  driver_e <- matrix(readBin(out_file, "double", n = length(e), size = 4), nrow = length(texts),
                     byrow = TRUE)
  if (!isTRUE(all.equal(unname(e[, ]), driver_e, tolerance = 1e-4, check.attributes = FALSE))) {
    stop("the driver computed other embeddings than R")
  }
}
