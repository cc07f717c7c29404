#' Load a model and create an inference context
#'
#' `model_load()` loads a model file (for our own backend: a GGUF file) and
#' returns a model handle of class "tormaven_model". `model_load_safe()` first
#' checks, when `check_memory` is `TRUE`, that the memory the model needs plus
#' `reserve_mb` MiB is available, and refuses to load it otherwise.
#' `context_create()` makes an inference context of class "tormaven_context"
#' from a model; generation runs on a context.
#'
#' Handles release their backend object when R collects them; there is no
#' function to free them by hand. Our own backend keeps a model alive while
#' contexts made from it exist, so the order in which R collects them does
#' not matter.
#'
#' @param path Path of the model file, a single string.
#' @param n_gpu_layers Number of layers to offload to a GPU, or to the RPC
#'   servers named by `options(tormaven.rpc_servers = )` (see [rpc]); a
#'   negative number keeps the engine's default. Builds without a GPU ignore
#'   it.
#' @param use_mmap Map the model file into memory instead of reading it.
#' @param use_mlock Lock the model's memory so it is not swapped out.
#' @param check_memory Refuse to load when the estimated memory is not
#'   available.
#' @param reserve_mb Memory in MiB to keep free beyond the model's estimate
#'   (see [estimate_model_memory()]); 0 or less means no reserve.
#' @param model A model handle.
#' @param n_ctx Context length in tokens; 0 or less picks the default (2048,
#'   or the model's training context when that is smaller). The engine may
#'   round it up to a multiple of 256.
#' @param n_batch Largest number of tokens decoded in one step (0: 512).
#' @param n_threads Threads used for decoding (0: all cores). On a machine
#'   busy with other work, 1 thread can be much faster than several.
#' @param n_seq_max Largest number of sequences decoded side by side, which
#'   bounds [generate_parallel()] batches (0: 8).
#' @return A handle of class "tormaven_model" or "tormaven_context".
#' @export
model_load <- function(path, n_gpu_layers = 0L, use_mmap = TRUE, use_mlock = FALSE) {
  apply_rpc_servers()
  .Call(c_r_model_load, path, n_gpu_layers, use_mmap, use_mlock)
}

#' @rdname model_load
#' @export
model_load_safe <- function(path, n_gpu_layers = 0L, use_mmap = TRUE, use_mlock = FALSE,
                            check_memory = TRUE, reserve_mb = 512L) {
  apply_rpc_servers()
  .Call(c_r_model_load_safe, path, n_gpu_layers, use_mmap, use_mlock, check_memory, reserve_mb)
}

#' @rdname model_load
#' @export
context_create <- function(model, n_ctx = 0L, n_batch = 0L, n_threads = 0L, n_seq_max = 0L) {
  .Call(c_r_context_create, model, n_ctx, n_batch, n_threads, n_seq_max)
}

# A handle is released once its address is null: compare it with a null
# external pointer of the same class.
handle_is_live <- function(x) {
  null <- methods::new("externalptr")
  attributes(null) <- attributes(x)
  !identical(x, null)
}

#' @export
print.tormaven_model <- function(x, ...) {
  cat("<tormaven_model>", if (!handle_is_live(x)) "(released)", "\n")
  invisible(x)
}

#' @export
print.tormaven_context <- function(x, ...) {
  cat("<tormaven_context>", if (!handle_is_live(x)) "(released)", "\n")
  invisible(x)
}
