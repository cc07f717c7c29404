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
