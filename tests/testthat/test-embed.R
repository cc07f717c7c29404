# embed() on a backend without the embedding extension, and without a
# backend: clear R errors before anything reaches a backend.

test_that("a backend without the embedding extension gives an error naming the feature", {
  fresh_fake()
  model <- fake_model()
  fake_reset()
  expect_error(embed(model, "text"),
               "The loaded backend does not support embeddings; install_tormaven() installs one that does.",
               fixed = TRUE)
  expect_identical(fake_log(), list())
  # The rest of the backend keeps working.
  expect_identical(token_bos(model), 1L)
})

test_that("without a backend embed() stops with the not-loaded error", {
  fresh_fake()
  model <- fake_model()
  gc()
  backend_unload()
  expect_error(embed(model, "text"),
               "Backend library is not loaded. Please run install_tormaven() first.", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_embed, NULL, "x", 1L, TRUE, 0L, 0L),
               "Backend library is not loaded. Please run install_tormaven() first.", fixed = TRUE)
  use_fake()
})
