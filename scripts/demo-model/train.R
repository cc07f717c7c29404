# Makes the package's demonstration model again: a small llama-architecture
# model trained with finetune() from random weights on the King James Bible
# (public domain; the text of Debian's bible-kjv-text package, read with its
# `bible` program). Writes inst/demo-model/kjv.gguf (F16, so it can be
# fine-tuned further), the training
# curve inst/demo-model/training.csv and inst/demo-model/training-log.txt
# (settings, corpus, split, timings, results).
#
#   Rscript scripts/demo-model/train.R [WORK_FOLDER]
#
# Needs the package and its backend installed (install_tormaven()), the
# Debian packages bible-kjv and bible-kjv-text, and g++ (for the backend's
# model tool). On the development machine (2 cores shared with other work,
# 1 thread) the script takes about 40 minutes; the log records how
# long each training stage took.
#
# The steps:
# 1. The corpus: every chapter of the Bible as one text (its verses one a
#    line, without numbers); every 20th chapter is held out (59 chapters,
#    about 5% of the text), the rest (1130 chapters) trains.
# 2. The vocabulary: llama's SentencePiece vocabulary (llama.cpp's
#    models/ggml-vocab-llama-spm.gguf) cut down to the tokens its merges
#    make on the training text, with the control tokens, the 256 byte
#    tokens and ChatML's <|im_start|> and <|im_end|> kept. The training text
#    tokenizes to exactly the same pieces as with the full vocabulary
#    (checked below); other text falls back to smaller pieces.
# 3. The random model: the backend's model tool with the shape below, an
#    output layer of its own (the engine's training leaves the token
#    embeddings as they are), a context of 256 tokens, a ChatML chat template
#    with tool calls (chat_template.jinja: Qwen2.5's, from llama.cpp's
#    models/templates, with its default system message changed).
# 4. finetune() in stages, the held-out chapters as the validation texts:
#    each stage trains the previous stage's model (saved as F16 and read
#    back) on its share of the training chapters with a learning rate of its
#    own, falling along a half cosine. The last stage's model is the demo
#    model. Each stage's model, curve and settings stay in the work folder;
#    a later run with the same folder takes a stage from there when it was
#    made with the same settings (those of the stages before it included),
#    so stages can be added without training the earlier ones again.
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
repo <- normalizePath(file.path(script_dir, "..", ".."))
work <- if (length(args) > 0) args[[1]] else file.path(tempdir(), "demo-model")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
out_dir <- file.path(repo, "inst", "demo-model")

settings <- list(
  embedding = 128L, layers = 4L, feed_forward = 384L, heads = 4L,  # the model's shape
  init_seed = 1L,                 # the random weights
  context_length = 256L, batch = 128L,
  weight_decay = 0.1, seed = 42L, # the window order
  n_threads = 1L,                 # the machine is shared: 2 threads wait on each other
  holdout_every = 20L,
  # Each stage: the training chapters it takes (every `every`th from chapter
  # `from`), its epochs and its first and last learning rate (1e-3 from
  # random weights diverged).
  stages = list(
    list(from = 1L, every = 3L, epochs = 1L, learning_rate = c(3e-4, 3e-5)),
    list(from = 2L, every = 4L, epochs = 1L, learning_rate = c(5e-4, 2e-5))))
say <- function(...) cat(format(Sys.time(), "%H:%M:%S"), ..., "\n")

# ---- 1. the corpus --------------------------------------------------------
if (!nzchar(Sys.which("bible"))) stop("the `bible` program is missing: apt-get install bible-kjv bible-kjv-text")
raw <- system2("bible", "gen1:1-rev22:21", stdout = TRUE)
heading <- grepl("^[A-Za-z0-9 ]+ [0-9]+$", raw)   # "Genesis 1", "1 Samuel 3", ...
chapter <- cumsum(heading)
keep <- !heading & nzchar(raw)
body <- raw[keep]
verse <- cumsum(grepl("^  [0-9]+ ", body))        # a verse starts with its number
verses <- tapply(body, verse, function(x) paste(trimws(x), collapse = " "))
verses <- sub("^[0-9]+ ", "", verses)
chapters <- unname(tapply(verses, tapply(chapter[keep], verse, `[`, 1), paste, collapse = "\n"))
held <- seq_along(chapters) %% settings$holdout_every == 0
train_texts <- chapters[!held]
held_out <- chapters[held]
say(sprintf("corpus: %d chapters, %d verses; %d train, %d held out", length(chapters),
            length(verses), length(train_texts), length(held_out)))
writeLines(held_out, file.path(work, "held-out.txt"))

# ---- 2. the vocabulary ----------------------------------------------------
# The small random model installed with the backend carries that
# vocabulary (copied from llama.cpp's models/ggml-vocab-llama-spm.gguf).
vocab_file <- tiny_model_path()
full <- model_load(vocab_file)
n_full <- 32000L
piece <- token_text(full, seq_len(n_full) - 1L)
score <- token_score(full, seq_len(n_full) - 1L)
normal <- token_attr(full, seq_len(n_full) - 1L) == 4L
lookup <- new.env(hash = TRUE, size = 65536L)
for (i in which(normal)) assign(piece[i], i - 1L, envir = lookup)
# SentencePiece as llama.cpp runs it: merge the adjacent pair whose joined
# text is the best-scoring token (the leftmost of equals) until none is a
# token. The corpus has single spaces and no token holds a space inside
# except runs of spaces, so every word (with its leading space) is merged
# on its own; the tokens merged along the way must stay in the vocabulary.
merged <- function(word) {
  sym <- strsplit(word, "")[[1]]
  made <- integer()
  repeat {
    k <- length(sym)
    if (k < 2) break
    pairs <- paste0(sym[-k], sym[-1])
    ids <- unlist(mget(pairs, envir = lookup, ifnotfound = NA_integer_))
    if (all(is.na(ids))) break
    j <- which.max(ifelse(is.na(ids), -Inf, score[ids + 1L]))
    made <- c(made, ids[j])
    sym <- c(sym[seq_len(j - 1)], pairs[j], sym[-seq_len(j + 1)])
  }
  c(made, unlist(mget(sym, envir = lookup, ifnotfound = NA_integer_)))
}
text <- paste0(" ", train_texts)
words <- unique(unlist(regmatches(text, gregexpr("[ ]?[^ \n]+", text))))
used <- unique(unlist(lapply(words, merged)))
kept <- sort(unique(c(0:258, used[!is.na(used)])))   # <unk> <s> </s>, the byte tokens, the merges
writeLines(as.character(kept), file.path(work, "tokens.txt"))
say(sprintf("vocabulary: %d of %d tokens kept (%d words)", length(kept), n_full, length(words)))

# ---- 3. the random model --------------------------------------------------
engine <- tail(Sys.glob(file.path(tormaven_cache_dir("build"), "llama.cpp-*")), 1)
if (length(engine) == 0) stop("no llama.cpp source in the build cache: run install_tormaven()")
tool <- file.path(work, "make_tiny_model")
status <- system2("g++", c("-O2", "-std=c++17", "-I", shQuote(file.path(engine, "ggml", "include")),
                           shQuote(file.path(repo, "inst", "backend", "tools", "make_tiny_model.cpp")),
                           "-o", shQuote(tool), "-L", shQuote(file.path(tormaven_home(), "lib")),
                           "-lggml-base", paste0("-Wl,-rpath,", file.path(tormaven_home(), "lib"))))
if (!identical(status, 0L)) stop("the model tool did not compile")
init <- file.path(work, "init.gguf")
status <- system2(tool, c(shQuote(vocab_file), shQuote(init), settings$init_seed,
                          "--shape", paste(settings$embedding, settings$layers, settings$feed_forward,
                                           settings$heads, sep = ","),
                          "--untied", "--ctx", settings$context_length,
                          "--name", shQuote("tormaven demo (King James Bible)"),
                          "--chat-template", shQuote(file.path(script_dir, "chat_template.jinja")),
                          "--keep-tokens", shQuote(file.path(work, "tokens.txt")),
                          "--add-control", shQuote("<|im_start|>"), "--add-control", shQuote("<|im_end|>")))
if (!identical(status, 0L)) stop("the model tool failed")
model <- model_load(init, use_mmap = FALSE)
# The training text tokenizes to the same pieces as with the full vocabulary.
same <- vapply(train_texts[seq(1, length(train_texts), by = 25)], function(t) {
  identical(token_text(full, tokenize(full, t)), token_text(model, tokenize(model, t)))
}, NA)
if (!all(same)) stop("the reduced vocabulary tokenizes the training text differently")
rm(full)
random_file <- file.path(work, "init.perplexity")  # kept: the random weights follow from the settings
random_ppl <- if (file.exists(random_file)) as.numeric(readLines(random_file)) else
  perplexity(model, held_out, context_length = settings$context_length, n_threads = settings$n_threads)
writeLines(format(random_ppl, digits = 15), random_file)
say(sprintf("random model: held-out perplexity %.1f", random_ppl))

# ---- 4. training ----------------------------------------------------------
# What makes stage k: the settings that shape the data, the model and the
# training, and the stages up to k.
stage_key <- function(k) {
  paste(deparse(c(settings[setdiff(names(settings), "stages")], list(stages = settings$stages[seq_len(k)]))),
        collapse = "\n")
}
from <- init
stage_lines <- character()
curves <- list()
for (k in seq_along(settings$stages)) {
  st <- settings$stages[[k]]
  made <- file.path(work, sprintf("stage-%d.gguf", k))
  files <- paste0(sub("gguf$", "", made), c("key", "csv", "log"))
  if (all(file.exists(c(made, files))) && identical(readLines(files[1]), strsplit(stage_key(k), "\n")[[1]])) {
    say(sprintf("stage %d: taken from %s", k, made))
  } else {
    texts <- train_texts[seq(st$from, length(train_texts), by = st$every)]
    model <- model_load(from, use_mmap = FALSE)
    started <- Sys.time()
    load_start <- readLines("/proc/loadavg")
    curve <- finetune(model, texts, epochs = st$epochs, learning_rate = st$learning_rate,
                      context_length = settings$context_length, batch = settings$batch,
                      validation = held_out, weight_decay = settings$weight_decay, seed = settings$seed,
                      n_threads = settings$n_threads, checkpoint = file.path(work, "checkpoint.gguf"),
                      progress = TRUE)
    minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
    print(curve)
    if (!all(curve$complete)) stop("stage ", k, " was stopped before its end")
    model_save(model, made, type = "f16")
    write.csv(cbind(stage = k, as.data.frame(unclass(curve))), files[2], row.names = FALSE)
    writeLines(sprintf(
      "stage %d (%s): 1 in %d training chapters from chapter %d (%d chapters), %d epoch(s), learning rate %g to %g; %.1f minutes (%.0f training tokens per second), load average at the start %s; held-out perplexity after it %.2f",
      k, format(started, "%Y-%m-%d"), st$every, st$from, length(texts), st$epochs, st$learning_rate[1],
      st$learning_rate[2], minutes, sum(curve$tokens) / sum(curve$seconds), load_start,
      curve$validation_perplexity[nrow(curve)]), files[3])
    writeLines(stage_key(k), files[1])
    rm(model)
  }
  stage_lines <- c(stage_lines, readLines(files[3]))
  curves[[k]] <- read.csv(files[2])
  from <- made
}
dir.create(out_dir, showWarnings = FALSE)
target <- file.path(out_dir, "kjv.gguf")
if (!file.copy(from, target, overwrite = TRUE)) stop("cannot write ", target)
write.csv(do.call(rbind, curves), file.path(out_dir, "training.csv"), row.names = FALSE)

demo <- model_load(target)
final_ppl <- perplexity(demo, held_out, context_length = settings$context_length,
                        n_threads = settings$n_threads)
ctx <- context_create(demo, n_threads = settings$n_threads)
sample_text <- generate(ctx, "And God said,", max_tokens = 48, temperature = 0)
log <- c(
  sprintf("made by scripts/demo-model/train.R on %s", format(Sys.time(), "%Y-%m-%d")),
  sprintf("corpus: bible-kjv-text %s (Debian), %d chapters: %d training, %d held out (every %dth)",
          system2("dpkg-query", c("-W", "-f='${Version}'", "bible-kjv-text"), stdout = TRUE),
          length(chapters), length(train_texts), length(held_out), settings$holdout_every),
  sprintf("vocabulary: %d tokens (%d kept of llama's 32000, ChatML's 2 added), from all %d training chapters",
          length(kept) + 2L, length(kept), length(train_texts)),
  sprintf("shape: n_embd %d, %d layers, n_ff %d, %d heads, output layer untied, context %d",
          settings$embedding, settings$layers, settings$feed_forward, settings$heads,
          settings$context_length),
  sprintf("settings of every stage: batch %d, weight decay %g, seeds %d (weights) and %d (order), %d thread",
          settings$batch, settings$weight_decay, settings$init_seed, settings$seed, settings$n_threads),
  stage_lines,
  sprintf("machine: %s, %s cores",
          sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
          parallel::detectCores()),
  sprintf("held-out perplexity (context %d): random weights %.1f, trained (F16) %.2f",
          settings$context_length, random_ppl, final_ppl),
  sprintf("greedy continuation of \"And God said,\": %s", gsub("\n", " / ", sample_text)))
writeLines(log, file.path(out_dir, "training-log.txt"))
say("done:", target)
cat(log, sep = "\n")
