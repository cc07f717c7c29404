# The real backend (llama.cpp) and the tiny model installed by
# install_tormaven(), for the end-to-end tests (test-real-*.R).
#
# Each real test starts with use_real_backend(). Other files load the fake
# backend, and a handle must only ever reach the backend that made it: a
# finalizer calls whichever backend is loaded when R collects the handle.
# So handles made on the real backend live within one test (real_model() and
# real_context() hand out one per test) and are collected before the backend
# changes: use_real_backend() collects what earlier tests dropped before it
# loads the real backend, and every real test file ends with
# release_real_handles().

real_env <- new.env(parent = emptyenv())

# The backend library: env TORMAVEN_BACKEND, else the installed one.
real_backend_path <- function() {
  path <- Sys.getenv("TORMAVEN_BACKEND", "")
  if (nzchar(path)) return(path)
  file.path(tormaven_home(), "lib", paste0("libtormaven_backend", .Platform$dynlib.ext))
}

# The tiny model: the installed one, else the one beside a backend library
# given by TORMAVEN_BACKEND (PREFIX/lib and PREFIX/models).
real_model_path <- function() {
  installed <- tiny_model_path()
  if (file.exists(installed)) return(normalizePath(installed))
  beside <- file.path(dirname(dirname(real_backend_path())), "models", "tiny-chat.gguf")
  if (file.exists(beside)) return(normalizePath(beside))
  installed
}

# Loads and starts the real backend; skips the test when none is installed,
# or fails when TORMAVEN_REQUIRE_REAL_BACKEND is "1" (CI, after
# install_tormaven()), so a broken install cannot pass as skipped tests.
use_real_backend <- function() {
  path <- real_backend_path()
  missing <- c(path, real_model_path())
  missing <- missing[!file.exists(missing)]
  if (length(missing) > 0) {
    why <- paste0("no real backend installed (missing: ", paste(missing, collapse = ", "),
                  "); run tormaven::install_tormaven()")
    if (identical(Sys.getenv("TORMAVEN_REQUIRE_REAL_BACKEND"), "1")) {
      stop("TORMAVEN_REQUIRE_REAL_BACKEND=1 but ", why, call. = FALSE)
    }
    testthat::skip(why)
  }
  # Handles dropped by earlier tests go back to the backend that made them,
  # which is the one still loaded.
  real_env$model <- NULL
  real_env$context <- NULL
  real_env$tools_model <- NULL
  real_env$vision <- NULL
  gc()
  backend_load(path)
  backend_init()
  invisible(path)
}

# One model handle on the tiny model for the current test.
real_model <- function() {
  if (is.null(real_env$model)) real_env$model <- model_load(real_model_path())
  real_env$model
}

# One context on real_model() for the current test: 512 tokens (the tiny
# model's training context) and 1 thread, which is the fastest on a shared
# machine.
real_context <- function() {
  if (is.null(real_env$context)) {
    real_env$context <- context_create(real_model(), n_ctx = 512L, n_threads = 1L)
  }
  real_env$context
}

# The tiny model with Qwen3's chat template (tools and reasoning), found as
# real_model_path() finds the tiny model; one handle for the current test.
real_tools_model <- function() {
  if (is.null(real_env$tools_model)) {
    path <- file.path(dirname(real_model_path()), "tiny-tools.gguf")
    real_env$tools_model <- model_load(path)
  }
  real_env$tools_model
}

# Releases the real handles while the real backend is still loaded; called at
# the end of each real test file.
release_real_handles <- function() {
  real_env$model <- NULL
  real_env$context <- NULL
  real_env$tools_model <- NULL
  real_env$vision <- NULL
  invisible(gc())
}

# llama.cpp's own perplexity and finetune programs, built once from the
# pinned source against the prebuilt engine in the build cache
# (tests/reference/build.sh); the folder holding them. Skips where they
# cannot be built (another engine route), or fails under
# TORMAVEN_REQUIRE_REAL_BACKEND=1.
reference_tools <- function() {
  if (!is.null(real_env$reference_tools)) return(real_env$reference_tools)
  script <- test_path("..", "reference", "build.sh")
  out <- if (file.exists(script)) {
    suppressWarnings(system2("bash", shQuote(script), stdout = TRUE, stderr = TRUE))
  } else "no tests/reference/build.sh"
  folder <- out[length(out)]
  if (!file.exists(file.path(folder, "llama-perplexity"))) {
    why <- paste("llama.cpp's reference programs could not be built:", paste(out, collapse = "\n"))
    if (identical(Sys.getenv("TORMAVEN_REQUIRE_REAL_BACKEND"), "1")) stop(why, call. = FALSE)
    testthat::skip(why)
  }
  real_env$reference_tools <- folder
  folder
}
