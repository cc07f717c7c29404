# Text at the edges of what the tokenizer and detokenizer can hold: NUL
# bytes, long id vectors, texts too large to tokenize at once. Through the
# real backend and the tiny model (token 15043 is "Hello" with its leading
# space, 3 the byte token for 0x00).

test_that("a NUL byte token is refused with its position, never cut silently", {
  use_real_backend()
  model <- real_model()
  cases <- list(
    list(ids = c(15043L, 3L, 3186L), message = "token id 3 at position 2 stands for a NUL byte"),
    # The position counts the leading BOS that detokenize drops.
    list(ids = c(1L, 15043L, 3L), message = "token id 3 at position 3 stands for a NUL byte"),
    list(ids = 3L, message = "token id 3 at position 1 stands for a NUL byte"))
  for (case in cases) {
    expect_error(detokenize(model, case$ids), case$message, fixed = TRUE,
                 info = paste(case$ids, collapse = " "))
  }
  # Neighbouring byte tokens still work: 0x01 is kept as it is.
  expect_identical(charToRaw(detokenize(model, c(15043L, 4L))), c(charToRaw("Hello"), as.raw(1)))
})

test_that("long id vectors are detokenized whole, across the measuring chunks", {
  use_real_backend()
  model <- real_model()
  # Three chunks of 2^20 ids and a few more: sizes are measured chunk by
  # chunk, the text written in one piece of exactly the right size.
  for (n in c(1, 2^20, 3 * 2^20 + 5)) {
    text <- detokenize(model, rep(15043L, n))
    expect_equal(nchar(text, type = "bytes"), 6 * n - 1, label = n)
    expect_identical(substr(text, 1, 11), if (n == 1) "Hello" else "Hello Hello", label = n)
  }
})

test_that("a text too large to tokenize at once is refused with advice, quickly", {
  use_real_backend()
  model <- real_model()
  limit <- 16 * 2^20
  started <- Sys.time()
  expect_error(tokenize(model, strrep("a", limit + 1)),
               sprintf("text is %.0f bytes; at most %.0f bytes are tokenized at once", limit + 1,
                       limit), fixed = TRUE)
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 10)
  # A text under the limit is tokenized as before.
  expect_length(tokenize(model, strrep("Hello world. ", 1000)), 3002)
})

release_real_handles()
