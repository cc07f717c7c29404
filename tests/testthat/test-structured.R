# Grammars and log-probabilities on a backend without the generation
# extensions (the fake has none): errors naming what was asked for, before
# anything reaches the backend; plain generation keeps working.

test_that("a backend without the generation extensions refuses grammars and logprobs by name", {
  fresh_fake()
  ctx <- fake_context()
  cases <- list(
    list(args = list(grammar = 'root ::= "a"'), error = "grammars and JSON schemas in generation"),
    list(args = list(logprobs = 2), error = "token log-probabilities (logprobs)"),
    list(args = list(json = TRUE), error = "does not support JSON schemas"),
    list(args = list(json_schema = list(type = "string")), error = "does not support JSON schemas")
  )
  for (case in cases) {
    fake_reset()
    expect_error(do.call(generate, c(list(ctx, 1:3), case$args)), case$error, fixed = TRUE,
                 info = deparse(case$args))
    expect_error(do.call(generate_parallel, c(list(ctx, "x"), case$args)), case$error,
                 fixed = TRUE, info = deparse(case$args))
    # (A handle of an earlier test may be released meanwhile; nothing generates.)
    expect_false(any(grepl("generate", fake_fns())), info = deparse(case$args))
  }
  expect_type(generate(ctx, 1:3, max_tokens = 2, seed = 1), "character")
})

collect_file_handles()
