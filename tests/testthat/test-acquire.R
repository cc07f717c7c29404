# c_r_download_model and c_r_resolve_model check their arguments' own R type
# and length (no coercion) before they ask whether a backend is loaded.

download <- function(url = "https://example.test/m.gguf", path = "m.gguf", progress = FALSE) {
  .Call(tormaven:::c_r_download_model, url, path, progress)
}
resolve <- function(url = "hf:org/model") .Call(tormaven:::c_r_resolve_model, url)

acquire_calls <- function() c(fake_log("download_model"), fake_log("resolve_model"))

# Values refused where a single string is expected, and where a single logical is.
not_a_string <- list(
  "length 0" = character(0), "length 2" = c("a", "b"), "a number" = 1,
  "a factor" = factor("a"), "a list" = list("a"), "NULL" = NULL,
  "a function" = function() "a")
not_a_logical <- list(
  "the number 1" = 1, "the integer 1" = 1L, "the text TRUE" = "TRUE", "length 0" = logical(0),
  "length 2" = c(TRUE, FALSE), "a list" = list(TRUE), "NULL" = NULL)

test_that("download: each argument is checked in order, before the backend", {
  url_message <- "Expected character string for model_url"
  path_message <- "Expected character string for output_path"
  progress_message <- "Expected logical value for show_progress"
  use_fake()
  for (label in names(not_a_string)) {
    bad <- not_a_string[[label]]
    with_args <- function(f, ...) do.call(f, list(...))
    expect_error(with_args(download, url = bad), url_message, fixed = TRUE, label = label)
    expect_error(with_args(download, path = bad), path_message, fixed = TRUE, label = label)
    # Several wrong: only the first is reported.
    expect_error(with_args(download, url = bad, path = bad, progress = "x"), url_message,
                 fixed = TRUE, label = label)
    expect_error(with_args(download, path = bad, progress = "x"), path_message,
                 fixed = TRUE, label = label)
    expect_error(with_args(resolve, url = bad), url_message, fixed = TRUE, label = label)
  }
  for (label in names(not_a_logical)) {
    expect_error(do.call(download, list(progress = not_a_logical[[label]])), progress_message,
                 fixed = TRUE, label = label)
  }
  expect_length(acquire_calls(), 0)
})

test_that("with no backend, valid arguments give the not-loaded error, invalid ones their own", {
  use_fake()
  unload_backend()
  on.exit(use_fake())
  fake_reset()
  expect_error(download(), not_loaded, fixed = TRUE)
  expect_error(resolve(), not_loaded, fixed = TRUE)
  expect_error(download(url = 1), "Expected character string for model_url", fixed = TRUE)
  expect_error(download(path = NULL), "Expected character string for output_path", fixed = TRUE)
  expect_error(download(progress = 1), "Expected logical value for show_progress", fixed = TRUE)
  expect_error(resolve(factor("a")), "Expected character string for model_url", fixed = TRUE)
  expect_length(acquire_calls(), 0)
})

test_that("download passes the strings' bytes and the flag, and returns NULL", {
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    list(label = "plain", url = "https://example.test/m.gguf", path = "/tmp/m.gguf",
         progress = TRUE, sent = list("https://example.test/m.gguf", "/tmp/m.gguf", TRUE)),
    list(label = "NA url, empty path", url = NA_character_, path = "", progress = FALSE,
         sent = list("NA", "", FALSE)),
    list(label = "NA flag", url = "u", path = "p", progress = NA, sent = list("u", "p", TRUE)),
    list(label = "latin1 bytes", url = latin1, path = "caf\u00e9 100%", progress = FALSE,
         sent = list(latin1, "caf\u00e9 100%", FALSE)))
  use_fake()
  for (case in cases) {
    fake_reset()
    expect_null(download(case$url, case$path, case$progress))
    calls <- fake_log("download_model")
    expect_length(calls, 1)
    call <- calls[[1]]
    expect_identical(charToRaw(call$url), charToRaw(case$sent[[1]]), label = case$label)
    expect_identical(charToRaw(call$path), charToRaw(case$sent[[2]]), label = case$label)
    expect_identical(call$show_progress, case$sent[[3]], label = case$label)
  }
})

test_that("resolve returns the path, byte for byte and marked native, released once", {
  use_fake()
  live_before <- fake_live()
  fake_reset()
  fake_script("resolve_model", text = "/models/caf\u00e9.gguf")
  out <- resolve(NA_character_)
  expect_identical(charToRaw(out), charToRaw("/models/caf\u00e9.gguf"))
  expect_identical(Encoding(out), "unknown")
  expect_length(out, 1)
  expect_null(attributes(out))
  expect_identical(fake_log("resolve_model")[[1]]$url, "NA")
  expect_identical(backend_calls(), c("resolve_model", "free_string"))
  freed <- fake_log("free_string")[[1]]
  expect_identical(freed$ptr, fake_log("resolve_model")[[1]]$out)
  expect_true(freed$known)
  expect_length(setdiff(fake_live(), live_before), 0)
})

test_that("resolve with success but no path fails, and releases nothing", {
  use_fake()
  fake_reset()
  fake_script("resolve_model", text = NA_character_)
  expect_error(resolve(), "Failed to resolve model path", fixed = TRUE)
  expect_identical(backend_calls(), "resolve_model")
})

test_that("the R functions reach the routines with their arguments", {
  use_fake()
  fake_reset()
  expect_null(download_model("u", "p"))
  expect_identical(fake_log("download_model")[[1]][c("url", "path", "show_progress")],
                   list(url = "u", path = "p", show_progress = FALSE))
  expect_identical(resolve_model("r"), "/models/resolved.gguf")
  expect_identical(fake_log("resolve_model")[[1]]$url, "r")
})

collect_file_handles()
