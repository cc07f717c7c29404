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

release_real_handles()
