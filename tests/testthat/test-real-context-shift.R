# Generation at and past the context's end on the real backend with the tiny
# model: without a shift it stops there, visibly; with context_shift = TRUE
# it goes on to max_tokens, its greedy text up to the first shift being the
# text without one.

# The smallest context the engine makes (it rounds sizes up to 256).
n <- 256L
shift_context <- function() context_create(real_model(), n_ctx = n, n_threads = 1L)

test_that("with context_shift, generation goes on past the context's end to max_tokens", {
  use_real_backend()
  model <- real_model()
  context <- shift_context()
  ids <- tokenize(model, "Once upon a time")
  greedy <- list(context, ids, max_tokens = 400L, temperature = 0)
  expect_warning(plain <- do.call(generate, greedy), sprintf("the context is full after %d generated tokens", n + 1L - length(ids)),
                 fixed = TRUE)
  expect_identical(attr(plain, "stop_reason"), "context_full")
  # The last token is sampled from the last position's logits.
  expect_identical(attr(plain, "n_generated_tokens"), n + 1L - length(ids))
  for (n_keep in c(1L, length(ids), n - 2L)) {
    pieces <- character()
    shifted <- do.call(generate, c(greedy, context_shift = TRUE, n_keep = n_keep,
                                   callback = function(p) {
                                     pieces <<- c(pieces, p)
                                     TRUE
                                   }))
    label <- paste("n_keep", n_keep)
    expect_identical(attr(shifted, "stop_reason"), "max_tokens", label = label)
    expect_identical(attr(shifted, "n_generated_tokens"), 400L, label = label)
    expect_true(startsWith(shifted, plain), label = label)
    expect_gt(nchar(shifted), nchar(plain), label = label)
    expect_true(validUTF8(shifted), label = label)
    expect_identical(paste(pieces, collapse = ""), as.vector(shifted), label = label)
  }
  # The context stays as good as new: the next text is the same as before.
  expect_identical(suppressWarnings(do.call(generate, greedy)), plain)
  # Several prompts, side by side or not: each text is generate()'s.
  prompts <- c("Once upon a time", "1, 2, 3,")
  one_by_one <- vapply(prompts, function(p) {
    as.vector(generate(context, p, max_tokens = 300L, temperature = 0, context_shift = TRUE,
                       n_keep = 3L))
  }, "")
  for (parallel in c(TRUE, FALSE)) {
    out <- generate_parallel(context, prompts, max_tokens = 300L, temperature = 0,
                             parallel = parallel, context_shift = TRUE, n_keep = 3L)
    expect_identical(as.vector(out), unname(one_by_one), label = paste("parallel", parallel))
    expect_identical(attr(out, "n_generated_tokens"), c(300L, 300L))
  }
  # A prompt that fills the context: one token and a warning without a
  # shift, as many as asked for with one.
  full <- rep(ids, length.out = n)
  expect_warning(one <- generate(context, full, max_tokens = 10L, temperature = 0),
                 "the context is full", fixed = TRUE)
  expect_identical(attr(one, "n_generated_tokens"), 1L)
  ten <- generate(context, full, max_tokens = 10L, temperature = 0, context_shift = TRUE)
  expect_identical(attr(ten, "n_generated_tokens"), 10L)
  expect_true(startsWith(ten, one))
  # A longer prompt is an error either way.
  for (shift in c(FALSE, TRUE)) {
    expect_error(generate(context, c(full, ids), max_tokens = 10L, context_shift = shift),
                 sprintf("has %d tokens but the context holds only %d", n + length(ids), n), fixed = TRUE)
  }
})

test_that("n_keep outside what a shift can keep is a clear error", {
  use_real_backend()
  context <- shift_context()
  cases <- list(
    list(n_keep = 0, error = "`n_keep` must be a single whole number from 1"),
    list(n_keep = -1, error = "`n_keep` must be a single whole number from 1"),
    list(n_keep = NA, error = "`n_keep` must be a single whole number from 1"),
    list(n_keep = NA_integer_, error = "`n_keep` must be a single whole number from 1"),
    list(n_keep = n - 1, error = "n_keep is 255 but a context of 256 tokens can keep from 1 to 254"),
    list(n_keep = n, error = "n_keep is 256 but a context of 256 tokens can keep from 1 to 254"),
    list(n_keep = 1e6, error = "n_keep is 1000000 but a context of 256 tokens can keep from 1 to 254"))
  for (case in cases) {
    expect_error(generate(context, "Once upon a time", max_tokens = 300L, context_shift = TRUE,
                          n_keep = case$n_keep),
                 case$error, fixed = TRUE, label = paste("n_keep", case$n_keep))
  }
  # The context still generates.
  expect_identical(attr(generate(context, "Once", max_tokens = 300L, temperature = 0,
                                 context_shift = TRUE, n_keep = n - 2L),
                        "n_generated_tokens"), 300L)
})

test_that("a full context during a chat reply or a stream is visible", {
  use_real_backend()
  context <- shift_context()
  expect_warning(expect_output(generate(context, "Once upon a time", max_tokens = 300L,
                                        temperature = 0, stream = TRUE)),
                 "the context is full", fixed = TRUE)
  session <- chat_session(real_model(), n_ctx = n, n_threads = 1L, template = "chatml")
  # A reply without a limit of its own ends with the context, and says so.
  reply <- chat(session, "Hi", max_tokens = 0L, temperature = 0)
  expect_identical(attr(reply, "stop_reason"), "context_full")
})

release_real_handles()
