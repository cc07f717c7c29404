# Generation through the real backend with the tiny model. Its weights are
# random, so the texts are gibberish; what is checked is that they are
# reproducible, valid UTF-8, and the same whichever way they are produced.

prompts <- c("Once upon a time", "Grüße aus 世界:", "1, 2, 3,", "The capital of France is")

test_that("the same seed and settings give the same valid UTF-8 text", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  ids <- tokenize(model, "Grüße aus 世界:")
  # Hot sampling over the whole vocabulary draws byte tokens and pieces of
  # characters, which the text must assemble into whole characters.
  hot <- list(max_tokens = 48L, top_k = 0L, top_p = 1, temperature = 5,
              repeat_last_n = 64L, repeat_penalty = 1.1)
  for (seed in c(1L, 7L, 123456L)) {
    first <- do.call(generate, c(list(context, ids), hot, seed = seed))
    again <- do.call(generate, c(list(context, ids), hot, seed = seed))
    expect_type(first, "character")
    expect_length(first, 1L)
    expect_identical(again, first, info = paste("seed", seed))
    expect_true(validUTF8(first), info = paste("seed", seed))
    # Generated text is marked UTF-8 (or ASCII, unmarked).
    expect_true(Encoding(first) %in% c("UTF-8", "unknown"))
    expect_gt(nchar(first, type = "bytes"), 0L)
  }
  # Default settings too.
  expect_identical(generate(context, ids, max_tokens = 16L),
                   generate(context, ids, max_tokens = 16L))
})

test_that("max_tokens bounds the text, and bad prompts are R errors", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  ids <- tokenize(model, "Once upon a time")
  one <- generate(context, ids, max_tokens = 1L, temperature = 0)
  expect_true(nchar(one, type = "bytes") > 0L)
  longer <- generate(context, ids, max_tokens = 8L, temperature = 0)
  expect_true(startsWith(longer, one))
  cases <- list(
    list(label = "empty prompt", ids = integer(),
         message = "the prompt is empty: at least one token is needed"),
    list(label = "id out of range", ids = c(1L, 40000L),
         message = "token id 40000 at position 2 is out of range"),
    list(label = "prompt longer than the context", ids = rep(100L, 600L),
         message = "the prompt has 600 tokens but the context holds only 512"))
  for (case in cases) {
    expect_error(generate(context, case$ids, max_tokens = 2L), case$message, fixed = TRUE,
                 info = case$label)
  }
  # The context still works after the failures.
  expect_identical(generate(context, ids, max_tokens = 8L, temperature = 0), longer)
})

test_that("greedy generate_parallel gives generate's text for each prompt, batched or not", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  greedy <- list(max_tokens = 12L, temperature = 0)
  batched <- do.call(generate_parallel, c(list(context, prompts), greedy, parallel = TRUE))
  one_by_one <- do.call(generate_parallel, c(list(context, prompts), greedy, parallel = FALSE))
  single <- vapply(prompts, function(prompt) {
    do.call(generate, c(list(context, tokenize(model, prompt, add_special = TRUE)), greedy))
  }, "", USE.NAMES = FALSE)
  expect_type(batched, "character")
  expect_length(batched, length(prompts))
  # The texts; the attributes (token counts, stop reasons) differ in shape.
  expect_identical(as.vector(batched), single)
  expect_identical(as.vector(one_by_one), single)
  expect_true(all(validUTF8(batched)))
})

test_that("seeded generate_parallel equals generate per prompt, also beyond n_seq_max", {
  use_real_backend()
  model <- real_model()
  # Two sequences at a time: four prompts go in two waves.
  context <- context_create(model, n_ctx = 512L, n_threads = 1L, n_seq_max = 2L)
  seeded <- list(max_tokens = 10L, top_k = 0L, top_p = 1, temperature = 3, seed = 99L)
  batched <- do.call(generate_parallel, c(list(context, prompts), seeded))
  single <- vapply(prompts, function(prompt) {
    do.call(generate, c(list(context, tokenize(model, prompt, add_special = TRUE)), seeded))
  }, "", USE.NAMES = FALSE)
  expect_identical(as.vector(batched), single)
  expect_identical(as.vector(do.call(generate_parallel,
                                     c(list(context, prompts), seeded, parallel = FALSE))),
                   single)
  expect_true(all(validUTF8(batched)))
  expect_identical(as.vector(generate_parallel(context, character())), character())
})

release_real_handles()
