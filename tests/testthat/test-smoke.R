test_that("the fake backend loads and records calls", {
  use_fake()
  model <- fake_model()
  expect_s3_class(model, "tormaven_model")
  expect_equal(fake_fns(), "model_load")
  expect_equal(token_bos(model), 1L)
})
