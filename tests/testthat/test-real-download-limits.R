# Downloads that would never end, or end badly, are bounded: by the size the
# server announced, by max_bytes, by a deadline and a low-speed limit, to
# regular files for file://; temporary files are removed and NA paths
# refused. Through the real backend, against the loopback server of
# helper-http-server.R.

or_zero <- function(x) if (is.null(x)) 0 else x

# The files in `folder`, hidden ones included.
files_in <- function(folder) sort(list.files(folder, all.files = TRUE, no.. = TRUE))

# download_model() through the native routine, with the low-speed limit too.
download_with <- function(url, path, max_bytes = 0, timeout = 0, low_speed_bytes = 0,
                          low_speed_seconds = 0, progress = NULL) {
  .Call(tormaven:::c_r_download_model_with, url, path, progress, max_bytes, timeout,
        low_speed_bytes, low_speed_seconds)
}

test_that("transfers without end stop at a limit, with a clear error and no file left", {
  use_real_backend()
  skip_if_not_installed("processx")
  size <- file.size(real_model_path())
  fifo <- tempfile("fifo-")
  stopifnot(system2("mkfifo", fifo) == 0)
  on.exit(unlink(fifo), add = TRUE)
  with_model_server(function(base, root) {
    cases <- list(
      list(label = "endless response, max_bytes", path = "/endless", max_bytes = 300000,
           message = "the transfer exceeded max_bytes (300000 bytes)"),
      list(label = "endless response, deadline", path = "/endless", timeout = 1.5,
           message = "Operation timed out"),
      list(label = "2 bytes a second, deadline", path = "/drip", timeout = 1.5,
           message = "Operation timed out"),
      list(label = "2 bytes a second, low-speed limit", path = "/drip", low_speed_bytes = 100,
           low_speed_seconds = 2, message = "Operation too slow"),
      list(label = "announced size over max_bytes", path = "/tiny-chat.gguf", max_bytes = 1000,
           message = sprintf("the file is %.0f bytes, more than max_bytes (1000 bytes)", size)),
      list(label = "file:///dev/zero", url = "file:///dev/zero",
           message = "'/dev/zero' is not a regular file (file:// reads regular files only)"),
      list(label = "file:// FIFO", url = paste0("file://", fifo),
           message = sprintf("'%s' is not a regular file", fifo)),
      list(label = "file:// of a folder", url = paste0("file://", tempdir()),
           message = "is not a regular file"),
      list(label = "file:// on another host", url = "file://example.test/etc/hostname",
           message = "file:// URLs must name a local file"))
    for (case in cases) {
      folder <- tempfile("limits-")
      dir.create(folder)
      out <- file.path(folder, "model.gguf")
      url <- if (is.null(case$url)) paste0(base, case$path) else case$url
      started <- Sys.time()
      expect_error(
        download_with(url, out, max_bytes = or_zero(case$max_bytes), timeout = or_zero(case$timeout),
                      low_speed_bytes = or_zero(case$low_speed_bytes),
                      low_speed_seconds = or_zero(case$low_speed_seconds)),
        case$message, fixed = TRUE, info = case$label)
      # Stopped by its limit, well before anything else would have stopped it.
      expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 30,
                label = case$label)
      expect_identical(files_in(folder), character(), info = case$label)
      unlink(folder, recursive = TRUE)
    }
  })
})

test_that("what is not the announced GGUF file is refused, never cached, and a bad cached file is fetched again", {
  use_real_backend()
  skip_if_not_installed("processx")
  cache <- tempfile("cache-")
  with_env(c(TORMAVEN_CACHE_DIR = cache), with_model_server(function(base, root) {
    cases <- list(
      list(path = "/over/tiny-chat.gguf", message = "the server sent more than the 4"),
      list(path = "/short/tiny-chat.gguf", message = "the transfer ended after"),
      list(path = "/page", message = paste0(
        "it is not a GGUF model file: it looks like an HTML page ",
        "(it begins \"<!DOCTYPE html>\\n<html><head><title>Sign ...\"); nothing was kept")),
      list(path = "/half/tiny-chat.gguf", message = "it is not a whole GGUF model file"))
    folder <- local_dir("refused-")
    for (case in cases) {
      url <- paste0(base, case$path)
      expect_error(download_model(url, file.path(folder, "m.gguf")),
                   sprintf("download of '%s' failed: %s", url, case$message), fixed = TRUE,
                   info = case$path)
      expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(), info = case$path)
      expect_error(resolve_model(url), case$message, fixed = TRUE, info = case$path)
      expect_identical(list.files(cache), character(), info = case$path)
    }
    # A cached file damaged since (or left by a version that kept pages) is
    # fetched again, once, before it is handed out.
    url <- paste0(base, "/tiny-chat.gguf")
    path <- resolve_model(url)
    writeLines("<html>kept by an older version</html>", path)
    expect_identical(resolve_model(url), path)
    expect_identical(unname(tools::md5sum(path)), unname(tools::md5sum(real_model_path())))
    expect_identical(resolve_model(url), path)
    expect_identical(sum(requests(root) == "GET /tiny-chat.gguf"), 2L)
  }))
  unlink(cache, recursive = TRUE)
})

test_that("limits and NA references are checked in R before anything is fetched", {
  use_real_backend()
  folder <- tempfile("na-")
  dir.create(folder)
  old <- setwd(folder)
  on.exit(setwd(old), add = TRUE)
  url <- paste0("file://", real_model_path())
  cases <- list(
    list(label = "NA path", call = quote(download_model(url, NA_character_)),
         message = "`path` is NA; give a file path or URL"),
    list(label = "NA url", call = quote(download_model(NA_character_, "x.gguf")),
         message = "`url` is NA; give a file path or URL"),
    list(label = "NA reference", call = quote(resolve_model(NA_character_)),
         message = "`reference` is NA; give a file path or URL"),
    list(label = "max_bytes 0", call = quote(download_model(url, "x.gguf", max_bytes = 0)),
         message = "`max_bytes` must be a single positive number (Inf for no limit)"),
    list(label = "timeout NA", call = quote(resolve_model(url, timeout = NA_real_)),
         message = "`timeout` must be a single positive number (Inf for no limit)"),
    list(label = "show_progress NA", call = quote(download_model(url, "x.gguf", show_progress = NA)),
         message = "`show_progress` must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, info = case$label)
  }
  expect_identical(files_in(folder), character())
  # A limit the file fits in, and no deadline, let it through.
  download_model(url, "x.gguf", max_bytes = file.size(real_model_path()), timeout = Inf,
                 show_progress = FALSE)
  expect_identical(unname(tools::md5sum("x.gguf")), unname(tools::md5sum(real_model_path())))
  setwd(old)
  unlink(folder, recursive = TRUE)
})

test_that("stale temporary files of the same target are removed, live and young ones kept", {
  use_real_backend()
  folder <- tempfile("stale-")
  dir.create(folder)
  out <- file.path(folder, "model.gguf")
  make <- function(name, age) {
    path <- file.path(folder, name)
    writeLines("partial", path)
    Sys.setFileTime(path, Sys.time() - age)
    path
  }
  make("model.gguf.part-Ab12Cd", 3600)
  make("model.gguf.part-Zz99zz", 120)
  make("model.gguf.part-young1", 0)      # may be a download that just started
  make("other.gguf.part-Ab12Cd", 3600)   # another target's
  make("model.gguf.part-toolong", 3600)  # not a name mkstemp makes
  # A temporary file that a live process holds locked stays.
  locked <- make("model.gguf.part-locked", 3600)
  holder <- processx::process$new("flock", c(locked, "sleep", "30"))
  on.exit(holder$kill(), add = TRUE)
  Sys.sleep(0.5)
  download_model(paste0("file://", real_model_path()), out, show_progress = FALSE)
  expect_identical(files_in(folder),
                   sort(c("model.gguf", "model.gguf.part-young1", "other.gguf.part-Ab12Cd",
                          "model.gguf.part-toolong", "model.gguf.part-locked")))
  holder$kill()
  unlink(folder, recursive = TRUE)
})

test_that("progress reaches an R function, and an error there stops the transfer", {
  use_real_backend()
  size <- file.size(real_model_path())
  url <- paste0("file://", real_model_path())
  folder <- tempfile("progress-")
  dir.create(folder)
  seen <- NULL
  download_with(url, file.path(folder, "a.gguf"),
                progress = function(done, total) {
                  seen <<- rbind(seen, c(done, total))
                  TRUE
                })
  expect_identical(seen[nrow(seen), ], c(size, size))
  expect_true(all(diff(seen[, 1]) >= 0))
  # The R function's message is the error; nothing is left.
  expect_error(download_with(url, file.path(folder, "b.gguf"),
                             progress = function(done, total) "display broke"),
               "display broke", fixed = TRUE)
  # An R error raised inside (not caught there) cannot jump through the
  # backend: the transfer stops with a message.
  expect_error(download_with(url, file.path(folder, "c.gguf"),
                             progress = function(done, total) stop("boom")),
               "the progress display failed: .*boom")
  expect_identical(files_in(folder), "a.gguf")
  unlink(folder, recursive = TRUE)
})

test_that("show_progress = TRUE draws a cli progress bar through R's output", {
  use_real_backend()
  skip_if_not_installed("processx")
  with_model_server(function(base, root) {
    out <- tempfile("bar-", fileext = ".gguf")
    withr_options <- options(cli.progress_show_after = 0, cli.dynamic = FALSE)
    on.exit(options(withr_options), add = TRUE)
    shown <- capture.output(
      download_model(paste0(base, "/tiny-chat.gguf"), out, show_progress = TRUE),
      type = "message")
    expect_match(paste(shown, collapse = "\n"), "downloading")
    expect_true(file.exists(out))
    unlink(out)
  })
})

release_real_handles()
