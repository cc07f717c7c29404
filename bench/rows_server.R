# Rows 23-24: llama.cpp's server started by serve(), through ellmer.
#
#   Rscript bench/rows_server.R parallel REPS MODEL
#   Rscript bench/rows_server.R first REPS
#
# Row 23 (parallel): 16 chat requests of 32 tokens each (ignore_eos, so
# every answer has its 32 tokens; greedy) through ellmer's parallel_chat()
# against one server with 4 slots, against the same 16 requests one after
# another through the same chat and server: aggregate tokens/s. On MODEL,
# the 270 MB model of rows 11-12 and 16: each token's cost there is reading
# the weights, which the slots' batch shares. (The tiny model cannot show
# it: its cost per token is the 32000-entry vocabulary, which batching does
# not share; see the note on row 8 of the table in CONTRIBUTING.md.)
#
# Row 24 (first): from calling serve() on the tiny model to the first
# answered chat request (8 tokens, over HTTP with httr2), in seconds; side b
# is a constant 1 s, so the ratio is the time in seconds.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
reps <- as.integer(args[2])
real <- real_backend()
home <- dirname(real$libdir)
tormaven::backend_load(real$library)
tormaven::backend_init()

if (mode == "parallel") {
  model_path <- args[3]
  n_requests <- 16L
  n_tokens <- 32L
  server <- serve(model_path, parallel = 4L, n_ctx = 256L, open = FALSE, home = home)
  chat <- chat_tormaven(server, params = ellmer::params(max_tokens = n_tokens, temperature = 0,
                                                         seed = 1),
                        api_args = list(ignore_eos = TRUE))
  prompts <- as.list(sprintf("Question %d: what comes next?", seq_len(n_requests)))
  # Every answer stops at max_tokens, which ellmer reports with a warning.
  one_by_one <- function() {
    suppressWarnings(for (p in prompts) chat$clone()$chat(p))
  }
  all_at_once <- function() {
    suppressWarnings(ellmer::parallel_chat(chat, prompts, max_active = n_requests, rpm = 6000))
    invisible()
  }
  all_at_once()  # warm the server before the clock
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      t0 <- now()
      if (side == "a") all_at_once() else one_by_one()
      record("server_parallel_tokens_per_s", side, rep, n_requests * n_tokens / (now() - t0))
    }
  }
  server_stop(server)
} else if (mode == "first") {
  loadNamespace("httr2")  # the client's own loading stays out of the clock
  for (rep in seq_len(reps)) {
    t0 <- now()
    server <- serve(real$model, parallel = 1L, n_ctx = 512L, open = FALSE, home = home)
    resp <- httr2::request(server$url) |>
      httr2::req_url_path("/v1/chat/completions") |>
      httr2::req_body_json(list(messages = list(list(role = "user", content = "Hello")),
                                max_tokens = 8L, temperature = 0)) |>
      httr2::req_perform()
    stopifnot(httr2::resp_status(resp) == 200L)
    record("server_first_answer_seconds", "a", rep, now() - t0)
    record("server_first_answer_seconds", "b", rep, 1)
    server_stop(server)
  }
} else {
  stop("usage: rows_server.R parallel REPS MODEL | first REPS")
}
