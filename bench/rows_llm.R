# Rows 21-22: the llm_*() verbs over a column of 1000 short reviews, on the
# demo model (the tiny model installed with the backend), 1 thread.
#
#   Rscript bench/rows_llm.R classify REPS   row 21: llm_classify() into 3
#       labels (side a) against the same prompts as 1000 generate() calls in
#       a row with the same grammar and settings (side b); rows/s. Both sides
#       get a fresh context per repetition; their labels are checked equal
#       first.
#   Rscript bench/rows_llm.R mall REPS       row 22: llm_classify() (side a)
#       against mall's llm_classify() through ellmer, talking to the model
#       served on loopback by serve() (side b); rows/s. Skipped, saying
#       why, where serve(), mall or ellmer is not installed.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[2])
real <- real_backend()
backend_load(real$library)
backend_init()
model <- model_load(real$model)

# 1000 distinct short reviews, the same in every run.
reviews <- local({
  openers <- c("The", "This", "My new", "Our", "That")
  things <- c("phone", "laptop", "kettle", "chair", "lamp", "blender", "camera", "printer")
  verdicts <- c("works great", "broke after a week", "is fine I guess", "arrived late",
                "exceeded my hopes", "is too noisy", "was a waste of money", "does the job")
  extras <- c("", " and the price was fair", " but support never answered",
              " and shipping was quick", " though the box was damaged")
  grid <- expand.grid(o = openers, t = things, v = verdicts, e = extras, stringsAsFactors = FALSE)
  set.seed(21)
  grid <- grid[sample(nrow(grid), 1000), ]
  data.frame(review = paste0(grid$o, " ", grid$t, " ", grid$v, grid$e, "."))
})
labels <- c("positive", "negative", "neutral")
fresh_context <- function() context_create(model, n_ctx = 4096L, n_threads = gen_threads,
                                           n_seq_max = 16L)

verb_side <- function(context) {
  t0 <- now()
  out <- llm_classify(reviews, review, labels, model = context)
  list(seconds = now() - t0, labels = as.character(out$.classify))
}

if (args[1] == "classify") {
  # The reference: what a user would write without the verbs, the same
  # prompts (template, instruction, row) one generate() call at a time, with
  # the same grammar and settings, on one context (which keeps the shared
  # beginning of the prompts in its cache between calls).
  instruction <- tormaven:::llm_fill(eval(formals(llm_vec_classify)$prompt), labels = labels,
                                     additional_prompt = "")
  prompts <- tormaven:::llm_prompts(model, instruction, reviews$review)
  grammar <- tormaven:::labels_grammar(labels)
  loop_side <- function(context) {
    t0 <- now()
    out <- vapply(prompts, function(p) {
      generate(context, p, max_tokens = max(nchar(labels)) + 1L, temperature = 0, seed = 0L,
               repeat_penalty = 1, parse_special = TRUE, grammar = grammar)
    }, "", USE.NAMES = FALSE)
    list(seconds = now() - t0, labels = out)
  }
  check_a <- verb_side(fresh_context())
  check_b <- loop_side(context_create(model, n_ctx = 512L, n_threads = gen_threads, n_seq_max = 1L))
  if (!identical(check_a$labels, check_b$labels)) stop("row 21: the two sides' labels differ")
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      got <- if (side == "a") verb_side(fresh_context()) else
        loop_side(context_create(model, n_ctx = 512L, n_threads = gen_threads, n_seq_max = 1L))
      record("llm_classify_rows_per_s", side, rep, nrow(reviews) / got$seconds)
    }
  }
}

if (args[1] == "mall") {
  skip <- function(why) {
    message("[bench] row 22 skipped: ", why)
    quit(save = "no")
  }
  if (!exists("serve", envir = asNamespace("tormaven"), inherits = FALSE)) {
    skip("this tormaven has no serve() to put the model on a local server")
  }
  for (pkg in c("mall", "ellmer")) {
    if (!requireNamespace(pkg, quietly = TRUE)) skip(paste("the", pkg, "package is not installed"))
  }
  # serve() (llama.cpp's server from R) gives the server; mall reaches it
  # through chat_tormaven() (ellmer's OpenAI-compatible chat), without its
  # cache.
  # The tiny model's own ChatML markers are not special tokens of its
  # vocabulary, which llama-server's constrained answers need: it is served
  # with the llama2 template, as the server tests do.
  server <- tormaven::serve(real$model, n_threads = gen_threads, parallel = 4L, n_ctx = 512L,
                            open = FALSE, chat_template = "llama2")
  tryCatch({
    chat <- tormaven::chat_tormaven(server, echo = "none")
    mall::llm_use(chat, .cache = "", .silent = TRUE)
    mall_side <- function() {
      t0 <- now()
      out <- mall::llm_classify(reviews, review, labels)
      list(seconds = now() - t0, labels = out$.classify)
    }
    for (rep in seq_len(reps)) {
      sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
      for (side in sides) {
        got <- if (side == "a") verb_side(fresh_context()) else mall_side()
        record("llm_vs_mall_rows_per_s", side, rep, nrow(reviews) / got$seconds)
      }
    }
  }, finally = tormaven::server_stop(server))
}
