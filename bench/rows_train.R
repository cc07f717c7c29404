# Rows 26-29: training and the demonstration model, through R on the real
# backend.
#
#   Rscript bench/rows_train.R speed REPS SIDE     rows 26-27, one side in a
#       process of its own (run.sh alternates them): 1 epoch of training on
#       the first 40 chapters of the King James Bible, the demonstration
#       model's shape in F32 (the shipped model written with model_save(type
#       = "f32")), context 256, batch 256, learning rate 1e-4, 1 thread.
#       Side a: finetune() in this R process (no validation); side b:
#       llama.cpp's own finetune program (tests/reference/build.sh) on the
#       same text as one file, with the same settings. Row 26: training
#       tokens per second over the whole call (reading the model, tokenizing,
#       training, keeping the result); llama.cpp's program trains on windows
#       that overlap by half, so both count the tokens their windows hold.
#       Row 27: peak resident memory above the process's own size at start
#       (R's size before the backend is loaded; the program's whole peak).
#       The model file and the text are made, and llama.cpp's programs
#       built, by `prepare` beforehand in a process of its own, so neither
#       reading the whole Bible into R nor a compiler counts as training
#       memory.
#   Rscript bench/rows_train.R prepare             what rows 26-27 need.
#   Rscript bench/rows_train.R demo                row 28: the demonstration
#       model's perplexity on the held-out chapters (every 20th), context
#       256, against the target of 100 (side b); row 29: the share of words
#       of its greedy continuations of ten typical openings that are in
#       Debian's English word list (wamerican), against 0.9.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))

args <- commandArgs(trailingOnly = TRUE)
real <- real_backend()

# Every chapter of the King James Bible as one text (as
# scripts/demo-model/train.R reads it).
kjv_chapters <- function() {
  raw <- system2("bible", "gen1:1-rev22:21", stdout = TRUE)
  heading <- grepl("^[A-Za-z0-9 ]+ [0-9]+$", raw)
  chapter <- cumsum(heading)
  keep <- !heading & nzchar(raw)
  body <- raw[keep]
  verse <- cumsum(grepl("^  [0-9]+ ", body))
  verses <- sub("^[0-9]+ ", "", tapply(body, verse, function(x) paste(trimws(x), collapse = " ")))
  unname(tapply(verses, tapply(chapter[keep], verse, `[`, 1), paste, collapse = "\n"))
}

model_file <- file.path(work_dir, "demo-f32.gguf")
text_file <- file.path(work_dir, "train-40.txt")
tools_file <- file.path(work_dir, "reference-tools.txt")  # the folder of llama.cpp's programs

if (args[1] == "prepare") {
  suppressPackageStartupMessages(library(tormaven))
  backend_load(real$library)
  backend_init()
  if (!file.exists(model_file)) model_save(model_load(demo_model_path()), model_file, type = "f32")
  if (!file.exists(text_file)) writeLines(kjv_chapters()[1:40], text_file)
  tools <- system2("bash", shQuote(file.path(repo_dir, "tests", "reference", "build.sh")), stdout = TRUE)
  writeLines(tools[length(tools)], tools_file)
}

if (args[1] == "speed") {
  rep <- as.integer(args[2])
  side <- args[3]
  if (!all(file.exists(c(model_file, text_file, tools_file)))) stop("run `bench/rows_train.R prepare` first")
  start_rss <- memory()[["rss"]]
  suppressPackageStartupMessages(library(tormaven))
  backend_load(real$library)
  backend_init()
  texts <- readLines(text_file)
  if (side == "a") {
    model <- model_load(model_file)
    t0 <- now()
    curve <- finetune(model, texts, epochs = 1, learning_rate = 1e-4, context_length = 256,
                      batch = 256, validation = 0, progress = FALSE, n_threads = 1)
    seconds <- now() - t0
    record("train_tokens_per_s", "a", rep, sum(curve$tokens) / seconds)
    record("train_peak_rss_increase", "a", rep, memory()[["hwm"]] - start_rss)
    record("train_peak_rss_whole", "a", rep, memory()[["hwm"]])
  } else {
    tools <- readLines(tools_file)
    out_model <- file.path(work_dir, "finetuned.gguf")
    t0 <- now()
    log <- system2(file.path(tools, "llama-finetune"),
                   c("-m", shQuote(model_file), "-f", shQuote(text_file), "-c", 256, "-b", 256, "-ub", 256,
                     "-t", 1, "-lr", "1e-4", "--epochs", 1, "-val-split", 0, "-o", shQuote(out_model)),
                   stdout = TRUE, stderr = TRUE)
    seconds <- now() - t0
    # The last progress line says how many windows it trained on.
    done <- regmatches(log, regexpr("data=[0-9]+/[0-9]+", log))
    windows <- as.numeric(sub("data=[0-9]+/", "", done[length(done)]))
    if (length(windows) != 1 || is.na(windows)) stop("no progress line from llama-finetune:\n", paste(log, collapse = "\n"))
    record("train_tokens_per_s", "b", rep, windows * 256 / seconds)
    record("train_peak_rss_increase", "b", rep, .Call(bl("bl_children_peak")))
  }
}

if (args[1] == "demo") {
  suppressPackageStartupMessages(library(tormaven))
  backend_load(real$library)
  backend_init()
  chapters <- kjv_chapters()
  held_out <- chapters[seq_along(chapters) %% 20 == 0]
  demo <- model_load(demo_model_path())
  ppl <- perplexity(demo, held_out, context_length = 256, n_threads = 1)
  record("demo_perplexity", "a", 1, ppl)
  record("demo_perplexity", "b", 1, 100)
  openings <- c("And God said,", "In the beginning", "The LORD is my shepherd;",
                "And it came to pass", "Blessed are the", "And Jesus answered and said unto them,",
                "Thus saith the LORD,", "And the king said", "My son,", "Praise ye the LORD.")
  ctx <- context_create(demo, n_threads = 1)
  texts <- vapply(openings, function(o) generate(ctx, o, max_tokens = 48, temperature = 0), "")
  words <- tolower(unlist(regmatches(texts, gregexpr("[A-Za-z]+", texts))))
  dictionary <- tolower(readLines("/usr/share/dict/american-english", warn = FALSE))
  record("demo_real_words", "a", 1, mean(words %in% dictionary))
  record("demo_real_words", "b", 1, 0.9)
  record("demo_real_words", "count", 1, length(words))
  writeLines(paste(openings, texts, sep = " | "), file.path(work_dir, "demo-continuations.txt"))
}
