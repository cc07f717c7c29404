#' Embeddings: texts as numeric vectors
#'
#' `embed()` turns each text into a vector of numbers from the model's hidden
#' states, for clustering, search or classification. The work runs in an
#' embedding context of the model's own (no [context_create()] needed),
#' which the backend keeps with the model for later calls; texts are
#' tokenized with the model's special tokens and decoded together in
#' batches.
#'
#' A reranking model (one that declares pooling "rank") gives no
#' embeddings: `embed()` refuses it; use [rerank()].
#'
#' Pooling turns the vectors of a text's tokens into one:
#' * `"model"`: what the model file declares (sentence-embedding models
#'   declare one); a model that declares none (most text-generation
#'   models) gets `"mean"`.
#' * `"mean"`: the average over the tokens.
#' * `"cls"`: the first token's vector (BERT-style models' `[CLS]`).
#' * `"last"`: the last token's vector (decoder embedding models).
#' * `"none"`: no pooling: one vector per token.
#'
#' @param model A model handle from [model_load()].
#' @param texts A character vector. `NA` gives a row of `NA`; so does a text
#'   that gives no tokens at all (an empty string with a model that adds no
#'   special tokens).
#' @param pooling One of the poolings above.
#' @param normalize Scale every vector to Euclidean length 1 (a zero vector
#'   stays zero), so that dot products are cosine similarities.
#' @param ... Not used; named settings follow it.
#' @param n_ctx Largest number of tokens in one text (0: the model's
#'   training context, at most 2048; never more than the training context).
#'   A longer text is an error.
#' @param n_threads Threads used (0: all usable cores).
#' @return With pooling, a numeric matrix with one row per text (row names
#'   from `names(texts)`) and one column per dimension. With
#'   `pooling = "none"`, a list with one matrix per text (one row per token;
#'   a one-row `NA` matrix for `NA`). Attribute `"pooling"` names the pooling
#'   used.
#' @examples
#' \dontrun{
#' model <- model_load(tiny_model_path())
#' e <- embed(model, c(a = "The cat sat.", b = "A dog ran."))
#' e %*% t(e)  # cosine similarities
#' }
#' @export
embed <- function(model, texts, pooling = c("model", "mean", "cls", "last", "none"),
                  normalize = TRUE, ..., n_ctx = 0L, n_threads = 0L) {
  if (...length() > 0) {
    stop("embed(): unused argument", if (...length() > 1) "s", " in `...`", call. = FALSE)
  }
  require_handle(model)
  if (identical(fact(handle_facts(model), "pooling"), "rank")) {
    stop("`model` is a reranker: it scores documents against a query and gives no embeddings; ",
         "use rerank()", call. = FALSE)
  }
  pooling <- match.arg(pooling)
  if (is.logical(texts) && all(is.na(texts))) texts <- as.character(texts)
  check_character(texts)
  check_flag(normalize)
  n_ctx <- check_count(n_ctx)
  n_threads <- check_count(n_threads)
  codes <- c(model = -1L, none = 0L, mean = 1L, cls = 2L, last = 3L)
  out <- .Call(c_r_embed, model, as_utf8(texts), codes[[pooling]], normalize, n_ctx, n_threads)
  used <- names(codes)[match(attr(out, "pooling"), codes)]
  attr(out, "pooling") <- NULL
  if (is.list(out)) names(out) <- names(texts) else rownames(out) <- names(texts)
  attr(out, "pooling") <- used
  out
}
