#' Download a model or resolve a model reference
#'
#' `download_model()` fetches `url` (http, https or file; redirects to http
#' or https are followed; an HTTP status of 400 or more is an error) into
#' `path`. The
#' transfer is written to a temporary file next to `path` and renamed only
#' when complete, so a failed or interrupted transfer leaves nothing at `path`;
#' TLS certificates are verified.
#'
#' Every transfer is bounded:
#' * by the size the server announced (for `file://`, the file's size), and
#'   by `max_bytes`; a response that would grow beyond either is stopped;
#' * by the free space of the target's file system: a transfer stops when
#'   less than 64 MiB would be left;
#' * in time, by `timeout` for the whole transfer, and by a low-speed limit:
#'   fewer than 1024 bytes a second, on average over a minute, end it;
#' * `file://` reads regular files only (not a FIFO or a device such as
#'   `/dev/zero`).
#'
#' A download must bring what it claims before it is kept: every byte the
#' server announced (`Content-Length`) and no more, and a whole GGUF model
#' file. An HTML page (a login or error page), JSON, a Git LFS pointer, an
#' archive of another model format or a file cut short is refused with an
#' error saying what it looked like, and nothing is kept. To read the
#' whole response, the request asks the server to close the connection
#' after it.
#'
#' Pressing Ctrl-C (or Esc in RStudio) stops a transfer within a fraction of
#' a second and signals R's ordinary interrupt condition; the temporary file
#' is removed. Temporary files (`PATH.part-XXXXXX`) that a killed R session
#' left behind are removed by the next download to the same `path`, once
#' they are a minute old and no process is writing them.
#'
#' `resolve_model()` turns a reference into the path of a local model file:
#' an existing local path becomes its absolute path; a URL becomes a file in
#' the package's model cache (see [tormaven_cache_dir()]), downloaded the
#' first time only, with the same limits and checks as `download_model()`.
#' A cached file is checked again before it is handed out: one that is not
#' a whole GGUF model file (damaged since, or kept by an older version) is
#' downloaded anew.
#'
#' @section Models by name:
#' `resolve_model()` also takes a model on the Hugging Face hub by name, as
#' llama.cpp's `-hf` option does:
#' * `"hf:owner/repo:Q4_K_M"`: the file of that quantisation in the
#'   repository (the case does not matter);
#' * `"hf:owner/repo"`: `Q4_K_M` when the repository has it, else `Q8_0`,
#'   else its first model file;
#' * `"hf:owner/repo/path/file.gguf"`: that file;
#' * the same after `"hf.co/"` or `"huggingface.co/"` instead of `"hf:"` (the
#'   form other tools print).
#'
#' The choice is llama.cpp's own code, compiled into the backend: the hub's
#' API lists the repository's files at its current commit. A model split in
#' parts (`name-00001-of-00003.gguf`, ...) is fetched whole, and the path of
#' its first part is returned ([model_load()] finds the others beside it).
#' Each file is checked against the SHA-256 the hub lists before it is kept;
#' an interrupted download (Ctrl-C, a lost connection) leaves its partial
#' file, and the next call continues it instead of starting over.
#'
#' The files are kept in the hub's own cache layout, in the folder `hub` of
#' the package's model cache, or where `LLAMA_CACHE`, `HF_HUB_CACHE` or
#' `HF_HOME` (its folder `hub`) says, so a cache shared with llama.cpp or the
#' hub's Python tools serves all of them. A model already there is used
#' without a download; when the hub cannot be reached, what the cache holds
#' for the reference is used. `offline = TRUE` never reaches for the network
#' and uses only the cache (also for URLs).
#'
#' The hub is `https://huggingface.co/`, or the address in the environment
#' variable `MODEL_ENDPOINT` (or `HF_ENDPOINT`), as llama.cpp reads them, so
#' a mirror works. Gated and private repositories need an access token:
#' `token` (by default the environment variable `HF_TOKEN`) is sent to the
#' hub's own host only, and never written to the cache or shown in messages.
#'
#' @param url A URL, a single string.
#' @param path Where to write the file, a single string (not `NA`).
#' @param show_progress Show a progress bar (from the cli package) on the R
#'   console while a file is downloaded: `TRUE` or `FALSE`. On by default in
#'   interactive sessions.
#' @param max_bytes The most bytes the download may bring, a single positive
#'   number; `Inf` (the default) for no limit beyond the announced size and
#'   the free disk space.
#' @param timeout The deadline for the whole transfer in seconds, a single
#'   positive number; `Inf` for none. The default is one day.
#' @param reference A local path, a URL or a model hub reference (see
#'   "Models by name"), a single string (not `NA`).
#' @param token An access token for the model hub, a single string; `""`
#'   for none.
#' @param offline Use only what the cache holds, `TRUE` or `FALSE`: nothing
#'   is downloaded and the hub is not asked.
#' @return `download_model()`: `NULL`, invisibly. `resolve_model()`: the
#'   local path, a character vector of length 1.
#' @examplesIf tormaven::backend_available()
#' # A file URL works like any other; the small model stands in for a real one.
#' url <- paste0("file://", normalizePath(tiny_model_path()))
#' path <- tempfile(fileext = ".gguf")
#' download_model(url, path)
#' file.size(path)
#' resolve_model(path)   # an existing local path
#' unlink(path)
#' \dontrun{
#' resolve_model("https://example.org/models/model.gguf")   # downloaded once, then cached
#' resolve_model("hf:ggml-org/SmolLM3-3B-GGUF:Q4_K_M")       # a quantisation, by name
#' resolve_model("hf:ggml-org/SmolLM3-3B-GGUF", offline = TRUE)  # from the cache only
#' }
#' @export
download_model <- function(url, path, show_progress = interactive(), max_bytes = Inf,
                           timeout = 86400) {
  check_not_na(url, "url")
  check_not_na(path, "path")
  limits <- download_limits(show_progress, max_bytes, timeout)
  progress <- download_progress(show_progress, environment())
  .Call(c_r_download_model_with, utf8_if_text(url), utf8_if_text(path), progress, limits[[1]], limits[[2]], limits[[3]],
        limits[[4]])
  invisible(NULL)
}

#' @rdname download_model
#' @export
resolve_model <- function(reference, show_progress = interactive(), max_bytes = Inf,
                          timeout = 86400, token = Sys.getenv("HF_TOKEN"), offline = FALSE) {
  check_not_na(reference, "reference")
  limits <- download_limits(show_progress, max_bytes, timeout)
  # Without the call: it may show a token written into it.
  if (!is.character(token) || length(token) != 1 || is.na(token)) {
    stop("`token` must be a single string (\"\" for none)", call. = FALSE)
  }
  if (!is.logical(offline) || length(offline) != 1 || is.na(offline)) {
    stop("`offline` must be TRUE or FALSE", call. = FALSE)
  }
  progress <- download_progress(show_progress, environment())
  path <- with_model_cache(.Call(c_r_resolve_model_ex, utf8_if_text(reference), progress,
                                 limits[[1]], limits[[2]], limits[[3]], limits[[4]],
                                 enc2utf8(token), offline))
  mark_utf8(path)
}

# An NA string would reach the backend as the two letters "NA" (a file named
# NA, or a reference to one).
check_not_na <- function(x, name) {
  if (is.character(x) && length(x) == 1 && is.na(x)) {
    stop(sprintf("`%s` is NA; give a file path or URL", name), call. = FALSE)
  }
}

# The limits as the native routine takes them: c(max_bytes,
# timeout_seconds, low_speed_bytes, low_speed_seconds), 0 for the backend's
# default, a negative timeout for none.
download_limits <- function(show_progress, max_bytes, timeout,
                            low_speed_bytes = 0, low_speed_seconds = 0) {
  if (!is.logical(show_progress) || length(show_progress) != 1 || is.na(show_progress)) {
    stop("`show_progress` must be TRUE or FALSE", call. = FALSE)
  }
  positive <- function(x, name) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x <= 0) {
      stop(sprintf("`%s` must be a single positive number (Inf for no limit)", name),
           call. = FALSE)
    }
    as.double(x)
  }
  max_bytes <- positive(max_bytes, "max_bytes")
  timeout <- positive(timeout, "timeout")
  # The default (one day) is the backend's own default, sent as 0 so that a
  # backend without the download extensions still serves a plain call.
  c(if (is.infinite(max_bytes)) 0 else max_bytes,
    if (is.infinite(timeout)) -1 else if (timeout == 86400) 0 else timeout,
    low_speed_bytes, low_speed_seconds)
}

# The function the native library calls with the bytes received and the
# announced total (0 when unknown): it draws a cli progress bar that belongs
# to the calling function's frame `envir` (cli closes it when that frame
# ends); a model in several files gets one bar per file (the count starts
# again). Answers TRUE to go on, or the message of an error to stop.
download_progress <- function(show_progress, envir) {
  if (!show_progress) return(NULL)
  bar <- NULL
  last <- list(done = 0, total = 0)
  function(done, total) {
    tryCatch({
      known <- total > 0
      if (!is.null(bar) && (done < last$done || total != last$total)) {
        cli::cli_progress_done(id = bar, .envir = envir)
        bar <<- NULL
      }
      last <<- list(done = done, total = total)
      if (is.null(bar)) {
        format <- if (known) {
          "downloading {cli::pb_bar} {cli::pb_current_bytes}/{cli::pb_total_bytes} {cli::pb_rate_bytes} {cli::pb_eta}"
        } else {
          "downloading {cli::pb_current_bytes} {cli::pb_rate_bytes}"
        }
        bar <<- cli::cli_progress_bar(total = if (known) total else NA, format = format,
                                      clear = FALSE, .envir = envir)
      }
      cli::cli_progress_update(id = bar, set = done, .envir = envir)
      TRUE
    }, error = function(e) conditionMessage(e))
  }
}
