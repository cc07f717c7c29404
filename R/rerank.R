#' Reranking: how well documents answer a query
#'
#' `rerank()` scores each document for a query with a reranking model (a
#' cross-encoder such as the bge-reranker or Qwen3-Reranker models): the
#' model reads the query and the document together and its own relevance
#' head gives a score. Higher is more relevant; the scores are the head's raw
#' output (a logit), comparable between the documents of one call. A model
#' that is not a reranker (one that does not declare pooling "rank") is
#' refused; [embed()] refuses rerankers.
#'
#' Each query and document pair is laid out as llama.cpp's server lays it
#' out: by the model's own "rerank" template when it has one, else the query
#' and the document between the model's separator tokens. The pairs are
#' decoded together, in batches, in a context the model keeps for later
#' calls (as [embed()] does).
#'
#' @param model A model handle from [model_load()] of a reranking model.
#' @param query The query, a single string.
#' @param documents A character vector of documents (no `NA`).
#' @param ... Not used; named settings follow it.
#' @param n_ctx Largest number of tokens of one query and document together
#'   (0: the model's training context, at most 2048). A longer pair is an
#'   error.
#' @param n_threads Threads used (0: all usable cores).
#' @return A data frame with one row per document, in the order of
#'   `documents`: `document` (its text, or its name when `documents` is
#'   named), `score`, and `rank` (1 for the most relevant).
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path("reranker"))   # random weights: the scores mean nothing
#' docs <- c(paris = "Paris is the capital of France.",
#'           rust = "Iron rusts in water.")
#' rerank(model, "What is the capital of France?", docs)
#' @export
rerank <- function(model, query, documents, ..., n_ctx = 0L, n_threads = 0L) {
  if (...length() > 0) {
    stop("rerank(): unused argument", if (...length() > 1) "s", " in `...`", call. = FALSE)
  }
  require_handle(model)
  check_string(query)
  check_character(documents)
  if (anyNA(documents)) argument_error("documents", "documents without NA", documents)
  n_ctx <- check_count(n_ctx, min = 0)
  n_threads <- check_count(n_threads, min = 0)
  scores <- .Call(c_r_rerank, model, enc2utf8(query), enc2utf8(unname(documents)), n_ctx, n_threads)
  data.frame(document = if (is.null(names(documents))) unname(documents) else names(documents),
             score = scores,
             rank = rank(-scores, ties.method = "first", na.last = "keep"),
             stringsAsFactors = FALSE)
}
