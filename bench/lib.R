# Shared by the benchmark's R scripts: where things are, the baseline
# library (clock, memory figures, plain-C routines), the fake backend, and
# writing samples.
#
# Every script is run as `Rscript bench/<script>.R` with these variables set
# by bench/run.sh:
#   TORMAVEN_BENCH_WORK     work folder (built files, samples)
#   TORMAVEN_BENCH_REPO     the repository (for the fake's sources)
#   TORMAVEN_BENCH_BACKEND  PREFIX of an installed real backend
#   R_LIBS                  the private library holding tormaven first

bench_env <- function(name) {
  value <- Sys.getenv(name, "")
  if (!nzchar(value)) stop(name, " is not set: run bench/run.sh")
  value
}

work_dir <- bench_env("TORMAVEN_BENCH_WORK")
repo_dir <- bench_env("TORMAVEN_BENCH_REPO")

baseline_dll <- dyn.load(file.path(work_dir, paste0("baseline", .Platform$dynlib.ext)))
bl <- function(name) getNativeSymbolInfo(name, baseline_dll)
now <- function() .Call(bl("bl_now"))
memory <- function() .Call(bl("bl_memory"))
reset_peak <- function() .Call(bl("bl_reset_peak"))

# Appends samples to the shared file: row id, side, repetition, value.
record <- function(row, side, rep, value) {
  line <- sprintf("%s,%s,%d,%.12g", row, side, as.integer(rep), value)
  cat(line, file = file.path(work_dir, "samples.csv"), sep = "\n", append = TRUE)
}

# The test suite's helpers for the fake backend, in an environment that sees
# the package's namespace; the fake library is built once per run into the
# work folder and reused by every process.
fake_helpers <- function() {
  env <- new.env(parent = asNamespace("tormaven"))
  env$test_path <- function(...) file.path(repo_dir, "tests", "testthat", ...)
  sys.source(file.path(repo_dir, "tests", "testthat", "helper-fake.R"), envir = env)
  built <- file.path(work_dir, paste0("fake_full", .Platform$dynlib.ext))
  if (file.exists(built)) {
    env$fake_env$full <- built
  } else {
    file.copy(env$fake_library("full"), built)
    env$fake_env$full <- built
  }
  env
}

# The real backend installed under PREFIX, and its tiny model.
real_backend <- function() {
  prefix <- bench_env("TORMAVEN_BENCH_BACKEND")
  list(library = file.path(prefix, "lib", paste0("libtormaven_backend", .Platform$dynlib.ext)),
       libdir = file.path(prefix, "lib"),
       model = file.path(prefix, "models", "tiny-chat.gguf"),
       bert = file.path(prefix, "models", "tiny-bert.gguf"))
}

# Settings shared with the C++ driver (bench/driver.cpp).
gen_prompt <- "Once upon a time, in a land far away,"
gen_threads <- 1L
gen_ctx <- 512L

# The start of the rows that time a model of their own
# (`Rscript bench/<script>.R REPS MODEL`): the repetitions, the model's path
# and the real backend (see real_backend()), loaded and initialised.
model_rows_start <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  real <- real_backend()
  tormaven::backend_load(real$library)
  tormaven::backend_init()
  list(reps = as.integer(args[1]), model_path = args[2], real = real)
}

# The tiny model on the real backend with a generation context of the
# shared settings, and the shared prompt's ids.
tiny_generation <- function(real = real_backend()) {
  tormaven::backend_load(real$library)
  tormaven::backend_init()
  model <- tormaven::model_load(real$model)
  list(context = tormaven::context_create(model, gen_ctx, 0L, gen_threads, 1L),
       ids = tormaven::tokenize(model, gen_prompt, TRUE))
}

# 200 greedy tokens after the shared prompt; `...` adds generate() arguments
# (a callback, a grammar). With `text = TRUE` the text, else tokens/s.
greedy_run <- function(g, ..., text = FALSE) {
  t0 <- now()
  out <- tormaven::generate(g$context, g$ids, max_tokens = 200L, top_k = 0L, top_p = 1,
                            temperature = 0, repeat_last_n = 0L, repeat_penalty = 1, seed = 1L, ...)
  if (text) return(as.vector(out))
  attr(out, "n_generated_tokens") / (now() - t0)
}

# Records `row` for side a (greedy_run with `a`, a list of arguments) and
# side b (with `b`) over `reps` repetitions, alternating which goes first,
# after checking that both give the same text.
greedy_sides <- function(row, reps, g, a, b) {
  if (!identical(do.call(greedy_run, c(list(g, text = TRUE), a)),
                 do.call(greedy_run, c(list(g, text = TRUE), b)))) {
    stop(row, ": the texts of the two sides differ")
  }
  for (rep in seq_len(reps)) {
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (side in sides) {
      record(row, side, rep, do.call(greedy_run, c(list(g), if (side == "a") a else b)))
    }
  }
}
