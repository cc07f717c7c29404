# File names outside ASCII reach the backend as UTF-8, whatever the
# session's locale: a folder "modèles-模型" holding the tiny model, used to
# load, estimate and read the model, as a download target and as the model
# cache. Each locale runs in a child R (in the C locale the native encoding
# cannot hold these names at all).

folder_name <- "mod\u00e8les-\u6a21\u578b"
model_name <- "tiny-\u00e9t\u00e9.gguf"
cache_name <- file.path(folder_name, "cach\u00e9")

nonascii_child <- function(locale, base) {
  script <- tempfile("nonascii", fileext = ".R")
  on.exit(unlink(script))
  # The names are written as \u escapes, which R reads as UTF-8 in any locale.
  writeLines(c(
    "suppressMessages(library(tormaven))",
    sprintf("backend_load(%s); backend_init()", deparse(normalizePath(real_backend_path()))),
    sprintf("base <- %s", deparse(base)),
    "dir <- paste0(base, '/mod\\u00e8les-\\u6a21\\u578b')",
    "path <- paste0(dir, '/tiny-\\u00e9t\\u00e9.gguf')",
    "target <- paste0(dir, '/copi\\u00e9.gguf')",
    "model <- model_load(path)",
    "safe <- model_load_safe(path)",
    "download_model(paste0('file://', path), target, show_progress = FALSE)",
    "cached <- resolve_model(paste0('file://', path), show_progress = FALSE)",
    "result <- list(",
    "  estimate = estimate_model_memory(path) > 0,",
    "  name = model_metadata(model)[['general.name']],",
    "  text = as.character(generate(context_create(safe, n_ctx = 128L, n_threads = 1L), 'Hello',",
    "                               max_tokens = 4L, temperature = 0)),",
    "  cached = startsWith(cached, paste0(dir, '/cach\\u00e9/')) && model_metadata(model_load(cached))[['general.name']] == 'tormaven tiny chat',",
    "  again = identical(resolve_model(paste0('file://', path), show_progress = FALSE), cached))",
    "dput(result)"), script, useBytes = TRUE)
  # The cache folder comes from the environment as bytes (the C locale's
  # Sys.setenv() could not write this name).
  run <- processx::run(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                       env = c("current", LC_ALL = locale, LANG = locale,
                               TORMAVEN_CACHE_DIR = file.path(base, cache_name),
                               R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
                       error_on_status = FALSE, timeout = 120)
  list(status = run$status, value = tryCatch(eval(parse(text = run$stdout)), error = function(e) NULL),
       output = paste(run$stdout, run$stderr))
}

test_that("non-ASCII model paths work in UTF-8 and C locales", {
  skip_if_not_installed("processx")
  use_real_backend()
  base <- normalizePath(tempfile("nonascii-"), mustWork = FALSE)
  dir <- file.path(base, folder_name)
  dir.create(dir, recursive = TRUE)
  on.exit(unlink(base, recursive = TRUE), add = TRUE)
  expect_true(file.copy(real_model_path(), file.path(dir, model_name)))

  results <- lapply(c("C.UTF-8", "C"), nonascii_child, base = base)
  for (i in seq_along(results)) {
    r <- results[[i]]
    label <- c("C.UTF-8", "C")[i]
    expect_equal(r$status, 0L, info = paste(label, r$output))
    expect_false(grepl("Warning", r$output), info = paste(label, r$output))
    expect_true(isTRUE(r$value$estimate), info = label)
    expect_identical(r$value$name, "tormaven tiny chat", info = label)
    expect_true(is.character(r$value$text) && nzchar(r$value$text), info = label)
    for (what in c("cached", "again")) {
      expect_true(isTRUE(r$value[[what]]), info = paste(label, what, r$output))
    }
  }
  # Both locales: the same greedy text; the copy is the model, and nothing
  # but the copy and the one cached file is left beside it.
  expect_identical(results[[1]]$value$text, results[[2]]$value$text)
  expect_identical(unname(tools::md5sum(file.path(dir, c(model_name, "copi\u00e9.gguf")))),
                   rep(unname(tools::md5sum(real_model_path())), 2))
  cached <- list.files(file.path(base, cache_name))
  expect_length(cached, 1)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE),
                  c(model_name, "copi\u00e9.gguf", file.path("cach\u00e9", cached)))
})

release_real_handles()
