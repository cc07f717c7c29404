# What generate() and generate_parallel() do at the context's end, on the
# fake backend: the arguments of a context shift, and the warning for a text
# the full context cut before max_tokens. The shift itself runs in
# test-real-context-shift.R.

test_that("context shift arguments are checked, naming the argument", {
  fresh_fake()
  context <- fake_context()
  cases <- list(
    list(args = list(n_keep = 0), error = "`n_keep` must be a single whole number from 1"),
    list(args = list(n_keep = -3), error = "`n_keep` must be a single whole number from 1"),
    list(args = list(n_keep = NA), error = "`n_keep` must be a single whole number from 1"),
    list(args = list(n_keep = 2.5), error = "`n_keep` must be a single whole number from 1"),
    list(args = list(n_keep = "4"), error = "`n_keep` must be a single whole number from 1"),
    list(args = list(n_keep = 1:2), error = "`n_keep` must be a single whole number from 1"),
    list(args = list(context_shift = NA), error = "`context_shift` must be TRUE or FALSE"),
    list(args = list(context_shift = "yes"), error = "`context_shift` must be TRUE or FALSE"),
    list(args = list(max_tokens = 0), error = "context_shift = TRUE needs a positive `max_tokens`"),
    list(args = list(max_tokens = Inf), error = "context_shift = TRUE needs a positive `max_tokens`"))
  for (case in cases) {
    args <- utils::modifyList(list(context_shift = TRUE, max_tokens = 8L), case$args)
    fake_reset()
    expect_error(do.call(generate, c(list(context, 1:3), args)), case$error, fixed = TRUE,
                 label = deparse(case$args))
    expect_error(do.call(generate_parallel, c(list(context, "x"), args)), case$error,
                 fixed = TRUE, label = deparse(case$args))
    expect_length(fake_log("generate_with"), 0L)
  }
  # n_keep without a shift asks for nothing.
  fake_reset()
  generate(context, 1:3, seed = 1L, n_keep = 7L)
  expect_identical(fake_log("generate_with")[[1]]$request[c("context_shift", "n_keep")],
                   list(context_shift = FALSE, n_keep = 0L))
})

test_that("a text the full context cut before max_tokens comes with a warning", {
  fresh_fake()
  context <- fake_context()
  full <- 3L  # TORMAVEN_STOP_CONTEXT_FULL
  fake_script("generate_with", reason = full, pieces = c("a", "b"))
  expect_warning(out <- generate(context, 1:3, seed = 1L, max_tokens = 10L),
                 "the context is full after 2 generated tokens, short of max_tokens = 10",
                 fixed = TRUE)
  expect_identical(attr(out, "stop_reason"), "context_full")
  # Streaming too: the printed text, then the warning.
  expect_warning(expect_output(generate(context, "xy", seed = 1L, stream = TRUE), "ab"),
                 "context_shift = TRUE", fixed = TRUE)
  # Several prompts: the warning numbers the cut ones as the caller gave them.
  expect_warning(generate_parallel(context, c("x", NA, "yz"), seed = 1L),
                 "after 2, 2 generated tokens for prompts 1, 3,", fixed = TRUE)
  # Without a limit of its own, the context's end is the limit asked for:
  # the stop reason says it, no warning.
  for (unlimited in list(0L, Inf, 1e12)) {
    expect_no_warning(out <- generate(context, 1:3, seed = 1L, max_tokens = unlimited))
    expect_identical(attr(out, "stop_reason"), "context_full")
  }
  # A grammar cut by the full context is warned about once, for its grammar.
  fake_script("generate_with", reason = full, pieces = "a", grammar_complete = 0L)
  w <- character()
  withCallingHandlers(generate(context, 1:3, seed = 1L, grammar = "root ::= [a-z]+"),
                      warning = function(c) {
                        w <<- c(w, conditionMessage(c))
                        invokeRestart("muffleWarning")
                      })
  expect_length(w, 1L)
  expect_match(w, "before the grammar was complete", fixed = TRUE)
  # Other stop reasons end quietly.
  for (reason in c(1L, 2L, 4L)) {
    fake_script("generate_with", reason = reason, pieces = "a")
    expect_no_warning(generate(context, 1:3, seed = 1L))
  }
})
