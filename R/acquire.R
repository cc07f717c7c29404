#' Download a model or resolve a model reference
#'
#' `download_model()` fetches `url` (http, https or file; redirects to http
#' or https are followed; an HTTP status of 400 or more is an error) into
#' `path`. The
#' transfer is written to a temporary file next to `path` and renamed only
#' when complete, so a failed transfer leaves nothing at `path`; TLS
#' certificates are verified.
#'
#' `resolve_model()` turns a reference into the path of a local model file:
#' an existing local path becomes its absolute path; a URL becomes a file in
#' the package's model cache (see [tormaven_cache_dir()]), downloaded the
#' first time only.
#'
#' @param url A URL, a single string.
#' @param path Where to write the file, a single string.
#' @param show_progress Show the transfer's progress on stderr: `TRUE` or
#'   `FALSE`.
#' @param reference A local path or a URL, a single string.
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
#' }
#' @export
download_model <- function(url, path, show_progress = FALSE) {
  .Call(c_r_download_model, url, path, show_progress)
  invisible(NULL)
}

#' @rdname download_model
#' @export
resolve_model <- function(reference) {
  with_model_cache(.Call(c_r_resolve_model, reference))
}
