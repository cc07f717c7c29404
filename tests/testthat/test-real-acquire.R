# download_model() and resolve_model() through the real backend, against an
# HTTP server on 127.0.0.1 that the tests start (http-server/http_server.py).

model_md5 <- function() unname(tools::md5sum(real_model_path()))

test_that("download_model fetches over HTTP, also through a redirect", {
  use_real_backend()
  skip_if_not_installed("processx")
  with_model_server(function(base, root) {
    out <- tempfile("download-", fileext = ".gguf")
    expect_null(download_model(paste0(base, "/tiny-chat.gguf"), out))
    expect_identical(unname(tools::md5sum(out)), model_md5())
    # The file is a model like the original.
    expect_identical(model_metadata(model_load(out))[["general.name"]], "tormaven tiny chat")
    redirected <- tempfile("redirect-", fileext = ".gguf")
    download_model(paste0(base, "/redirect/tiny-chat.gguf"), redirected)
    expect_identical(unname(tools::md5sum(redirected)), model_md5())
    expect_identical(requests(root), c("GET /tiny-chat.gguf", "GET /redirect/tiny-chat.gguf",
                                       "GET /tiny-chat.gguf"))
    unlink(c(out, redirected))
  })
})

test_that("failed downloads are R errors and leave no file behind", {
  use_real_backend()
  skip_if_not_installed("processx")
  with_model_server(function(base, root) {
    folder <- tempfile("failed-")
    dir.create(folder)
    cases <- list(
      list(label = "404", url = paste0(base, "/missing.gguf"),
           message = sprintf("download of '%s/missing.gguf' failed: HTTP status 404", base)),
      list(label = "transfer cut short", url = paste0(base, "/short/tiny-chat.gguf"),
           message = sprintf("download of '%s/short/tiny-chat.gguf' failed: the transfer ended after", base)),
      list(label = "unsupported scheme", url = "ftp://127.0.0.1/tiny-chat.gguf",
           message = "unsupported URL 'ftp://127.0.0.1/tiny-chat.gguf': only http://, https:// and file:// are accepted"))
    for (case in cases) {
      out <- file.path(folder, "model.gguf")
      expect_error(download_model(case$url, out), case$message, fixed = TRUE, info = case$label)
      expect_false(file.exists(out), info = case$label)
      # Nor a temporary file beside it.
      expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character(),
                       info = case$label)
    }
    # A failed download leaves an existing file at the target untouched.
    existing <- file.path(folder, "existing.gguf")
    writeLines("keep me", existing)
    expect_error(download_model(paste0(base, "/missing.gguf"), existing), "HTTP status 404",
                 fixed = TRUE)
    expect_identical(readLines(existing), "keep me")
    unlink(folder, recursive = TRUE)
  })
})

test_that("resolve_model gives a local file's absolute path", {
  use_real_backend()
  folder <- tempfile("resolve-")
  dir.create(folder)
  file.copy(real_model_path(), file.path(folder, "local.gguf"))
  old <- setwd(folder)
  resolved <- tryCatch(resolve_model("local.gguf"), finally = setwd(old))
  expect_identical(resolved, normalizePath(file.path(folder, "local.gguf")))
  expect_identical(resolve_model(real_model_path()), normalizePath(real_model_path()))
  expect_error(resolve_model(file.path(folder, "missing.gguf")),
               sprintf("'%s' is neither an existing file nor an http://, https:// or file:// URL",
                       file.path(folder, "missing.gguf")), fixed = TRUE)
  expect_error(resolve_model(""), "model reference is empty", fixed = TRUE)
  unlink(folder, recursive = TRUE)
})

test_that("resolve_model downloads a URL once into TORMAVEN_CACHE_DIR and reuses it", {
  use_real_backend()
  skip_if_not_installed("processx")
  cache <- tempfile("cache-")
  with_env(c(TORMAVEN_CACHE_DIR = cache), {
    url <- NULL
    first <- with_model_server(function(base, root) {
      url <<- paste0(base, "/tiny-chat.gguf?revision=1#part")
      path <- resolve_model(url)
      expect_identical(resolve_model(url), path)
      # Asked once: the second call found the file in the cache.
      expect_identical(requests(root), "GET /tiny-chat.gguf?revision=1")
      path
    })
    # The server is gone now, and the cached file still serves.
    expect_identical(resolve_model(url), first)
    expect_identical(normalizePath(dirname(first)), normalizePath(cache))
    expect_match(basename(first), "^[0-9a-f]{16}-tiny-chat\\.gguf$")
    expect_identical(unname(tools::md5sum(first)), model_md5())
    expect_identical(tokenize(model_load(first), "Hello"), c(1L, 15043L))
  })
  unlink(cache, recursive = TRUE)
})

release_real_handles()
