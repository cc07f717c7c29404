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
#' Handles work in processes made by `fork()`, such as the workers of
#' [parallel::mclapply()]: with our own backend, a context used there starts
#' threads of its own (the parent's do not exist in the child), and models,
#' contexts, embeddings and chat sessions give the same results as in the
#' parent. A model whose layers are on a GPU or on RPC servers cannot be
#' used in a forked process (the devices' handles and connections belong to
#' the process that loaded it): that is an error naming the fork; load the
#' model again in the worker, or use [generate_cluster()].
#'
#' Printing a model shows its file, architecture, size, parameter count,
#' vocabulary size and training context; printing a context shows the context
#' size, batch size, threads and sequences the engine actually uses (it may
#' round the context size up: asked for 64 tokens, our own backend uses 256).
#' `format()` gives the same lines as a character vector. These details need a
#' backend with the `model_info` and `context_info` extensions (our own
#' backend has them); otherwise only what R knows is shown.
#'
#' @param path Path of the model file, a single string (`~` is expanded).
#' @param n_gpu_layers Number of layers to offload to a GPU, or to the RPC
#'   servers named by `options(tormaven.rpc_servers = )` (see [rpc]); a
#'   negative number keeps the engine's default. Builds without a GPU ignore
#'   it.
#' @param use_mmap Map the model file into memory instead of reading it.
#'   A mapped model keeps reading its weights from the file: if the file is
#'   rewritten or truncated in place afterwards (say, downloaded again to the
#'   same path), generation stops with an error asking to load the model
#'   again. With `use_mmap = FALSE` the weights are read into memory at load
#'   time (slower to load, and the model's size in RAM); the file may then
#'   change or disappear without affecting the loaded model.
#' @param use_mlock Lock the model's memory so it is not swapped out.
#' @param lora LoRA adapters every context made from the model applies (see
#'   [context_set_lora()]): adapter files with their scales, such as
#'   `c("adapter.gguf" = 1)`; `NULL` for none.
#' @param check_memory Refuse to load when the estimated memory is not
#'   available.
#' @param reserve_mb Memory in MiB to keep free beyond the model's estimate
#'   (see [estimate_model_memory()]); 0 or less means no reserve.
#' @param model A model handle.
#' @param n_ctx Context length in tokens; 0 or less picks the default (2048,
#'   or the model's training context when that is smaller). The engine may
#'   round it up to a multiple of 256: print the context to see the size in
#'   use. A context whose cache would not fit in the available memory is
#'   refused with an error.
#' @param n_batch Largest number of tokens decoded in one step (0: 512); at
#'   most `n_ctx`.
#' @param n_threads Threads used for decoding (0: all cores); at most the
#'   number of cores this process may use. On a machine busy with other work,
#'   1 thread can be much faster than several.
#' @param n_seq_max Largest number of sequences decoded side by side, which
#'   bounds [generate_parallel()] batches (0: 8); at most 256, `n_batch` and
#'   `n_ctx`.
#' @param x A model or context handle.
#' @param ... Ignored.
#' @return `model_load()`, `model_load_safe()`, `context_create()`: a handle
#'   of class "tormaven_model" or "tormaven_context". `format()`: a character
#'   vector of lines; `print()`: `x`, invisibly.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' model
#' ctx <- context_create(model, n_ctx = 64, n_threads = 1)
#' ctx   # the engine's actual context size
#' safe <- model_load_safe(tiny_model_path(), reserve_mb = 0)
#' @export
model_load <- function(path, n_gpu_layers = 0L, use_mmap = TRUE, use_mlock = FALSE, lora = NULL) {
  path <- check_path(path)
  n_gpu_layers <- check_count(n_gpu_layers)
  check_flag(use_mmap)
  check_flag(use_mlock)
  adapters <- check_lora(lora)
  apply_rpc_servers()
  model <- .Call(c_r_model_load, path, n_gpu_layers, use_mmap, use_mlock)
  warn_gpu_layers_unused(model, n_gpu_layers)
  with_lora(model, adapters)
}

#' @rdname model_load
#' @export
model_load_safe <- function(path, n_gpu_layers = 0L, use_mmap = TRUE, use_mlock = FALSE,
                            check_memory = TRUE, reserve_mb = 512L, lora = NULL) {
  path <- check_path(path)
  n_gpu_layers <- check_count(n_gpu_layers)
  check_flag(use_mmap)
  check_flag(use_mlock)
  check_flag(check_memory)
  reserve_mb <- check_count(reserve_mb)
  adapters <- check_lora(lora)
  apply_rpc_servers()
  model <- .Call(c_r_model_load_safe, path, n_gpu_layers, use_mmap, use_mlock, check_memory,
                 reserve_mb)
  warn_gpu_layers_unused(model, n_gpu_layers)
  with_lora(model, adapters)
}

#' @rdname model_load
#' @export
context_create <- function(model, n_ctx = 0L, n_batch = 0L, n_threads = 0L, n_seq_max = 0L) {
  require_handle(model)
  n_ctx <- check_count(n_ctx)
  n_batch <- check_count(n_batch)
  n_threads <- check_count(n_threads)
  n_seq_max <- check_count(n_seq_max)
  context <- .Call(c_r_context_create, model, n_ctx, n_batch, n_threads, n_seq_max)
  remember_context_model(context, model)
  context
}

# Which model a context was made from, for functions that take a context and
# also need its model (its chat template, its tokenizer): the llm_*() verbs.
# A handle carries nothing but its class, so the package keeps the pairs,
# keyed by the context's address, as weak references from the context to
# the model: the entry keeps the model only while the context lives, and
# both go in the same collection (a strong reference would keep the model
# one collection longer, past a change of backend). Entries whose context
# has gone are dropped as new ones come.
context_models <- new.env(parent = emptyenv())

handle_address <- function(x) deparse(x)

remember_context_model <- function(context, model) {
  for (key in ls(context_models, all.names = TRUE)) {
    if (is.null(rlang::wref_key(context_models[[key]]))) rm(list = key, envir = context_models)
  }
  assign(handle_address(context), rlang::new_weakref(context, model), envir = context_models)
  invisible(context)
}

# The model of a live context from context_create(), or NULL.
context_model <- function(context) {
  if (!handle_is_live(context)) return(NULL)
  ref <- context_models[[handle_address(context)]]
  if (is.null(ref) || !identical(rlang::wref_key(ref), context)) return(NULL)
  rlang::wref_value(ref)
}

# A handle is released once its address is null: compare it with a null
# external pointer of the same class.
handle_is_live <- function(x) {
  null <- methods::new("externalptr")
  attributes(null) <- attributes(x)
  !identical(x, null)
}

# The backend's facts about a live handle as a named character vector, or
# NULL when the backend cannot tell (no such extension, not loaded).
handle_facts <- function(x) {
  if (!handle_is_live(x)) return(NULL)
  facts <- function() {
    if (inherits(x, "tormaven_model")) .Call(c_r_model_info, x) else .Call(c_r_context_info, x)
  }
  tryCatch(mark_utf8(facts()), error = function(e) NULL)
}

# 1234567 -> "1.2M"; 2.5e9 -> "2.5B".
format_count <- function(n) {
  units <- c("", "K", "M", "B", "T")
  i <- max(1, min(length(units), floor(log10(max(n, 1)) / 3) + 1))
  paste0(format(signif(n / 1000^(i - 1), 3)), units[i])
}

format_bytes <- function(n) {
  format(structure(n, class = "object_size"), units = "auto", standard = "SI", digits = 3)
}

# A fact an older backend may not report: NA then.
fact <- function(facts, key) if (key %in% names(facts)) facts[[key]] else NA_character_

# "  label: value" lines for the values that are known.
fact_lines <- function(labels, values) {
  known <- !is.na(values) & nzchar(values)
  sprintf("  %-17s %s", paste0(labels[known], ":"), values[known])
}

#' @rdname model_load
#' @export
format.tormaven_model <- function(x, ...) {
  if (!handle_is_live(x)) return("<tormaven_model> (released)")
  f <- handle_facts(x)
  if (is.null(f)) return("<tormaven_model>")
  number <- function(key) suppressWarnings(as.numeric(f[key]))
  file <- f[["path"]]
  if (identical(f["trained"], c(trained = "true"))) {
    file <- paste(file, "(trained since it was loaded; model_save() writes it)")
  }
  c(paste("<tormaven_model>", basename(f[["path"]])),
    fact_lines(c("file", "architecture", "description", "size", "parameters", "vocabulary",
                 "training context", "pooling", "LoRA adapters"),
               c(file, f[["architecture"]], f[["description"]],
                 format_bytes(number("size_bytes")), format_count(number("n_params")),
                 paste(f[["n_vocab"]], "tokens"), paste(f[["n_ctx_train"]], "tokens"),
                 fact(f, "pooling"), format_lora(fact(f, "lora")))))
}

#' @rdname model_load
#' @export
format.tormaven_context <- function(x, ...) {
  if (!handle_is_live(x)) return("<tormaven_context> (released)")
  f <- handle_facts(x)
  if (is.null(f)) return("<tormaven_context>")
  c("<tormaven_context>",
    fact_lines(c("context size", "batch size", "threads", "sequences", "cache holds",
                 "LoRA adapters"),
               c(paste(f[["n_ctx"]], "tokens"), paste(f[["n_batch"]], "tokens"),
                 f[["n_threads"]], f[["n_seq_max"]],
                 if (is.na(fact(f, "cached_tokens"))) NA else paste(fact(f, "cached_tokens"), "tokens"),
                 format_lora(fact(f, "lora")))))
}

#' @rdname model_load
#' @export
print.tormaven_model <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @rdname model_load
#' @export
print.tormaven_context <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}
