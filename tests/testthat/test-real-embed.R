# Embeddings through the real backend, on three small models the backend
# build makes beside the tiny chat model: the chat model itself (a llama
# decoder that declares no pooling), a BERT-style encoder that declares
# first-token pooling, and a llama decoder that declares last-token pooling.
# Their weights are random; what is checked is the shape, reproducibility,
# and that every way of computing the same vectors gives the same numbers.

embed_models <- data.frame(
  file = c("tiny-chat.gguf", "tiny-bert.gguf", "tiny-embed.gguf"),
  declared = c("mean", "cls", "last"),
  stringsAsFactors = FALSE
)
embed_env <- new.env(parent = emptyenv())

# One handle per model file for the whole file; released at its end.
embed_model <- function(file) {
  if (is.null(embed_env[[file]])) {
    path <- file.path(dirname(real_model_path()), file)
    embed_env[[file]] <- model_load(path)
  }
  embed_env[[file]]
}

texts <- c(a = "The cat sat on the mat.", b = "Grüße aus 世界", c = "1, 2, 3",
           d = "A rather longer sentence, with several words in it, to pool over.")
row_norms <- function(x) sqrt(rowSums(x^2))
# One thread, the fastest on a shared machine; the value without its
# "pooling" attribute (checked on its own), so values compare directly.
embed1 <- function(...) {
  e <- embed(..., n_threads = 1L)
  attr(e, "pooling") <- NULL
  e
}

test_that("one row per text, named, of the model's width, with the declared pooling", {
  use_real_backend()
  for (i in seq_len(nrow(embed_models))) {
    info <- embed_models$file[i]
    model <- embed_model(info)
    e <- embed(model, texts, n_threads = 1L)
    expect_identical(attr(e, "pooling"), embed_models$declared[i], info = info)
    attr(e, "pooling") <- NULL
    expect_true(is.matrix(e) && is.double(e), info = info)
    expect_identical(dim(e), c(4L, 64L), info = info)
    expect_identical(rownames(e), names(texts), info = info)
    expect_true(all(is.finite(e)), info = info)
    # Different texts, different vectors.
    expect_gt(min(dist(e)), 1e-3)
    # Unnamed texts give no row names; no texts give no rows.
    expect_null(rownames(embed1(model, unname(texts))), info = info)
    expect_identical(dim(embed1(model, character())), c(0L, 64L), info = info)
  }
})

test_that("the same texts give the same numbers, batched or one at a time", {
  use_real_backend()
  for (file in embed_models$file) {
    model <- embed_model(file)
    for (pooling in c("model", "mean", "cls", "last")) {
      info <- paste(file, pooling)
      together <- embed1(model, texts, pooling)
      expect_identical(embed1(model, texts, pooling), together, info = info)
      alone <- t(vapply(texts, function(x) embed1(model, x, pooling)[1, ], numeric(64)))
      expect_equal(alone, together, tolerance = 1e-5, info = info)
      # Reversed order: each text keeps its own vector.
      expect_equal(embed1(model, rev(texts), pooling)[names(texts), ], together,
                   tolerance = 1e-5, info = info)
    }
  }
})

test_that("many texts are split into batches by tokens and by sequences", {
  use_real_backend()
  model <- embed_model("tiny-bert.gguf")
  # A 64-token context holds at most 64 sequences per batch: 150 texts of
  # 4 to 14 tokens need several batches on both counts.
  many <- vapply(1:150, function(i) paste(rep(c("alpha", "beta", "gamma")[i %% 3 + 1], i %% 7 + 1),
                                          collapse = " "), "")
  e <- embed1(model, many, n_ctx = 64L)
  expect_identical(dim(e), c(150L, 64L))
  for (i in c(1L, 2L, 64L, 65L, 100L, 150L)) {
    # Full batches take the engine's half-precision matrix path, so the
    # numbers agree to about 1e-4 rather than to the last bit.
    expect_equal(e[i, ], embed1(model, many[i], n_ctx = 64L)[1, ], tolerance = 1e-3, info = i)
  }
})

test_that("normalize gives unit rows, the same directions as the raw vectors", {
  use_real_backend()
  for (file in embed_models$file) {
    model <- embed_model(file)
    unit <- embed1(model, texts)
    raw <- embed1(model, texts, normalize = FALSE)
    expect_equal(unname(row_norms(unit)), rep(1, 4), tolerance = 1e-6, info = file)
    expect_true(any(abs(row_norms(raw) - 1) > 1e-3), info = file)
    expect_equal(unit, raw / row_norms(raw), tolerance = 1e-5, info = file)
  }
})

test_that("mean, cls and last pool the per-token vectors of pooling none", {
  use_real_backend()
  for (file in embed_models$file) {
    model <- embed_model(file)
    tokens <- embed(model, texts, "none", normalize = FALSE, n_threads = 1L)
    expect_type(tokens, "list")
    expect_identical(names(tokens), names(texts))
    expect_identical(attr(tokens, "pooling"), "none")
    pooled <- list(mean = function(m) colMeans(m), cls = function(m) m[1, ],
                   last = function(m) m[nrow(m), ])
    for (pooling in names(pooled)) {
      expected <- t(vapply(tokens, pooled[[pooling]], numeric(64)))
      expect_equal(embed1(model, texts, pooling, normalize = FALSE), expected,
                   tolerance = 1e-4, info = paste(file, pooling))
    }
    # Normalised per token.
    unit <- embed1(model, texts[1], "none")[[1]]
    expect_equal(row_norms(unit), rep(1, nrow(unit)), tolerance = 1e-6, info = file)
  }
})

test_that("NA gives a row of NA and leaves the other rows alone; empty strings embed", {
  use_real_backend()
  for (file in embed_models$file) {
    model <- embed_model(file)
    with_na <- c(x = "The cat sat on the mat.", y = NA, z = "", w = "1, 2, 3")
    e <- embed1(model, with_na)
    expect_identical(rownames(e), names(with_na))
    expect_true(all(is.na(e["y", ])), info = file)
    expect_true(all(is.finite(e[c("x", "z", "w"), ])), info = file)
    expect_equal(e[c("x", "w"), ], embed1(model, with_na[c("x", "w")]), tolerance = 1e-5,
                 info = file)
    # The empty string is its special tokens alone: a vector of its own.
    expect_equal(e["z", ], embed1(model, "")[1, ], tolerance = 1e-5, info = file)
    expect_true(all(is.na(embed1(model, NA_character_))), info = file)
    expect_true(all(is.na(embed1(model, NA))), info = file)
    none <- embed1(model, with_na, "none")
    expect_true(all(is.na(none$y)) && nrow(none$y) == 1, info = file)
  }
})

test_that("bad input gives clear R errors and the model stays usable", {
  use_real_backend()
  model <- embed_model("tiny-chat.gguf")
  cases <- list(
    list(call = quote(embed1(model, strrep("word ", 600))),
         error = "text 1 has 602 tokens but the embedding context holds only 512"),
    list(call = quote(embed1(model, c("ok", strrep("word ", 100)), n_ctx = 64L)),
         error = "text 2 has 102 tokens but the embedding context holds only 64"),
    list(call = quote(embed1(model, texts, pooling = "max")), error = "should be one of"),
    list(call = quote(embed1(model, 1:3)), error = "`texts` must be a character vector, not integer of length 3."),
    list(call = quote(embed1(model, texts, normalize = NA)), error = "`normalize` must be TRUE or FALSE, not NA."),
    list(call = quote(embed1(model, texts, "mean", TRUE, 5)), error = "unused argument"),
    list(call = quote(embed(model, texts, n_ctx = 1.5)), error = "`n_ctx` must be a single whole number"),
    list(call = quote(embed1(model, texts, n_ctx = 513L)),
         error = "n_ctx 513 is larger than the model's training context (512 tokens)"),
    list(call = quote(embed1(real_context(), texts)), error = "Invalid model handle")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$error, fixed = TRUE, info = deparse(case$call))
  }
  expect_identical(dim(embed1(model, texts)), c(4L, 64L))
})

test_that("each pooling keeps working after another one was used", {
  use_real_backend()
  model <- embed_model("tiny-bert.gguf")
  first <- embed1(model, texts, "cls")
  embed1(model, texts, "mean", n_ctx = 128L)
  embed1(model, texts, "none")
  expect_identical(embed1(model, texts, "cls"), first)
})

rm(list = ls(embed_env), envir = embed_env)
release_real_handles()
