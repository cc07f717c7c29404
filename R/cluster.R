#' Generate text for many prompts on an R cluster
#'
#' `generate_cluster()` shares the prompts out among the workers of a
#' `parallel` cluster (PSOCK or fork, on this machine or others). Each worker
#' loads the model once (handles cannot cross processes: the model is named
#' by its file path, which must be valid on every worker), creates a context
#' and runs [generate_parallel()] on its chunks of prompts; the texts come
#' back in the order of `prompts`, with their names. Each text equals what
#' `generate_parallel()` gives in one process for the same settings and
#' `seed`, because every prompt is sampled on its own (when `seed` is not
#' given, one is drawn here from R's random numbers, so `set.seed()` makes a
#' run reproducible).
#'
#' Workers keep the loaded model between calls: a second call with the same
#' model and settings starts at once. On a cluster of machines, make the
#' cluster with `parallel::makePSOCKcluster(c("host1", "host2"))` (R
#' started over ssh), install tormaven and its backend on each machine, and
#' give a path that exists on each; any `future` backend works the same way
#' through `future.apply` around `generate_parallel()`.
#'
#' What limits it: each worker pays for loading the model and holds its own
#' copy in memory; the gain is in prompts answered at once, not in the
#' speed of one prompt.
#'
#' @param cl A cluster from `parallel::makeCluster()` and friends.
#' @param model Path of the model file (as seen by the workers).
#' @param prompts A character vector of prompts.
#' @param ... Settings passed to [generate_parallel()] (`max_tokens`,
#'   `temperature`, `seed`, ...).
#' @param chunk_size Prompts per chunk handed to a worker; by default the
#'   prompts are split evenly, one chunk per worker.
#' @param model_args,context_args Lists of further arguments to
#'   [model_load()] and [context_create()] on the workers.
#' @return A character vector with one text per prompt, named as `prompts`.
#' @examples
#' \dontrun{
#' cl <- parallel::makePSOCKcluster(2)
#' texts <- generate_cluster(cl, demo_model_path(), c(a = "And God said,", b = "Blessed are"),
#'                           max_tokens = 8, temperature = 0)
#' parallel::stopCluster(cl)
#' }
#' @export
generate_cluster <- function(cl, model, prompts, ..., chunk_size = NULL,
                             model_args = list(), context_args = list()) {
  if (!inherits(cl, "cluster")) stop("`cl` must be a cluster from the parallel package", call. = FALSE)
  if (inherits(model, "tormaven_model")) {
    stop("`model` must be the model's file path: handles cannot cross processes", call. = FALSE)
  }
  if (!is.character(model) || length(model) != 1 || is.na(model)) {
    stop("`model` must be a single file path", call. = FALSE)
  }
  if (!is.character(prompts)) stop("`prompts` must be a character vector", call. = FALSE)
  if (!is.list(model_args) || !is.list(context_args)) {
    stop("`model_args` and `context_args` must be lists", call. = FALSE)
  }
  settings <- list(...)
  if (is.null(settings$seed)) settings$seed <- sample.int(2147483646L, 1L)
  n <- length(prompts)
  if (n == 0) return(stats::setNames(character(), names(prompts)))
  if (is.null(chunk_size)) chunk_size <- ceiling(n / length(cl))
  chunk_size <- as.integer(chunk_size)
  if (length(chunk_size) != 1 || is.na(chunk_size) || chunk_size < 1) {
    stop("`chunk_size` must be a positive whole number", call. = FALSE)
  }
  chunks <- split(seq_len(n), ceiling(seq_len(n) / chunk_size))
  job <- list(model = path.expand(model), model_args = model_args,
              context_args = context_args, settings = settings)
  texts <- parallel::clusterApplyLB(cl, chunks, function(index, job, prompts) {
    tormaven::cluster_generate_chunk(job, unname(prompts[index]))
  }, job = job, prompts = prompts)
  out <- unlist(texts, use.names = FALSE)
  names(out) <- names(prompts)
  out
}

#' @rdname generate_cluster
#' @param job What a worker is asked to do (internal).
#' @keywords internal
#' @export
cluster_generate_chunk <- function(job, prompts) {
  key <- paste(deparse(job[c("model", "model_args", "context_args")]), collapse = "")
  state <- cluster_worker
  if (!identical(state$key, key)) {
    state$context <- NULL
    state$model <- do.call(model_load, c(list(job$model), job$model_args))
    state$context <- do.call(context_create, c(list(state$model), job$context_args))
    state$key <- key
  }
  do.call(generate_parallel, c(list(state$context, prompts), job$settings))
}

# The model and context a cluster worker keeps between chunks.
cluster_worker <- new.env(parent = emptyenv())
