# Building and driving the fake backend library (fake/fake_backend.c, which
# includes fake/fake_generation.c).
#
# Each variant is built once per R session into a temporary folder, from the
# one C source, with a linker version script that decides which names the
# library exports:
#   full        every function under its own name (and a few also with a
#               leading underscore), and the generation extension
#   plain       the 37 functions only, as a backend written to them alone
#   missing_one all but tormaven_token_fim_suf, which is missing under both
#               names
#   underscore  tormaven_token_sep, tormaven_set_verbosity and
#               tormaven_model_metadata only as _tormaven_<name>;
#               token_bos under both names (the underscored one answers 777)
# Only the full variant exports the extensions the fake offers
# (fake_extensions); plain is full without them.

fake_env <- new.env(parent = emptyenv())

backend_function_names <- function() {
  header <- system.file("include", "tormaven_backend.h", package = "tormaven")
  lines <- readLines(header)
  body <- lines[seq(grep("define TORMAVEN_BACKEND_FUNCTIONS", lines),
                    grep("define TORMAVEN_BACKEND_EXTENSIONS", lines))]
  names <- regmatches(body, regexpr("X\\(([a-z_]+),", body))
  sub("X\\(([a-z_]+),", "\\1", names)
}

# The extensions the fake defines (FAKE_EXTENSIONS in fake_backend.c).
fake_extensions <- c("tormaven_generate_with", "tormaven_free_generation_result",
                     "tormaven_generation_record_sizes", "tormaven_train")

fake_variant_exports <- function(variant) {
  primary <- c(paste0("tormaven_", backend_function_names()), fake_extensions)
  underscored <- c("_tormaven_token_sep", "_tormaven_set_verbosity",
                   "_tormaven_model_metadata", "_tormaven_token_bos")
  controls <- c("fake_reset", "fake_script", "fake_log", "fake_address", "fake_live",
                "fake_char_address", "fake_quiet")
  switch(variant,
    full = c(primary, underscored, controls),
    plain = c(setdiff(primary, fake_extensions), underscored, controls),
    missing_one = c(setdiff(primary, "tormaven_token_fim_suf"), underscored, controls),
    underscore = c(setdiff(primary, c("tormaven_token_sep", "tormaven_set_verbosity",
                                      "tormaven_model_metadata")),
                   underscored, controls),
    stop("unknown fake variant ", variant))
}

# Path of the built library for `variant`, building it on first use.
fake_library <- function(variant = "full") {
  if (!is.null(fake_env[[variant]])) return(fake_env[[variant]])
  dir <- file.path(tempdir(), paste0("fake_", variant))
  dir.create(dir, showWarnings = FALSE)
  source <- file.path(dir, "fake_backend.c")
  file.copy(list.files(test_path("fake"), pattern = "[.]c$", full.names = TRUE), dir,
            overwrite = TRUE)
  map <- file.path(dir, "exports.map")
  writeLines(c("{ global:", paste0("  ", fake_variant_exports(variant), ";"),
               "  local: *; };"), map)
  out <- file.path(dir, paste0("fake_", variant, .Platform$dynlib.ext))
  env <- c(
    paste0("PKG_CPPFLAGS=", shQuote(paste0("-I", system.file("include", package = "tormaven")))),
    paste0("PKG_CFLAGS=", shQuote("-Wall -Werror=incompatible-pointer-types")),
    paste0("PKG_LIBS=", shQuote(paste0("-Wl,--version-script=", map))))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "SHLIB", "-o", shQuote(out), shQuote(source)),
                                  env = env, stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) stop("building the fake backend failed:\n", paste(log, collapse = "\n"))
  fake_env[[variant]] <- normalizePath(out)
  fake_env[[variant]]
}

# A fake variant (by default the one use_fake() loaded last, else the full
# one), opened by R too so the tests can drive it: R's dyn.load and the
# package's loader open the same file once, so both see one state.
fake_dll <- function(variant = fake_env$current) {
  if (is.null(variant)) variant <- "full"
  key <- paste0("dll_", variant)
  if (is.null(fake_env[[key]])) fake_env[[key]] <- dyn.load(fake_library(variant))
  fake_env[[key]]
}

fake_call <- function(name, ...) {
  .Call(getNativeSymbolInfo(name, fake_dll()), ...)
}

# Loads a fake variant (the full one by default) as the package's backend,
# with default answers and an empty call log; the fake_*() helpers drive it
# from then on.
use_fake <- function(variant = "full") {
  fake_env$current <- variant
  fake_dll(variant)
  backend_load(fake_library(variant))
  fake_call("fake_reset")
  invisible(fake_library(variant))
}

fake_reset <- function() invisible(fake_call("fake_reset"))

# Quiet mode, for timing: calls are not logged and allocations not tracked
# until it is switched off or the fake is reset. Returns the previous setting.
fake_quiet <- function(on = TRUE) invisible(fake_call("fake_quiet", on))

# Scripts how backend function `fn` answers: fields such as code, err, text,
# ids, texts, value, null_out (see fake_backend.c).
fake_script <- function(fn, ...) invisible(fake_call("fake_script", fn, list(...)))

# The recorded calls, optionally only those of function `fn`.
fake_log <- function(fn = NULL) {
  calls <- fake_call("fake_log")
  if (!is.null(fn)) calls <- Filter(function(call) call$fn == fn, calls)
  calls
}

fake_fns <- function() vapply(fake_log(), function(call) call$fn, "")

fake_address <- function(handle) fake_call("fake_address", handle)

# Where R keeps the bytes of x[i + 1] (i is 0-based), written as the log
# writes pointers.
fake_char_address <- function(x, i) fake_call("fake_char_address", x, i)

# Addresses of fake allocations not yet released.
fake_live <- function() fake_call("fake_live")

# A model and a context handle on the fake, with the log cleared after.
fake_model <- function() {
  model <- model_load("model.gguf")
  model
}

fake_context <- function(model = fake_model()) {
  context_create(model, 0L, 0L, 0L, 0L)
}

# Is the library at `path` mapped into this process?
library_is_mapped <- function(path) {
  any(grepl(path, readLines("/proc/self/maps"), fixed = TRUE))
}

# ---- shared by the test files ---------------------------------------------

# Switches to the fake with an empty log, after collecting handles dropped by
# earlier tests (a handle collected while no backend is loaded would never
# be released).
fresh_fake <- function(variant = "full") {
  use_fake(variant)
  gc()
  fake_reset()
}

# The backend functions called, without the model and context releases that
# R's garbage collector may make at any moment.
backend_calls <- function() {
  fns <- fake_fns()
  fns[!fns %in% c("model_free", "context_free")]
}

# Fake allocations live now that were not live in `before`.
new_live <- function(before) setdiff(fake_live(), before)

# A copy of a handle as R restores it from a saved workspace: same class,
# null address.
freed_model <- function(model) unserialize(serialize(model, NULL))

# `x` rounded to single precision, as a C float holds it.
as_float <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4)

# Runs an R script in a fresh R process that sees the package under test;
# returns its exit status and its output lines. No installed or configured
# backend is loaded when the package loads there.
run_child <- function(lines, args = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(lines, script)
  on.exit(unlink(script))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--vanilla", shQuote(script), shQuote(args)),
                                     env = c(paste0("R_LIBS=", shQuote(libs)),
                                             paste0("TORMAVEN_HOME=", shQuote(tempfile("no-home-"))),
                                             "TORMAVEN_BACKEND="),
                                     stdout = TRUE, stderr = TRUE))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output)
}

# The last line of a test file that makes handles on the fake: collects them
# now, while the fake is loaded, so that their releases are neither lost nor
# logged during another file's tests.
collect_file_handles <- function() invisible(gc())

# Empties the package's backend table. Handles that become garbage while no
# backend is loaded are cleared without being released, so the ones dropped
# earlier are collected first.
unload_backend <- function() {
  gc()
  backend_unload()
}

# ---- shared messages ---------------------------------------------------------

not_loaded <- "Backend library is not loaded. Please run install_tormaven() first."
invalid_model <- "Invalid model handle: model may have been freed or is not a valid model object."
invalid_context <-
  "Invalid context handle: context may have been freed or is not a valid context object."
unknown_error <- "An unknown error occurred in the backend C-API."

# The seven generation settings, in argument order, as the fake logs them.
generation_settings <- c("max_tokens", "top_k", "top_p", "temperature", "repeat_last_n",
                         "repeat_penalty", "seed")

# ---- the routine list (src/routine_list.h) ------------------------------------

# One row per registered routine, in registration order: its registered name,
# C function, argument count, when it makes the backend-loaded test ("first",
# "after_args", "none"), the kinds of its arguments (a list column), what it
# returns, and the kind of handle its first argument is ("model", "context"
# or "none").
routine_table <- function() {
  columns <- .Call(getNativeSymbolInfo("c_tormaven_routines", "tormaven"))
  table <- as.data.frame(columns[c("name", "fn", "nargs", "loaded", "result")],
                         stringsAsFactors = FALSE)
  table$args <- lapply(strsplit(columns$args, " ", fixed = TRUE), function(x) x[nzchar(x)])
  first <- vapply(table$args, function(kinds) if (length(kinds)) kinds[[1]] else "", "")
  table$handle <- ifelse(first %in% c("model", "context"), first, "none")
  table
}
