# Reranking on the real backend: the tiny reranker (random weights, so the
# scores say nothing about relevance, but they are the model's own head's).

reranker_path <- function() file.path(dirname(real_model_path()), "tiny-reranker.gguf")

test_that("rerank() scores each document with the model's head, as a data frame", {
  use_real_backend()
  model <- model_load(reranker_path())
  docs <- c(paris = "Paris is the capital of France.", iron = "Iron rusts in water.",
            empty = "", long = strrep("word ", 100))
  got <- rerank(model, "What is the capital of France?", docs, n_threads = 1)
  expect_s3_class(got, "data.frame")
  expect_identical(names(got), c("document", "score", "rank"))
  expect_identical(got$document, names(docs))
  expect_true(all(is.finite(got$score)))
  expect_identical(sort(got$rank), seq_along(docs))
  expect_identical(got$rank, rank(-got$score, ties.method = "first"))
  # Each pair is scored on its own: alone, or in another order, the same
  # (up to the last bits of a batch's arithmetic).
  alone <- vapply(unname(docs), function(d) rerank(model, "What is the capital of France?", d)$score, 0)
  expect_equal(unname(alone), got$score, tolerance = 1e-3)
  rev_docs <- rev(docs)
  expect_equal(rerank(model, "What is the capital of France?", rev_docs)$score, rev(got$score),
               tolerance = 1e-3)
  # The query matters.
  other <- rerank(model, "How do metals corrode?", docs)
  expect_gt(max(abs(other$score - got$score)), 1e-4)
  # Unnamed documents are their own labels; none at all gives no rows.
  expect_identical(rerank(model, "q", c("a", "b"))$document, c("a", "b"))
  expect_identical(nrow(rerank(model, "q", character())), 0L)
  release_real_handles()
})

test_that("rerank() and embed() refuse each other's models, and bad arguments", {
  use_real_backend()
  reranker <- model_load(reranker_path())
  expect_error(embed(reranker, "text"), "is a reranker.*use rerank\\(\\)")
  expect_error(rerank(real_model(), "q", "d"), "not a reranker")
  cases <- list(
    list(args = list(query = NA_character_, documents = "d"), message = "`query`"),
    list(args = list(query = "q", documents = c("d", NA)), message = "without NA"),
    list(args = list(query = "q", documents = 1), message = "`documents`"),
    list(args = list(query = "q", documents = "d", n_ctx = -1), message = "`n_ctx`"),
    list(args = list(query = "q", documents = "d", n_ctx = 100000), message = "training context"),
    list(args = list(query = "q", documents = strrep("long text ", 200), n_ctx = 64),
         message = "have [0-9]+ tokens but the reranking context holds only 64"),
    list(args = list(query = "q", documents = "d", 5), message = "unused argument"))
  for (case in cases) {
    expect_error(do.call(rerank, c(list(reranker), case$args)), case$message, info = case$message)
  }
  release_real_handles()
})
