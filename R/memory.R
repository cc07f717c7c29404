#' Memory a model needs, and memory available
#'
#' `estimate_model_memory()` estimates the bytes a model file needs once
#' loaded, without loading it: with our own backend, the size of its tensors
#' plus the cache of a default context plus 64 MiB for compute buffers.
#' `check_memory_available()` tells whether `bytes` bytes of memory are
#' available now (with our own backend: at most MemAvailable of
#' `/proc/meminfo`; `FALSE` when that cannot be read).
#'
#' @param path Path of the model file, a single string (`~` is expanded).
#' @param bytes An amount of memory in bytes: one number from 0 to below
#'   2^64.
#' @return `estimate_model_memory()`: a number. `check_memory_available()`:
#'   `TRUE` or `FALSE`.
#' @examplesIf tormaven::backend_available()
#' need <- estimate_model_memory(tiny_model_path())
#' need / 2^20   # MiB
#' check_memory_available(need)
#' @export
estimate_model_memory <- function(path) {
  .Call(c_r_estimate_model_memory, check_path(path))
}

#' @rdname estimate_model_memory
#' @export
check_memory_available <- function(bytes) {
  .Call(c_r_check_memory_available, check_number(bytes, min = 0, max = 2^64))
}
