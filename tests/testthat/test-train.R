# finetune() over the fake backend's train extension: what the glue does
# with the backend's answer (the handle takes the trained model, the old one
# is released once, the records become the curve) and the argument checks.

train_args <- function(model, ...) {
  args <- list(model, "some text", character(), 0.05, 2L, 256L, 256L, 1e-3, 1e-4, 0, 42L, 0L,
               NULL, tempdir(), NULL)
  changes <- list(...)
  args[as.integer(names(changes))] <- changes
  args
}
call_train <- function(...) do.call(.Call, c(list(getNativeSymbolInfo("c_r_train", "tormaven")),
                                             train_args(...)))

test_that("the handle takes the trained model and the model it held is released once", {
  fresh_fake()
  model <- fake_model()
  before <- fake_address(model)
  fake_reset()
  curve <- finetune(model, c("a", "b"), epochs = 2, learning_rate = c(1e-3, 1e-4), batch = 64,
                    validation = 0.1, progress = FALSE)
  call <- fake_log("train")[[1]]
  expect_identical(call$model, before)
  expect_identical(call[c("n_texts", "first_text", "epochs", "context_length", "batch")],
                   list(n_texts = 2L, first_text = "a", epochs = 2L, context_length = 256L,
                        batch = 64L))
  expect_equal(c(call$learning_rate, call$learning_rate_end, call$validation_share),
               c(as_float(1e-3), as_float(1e-4), 0.1))
  released <- fake_log("model_free")
  expect_length(released, 1)
  expect_identical(released[[1]]$ptr, before)
  expect_true(released[[1]]$known)
  expect_false(identical(fake_address(model), before))
  expect_true(fake_address(model) %in% fake_live())
  expect_s3_class(curve, "tormaven_training")
  expect_equal(curve$train_loss, c(10, 5))
  expect_equal(curve$validation_perplexity, exp(c(11, 5.5)))
  expect_equal(curve$tokens_per_second, c(256, 256))
  expect_identical(curve$complete, c(TRUE, TRUE))
})

test_that("a failed training leaves the handle as it was", {
  fresh_fake()
  model <- fake_model()
  before <- fake_address(model)
  fake_script("train", code = 3L, err = "the model's weights are quantized")
  expect_error(finetune(model, "text", progress = FALSE), "the model's weights are quantized",
               fixed = TRUE)
  fake_script("train", null_out = 1L)
  expect_error(finetune(model, "text", progress = FALSE), "Unexpected NULL result for: training",
               fixed = TRUE)
  expect_identical(fake_address(model), before)
  expect_length(fake_log("model_free"), 0)
})

test_that("a stopped run returns the curve so far with a message", {
  fresh_fake()
  model <- fake_model()
  fake_script("train", epochs_done = 2L, stopped = 1L)
  expect_message(curve <- finetune(model, "text", epochs = 3, progress = FALSE),
                 "Training stopped in epoch 2", fixed = TRUE)
  expect_identical(curve$complete, c(TRUE, FALSE))
})

test_that("a progress function that fails stops training with its error, the model trained", {
  fresh_fake()
  model <- fake_model()
  before <- fake_address(model)
  expect_error(call_train(model, `15` = function(p) stop("display broken")),
               "the progress display failed: .*display broken")
  expect_false(identical(fake_address(model), before))
  expect_error(call_train(model, `15` = function(p) "no room"), "no room", fixed = TRUE)
  seen <- NULL
  call_train(model, `15` = function(p) {
    seen <<- p
    TRUE
  })
  expect_identical(names(seen), c("phase", "epoch", "epochs", "window", "windows", "loss",
                                  "tokens_per_second", "seconds"))
  expect_true(fake_log("train")[[3]]$stopped == FALSE)
  # The progress bar draws from these records without failing.
  expect_no_error(curve <- finetune(model, "text", progress = TRUE))
})

test_that("finetune() refuses bad arguments before the backend, naming them", {
  fresh_fake()
  model <- fake_model()
  fake_reset()
  cases <- list(
    list(list(texts = character()), "`texts` must be a non-empty character vector"),
    list(list(texts = c("a", NA)), "`texts` must not hold NA or empty texts (element 2)"),
    list(list(texts = c("a", "", "b", "")), "(elements 2, 4)"),
    list(list(texts = 1:3), "`texts` must be a non-empty character vector"),
    list(list(epochs = 0), "`epochs` must be a single whole number from 1"),
    list(list(learning_rate = -1), "`learning_rate` must be one or two positive numbers"),
    list(list(learning_rate = c(1, 2, 3)), "`learning_rate` must be one or two positive numbers"),
    list(list(context_length = 100), "`context_length` must be a single whole number from 256"),
    list(list(context_length = 300), "`context_length` must be a multiple of 256"),
    list(list(batch = 100), "`batch` must be a divisor of context_length (256)"),
    list(list(validation = 1), "`validation` must be a single number from 0 to 0.99"),
    list(list(validation = c("held out", NA)), "`validation` must not hold NA"),
    list(list(checkpoint = NA_character_), "`checkpoint` must be a single string (not NA)"),
    list(list(weight_decay = 2), "`weight_decay` must be a single number from 0 to 1"),
    list(list(n_threads = -1), "`n_threads` must be a single whole number from 0"))
  for (case in cases) {
    args <- utils::modifyList(list(model = model, texts = "text", progress = FALSE), case[[1]])
    expect_error(do.call(finetune, args), case[[2]], fixed = TRUE, class = "tormaven_argument_error",
                 label = names(case[[1]]))
  }
  expect_error(finetune(model, "text", progress = FALSE, extra = 3), "unused argument", fixed = TRUE)
  expect_identical(fake_log(), list())
})
