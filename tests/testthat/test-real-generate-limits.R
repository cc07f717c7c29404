# Generation settings at the edges end in a text, without runaway memory.

test_that("a repetition window beyond the context means the whole context", {
  use_real_backend()
  ctx <- real_context()
  ids <- tokenize(real_model(), "Hello world", parse_special = TRUE)
  settings <- list(max_tokens = 16L, temperature = 0, repeat_penalty = 1.3)
  whole <- do.call(generate, c(list(ctx, ids, repeat_last_n = -1L), settings))
  started <- Sys.time()
  huge <- do.call(generate, c(list(ctx, ids, repeat_last_n = .Machine$integer.max), settings))
  many <- do.call(generate_parallel, c(list(ctx, rep("Hello world", 8),
                                            repeat_last_n = .Machine$integer.max), settings))
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 60)
  expect_identical(huge, whole)
  expect_length(many, 8)
  expect_true(all(validUTF8(c(huge, many))))
})

test_that("a tiny positive temperature draws the most likely tokens, as greedy does", {
  use_real_backend()
  ctx <- real_context()
  ids <- tokenize(real_model(), "Once upon a time")
  greedy <- generate(ctx, ids, max_tokens = 12L, temperature = 0)
  # From temperatures whose division overflows a float (10 / 1e-40 is
  # infinite) to ones that do not but leave no room for a second choice.
  # Every token stays a candidate (top_k and top_p off): the draw alone decides.
  for (temperature in c(1e-44, 1e-40, 1e-38, 1e-30)) {
    label <- paste("temperature", temperature)
    for (seed in c(1L, 7L)) {
      one <- generate(ctx, ids, max_tokens = 12L, temperature = temperature, seed = seed,
                      top_k = 0L, top_p = 1)
      expect_identical(as.character(one), as.character(greedy), info = label)
    }
    both <- generate_parallel(ctx, c("Once upon a time", "Once upon a time"), max_tokens = 12L,
                              temperature = temperature, seed = 3L, top_k = 0L, top_p = 1)
    expect_identical(as.character(unname(both)), rep(as.character(greedy), 2), info = label)
  }
})

release_real_handles()
