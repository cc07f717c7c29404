# Rows 13-14: past one machine, measured on this one.
#
#   Rscript bench/rows_scale.R REPS MODEL
#
# Row 13: greedy generation of 32 tokens on MODEL (the ~270 MB model of rows
# 11-12) with all its layers on two rpc-server processes on 127.0.0.1 (one
# thread each), against the same model in this process (one thread):
# tokens/s. Row 14: 8 prompts x 32 tokens on the tiny model through
# generate_cluster() with two PSOCK workers (models loaded before the
# clock), against generate_parallel() in one process: aggregate tokens/s.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

start <- model_rows_start()
reps <- start$reps
model_path <- start$model_path
real <- start$real
home <- dirname(real$libdir)
n_tokens <- 32L

greedy_rate <- function(model) {
  context <- context_create(model, 256L, 0L, 1L, 1L)
  ids <- tokenize(model, gen_prompt, TRUE)
  t0 <- now()
  text <- generate(context, ids, max_tokens = n_tokens, top_k = 0L, top_p = 1,
                   temperature = 0, repeat_last_n = 0L, repeat_penalty = 1, seed = 1L)
  n_tokens / (now() - t0)
}

servers <- lapply(1:2, function(i) rpc_server_start(threads = 1L, home = home))
options(tormaven.rpc_servers = paste(vapply(servers, `[[`, "", "address"), collapse = ","))
remote <- model_load(model_path, n_gpu_layers = 99L)
options(tormaven.rpc_servers = NULL)
local <- model_load(model_path)
invisible(greedy_rate(remote))  # warm both before the clock
invisible(greedy_rate(local))
for (rep in seq_len(reps)) {
  sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
  for (side in sides) {
    record("rpc_tokens_per_s", side, rep, greedy_rate(if (side == "a") remote else local))
  }
}
rm(remote)
gc()
for (s in servers) rpc_server_stop(s)

prompts <- sprintf("Prompt number %d says", 1:8)
settings <- list(max_tokens = n_tokens, top_k = 0L, top_p = 1, temperature = 0,
                 repeat_last_n = 0L, repeat_penalty = 1, seed = 1L)
tiny <- model_load(real$model)
context <- context_create(tiny, 512L, 0L, 1L, 8L)
cl <- parallel::makePSOCKcluster(2)
parallel::clusterCall(cl, function(lib) {
  tormaven::backend_load(lib)
  tormaven::backend_init()
}, real$library)
run_cluster <- function() {
  do.call(generate_cluster, c(list(cl, real$model, prompts), settings,
                              list(context_args = list(n_ctx = 512L, n_threads = 1L))))
}
run_local <- function() do.call(generate_parallel, c(list(context, prompts), settings))
invisible(run_cluster())  # the workers load the model here
invisible(run_local())
for (rep in seq_len(reps)) {
  sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
  for (side in sides) {
    t0 <- now()
    if (side == "a") run_cluster() else run_local()
    record("cluster_tokens_per_s", side, rep, length(prompts) * n_tokens / (now() - t0))
  }
}
parallel::stopCluster(cl)
