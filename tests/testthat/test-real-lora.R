# LoRA adapters on the real backend: the installed adapter for the tiny
# model, and adapters made by the model tool for other base models.

lora_path <- function() file.path(dirname(real_model_path()), "tiny-lora.gguf")

# The log-probabilities of a short greedy continuation: they move with the
# weights even where the tiny model's text does not.
greedy_logprobs <- function(ctx) {
  g <- generate(ctx, "Once upon a time", max_tokens = 3, temperature = 0, logprobs = 1L)
  attr(g, "logprobs")$logprob
}

test_that("an adapter changes the model's output; scale 0 and removing it give the base model back", {
  use_real_backend()
  model <- model_load(real_model_path())
  ctx <- context_create(model, n_ctx = 64, n_threads = 1)
  base <- greedy_logprobs(ctx)
  context_set_lora(ctx, setNames(1, lora_path()))
  adapted <- greedy_logprobs(ctx)
  expect_gt(max(abs(adapted - base)), 1e-3)
  context_set_lora(ctx, setNames(0, lora_path()))
  expect_equal(greedy_logprobs(ctx), base, tolerance = 1e-4)
  # The adapter at full scale again, then none: the cache is emptied each
  # time, so no value computed under other weights is reused.
  context_set_lora(ctx, lora_path())
  expect_equal(greedy_logprobs(ctx), adapted, tolerance = 1e-5)
  expect_identical(context_set_lora(ctx, NULL), ctx)
  expect_equal(greedy_logprobs(ctx), base, tolerance = 1e-5)
  # An adapter given with the model applies to every context made from it.
  with <- model_load(real_model_path(), lora = setNames(1, lora_path()))
  ctx2 <- context_create(with, n_ctx = 64, n_threads = 1)
  expect_equal(greedy_logprobs(ctx2), adapted, tolerance = 1e-5)
  expect_match(capture.output(print(ctx2)), "LoRA adapters: +tiny-lora.gguf \\(scale 1\\)", all = FALSE)
  expect_match(capture.output(print(with)), "LoRA adapters: +tiny-lora.gguf \\(scale 1\\)", all = FALSE)
  safe <- model_load_safe(real_model_path(), reserve_mb = 0, lora = lora_path())
  expect_equal(greedy_logprobs(context_create(safe, n_ctx = 64, n_threads = 1)), adapted, tolerance = 1e-5)
  release_real_handles()
})

test_that("adapters made for another base model are refused with the reason", {
  use_real_backend()
  wider <- tool_model_path("llama-spm", "5", "--lora=4", "--shape", "128,2,256,4")
  deeper <- tool_model_path("llama-spm", "5", "--lora=4", "--shape", "64,3,128,4")
  bert <- tool_model_path("llama-spm", "5", "--lora=4", "--bert")
  model <- model_load(real_model_path())
  ctx <- context_create(model, n_ctx = 64, n_threads = 1)
  base <- greedy_logprobs(ctx)
  cases <- list(list(file = wider, why = "has incorrect shape"),
                list(file = deeper, why = "does not exist in base model"),
                list(file = bert, why = "arch mismatch"),
                list(file = real_model_path(), why = "expect general.type to be 'adapter'"))
  for (case in cases) {
    expect_error(context_set_lora(ctx, case$file), paste0("does not fit this model.*", case$why),
                 info = case$why)
    expect_error(model_load(real_model_path(), lora = case$file), case$why, info = case$why)
  }
  # The context is as it was.
  expect_equal(greedy_logprobs(ctx), base, tolerance = 1e-5)
  release_real_handles()
})

test_that("the lora argument is checked before anything is loaded", {
  use_real_backend()
  ctx <- context_create(real_model(), n_ctx = 64, n_threads = 1)
  cases <- list(list(lora = 1, message = "adapter files with their scales"),
                list(lora = list(a = "x"), message = "one scale each"),
                list(lora = setNames(NA_real_, lora_path()), message = "finite scales"),
                list(lora = setNames(1, tempfile()), message = "no such adapter file"),
                list(lora = NA_character_, message = "named by adapter files"),
                list(lora = setNames(c(1, 1), c(lora_path(), lora_path())), message = "named twice"))
  for (case in cases) {
    expect_error(context_set_lora(ctx, case$lora), case$message, info = case$message)
  }
  release_real_handles()
})
