# Text to token ids and back: c_r_tokenize, c_r_detokenize, c_r_tokenize_test.

tokenize_call <- function(model, text, flag) .Call(tormaven:::c_r_tokenize, model, text, flag)
detokenize_call <- function(model, ids) .Call(tormaven:::c_r_detokenize, model, ids)
tokenize_test_call <- function(model) .Call(tormaven:::c_r_tokenize_test, model)

test_that("tokenize hands the text and flag to the backend and returns its ids", {
  use_fake()
  model <- fake_model()
  fake_reset()
  fake_script("tokenize", ids = c(0L, 15043L, -1L, 2147483647L, NA_integer_))
  live_before <- fake_live()

  ids <- tokenize_call(model, "Hello", TRUE)

  # Ids come back unchanged: no shift, no NA mapping, no attributes.
  expect_identical(ids, c(0L, 15043L, -1L, 2147483647L, NA_integer_))
  expect_null(attributes(ids))
  expect_identical(backend_calls(), c("tokenize", "free_tokens"))
  call <- fake_log("tokenize")[[1]]
  expect_identical(call$model, fake_address(model))
  expect_identical(call$text, "Hello")
  expect_true(call$add_special)
  free <- fake_log("free_tokens")[[1]]
  expect_identical(free$ptr, call$out)
  expect_true(free$known)
  expect_length(new_live(live_before), 0)
})

test_that("tokenize passes text bytes unchanged: NA, empty, UTF-8 and latin1", {
  use_fake()
  model <- fake_model()
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  cases <- list(
    list(label = "NA", text = NA_character_, sent = charToRaw("NA")),
    list(label = "empty", text = "", sent = raw(0)),
    list(label = "UTF-8", text = "gr\u00fc\u00dfe \u65e5\u672c \U0001F600",
         sent = charToRaw(enc2utf8("gr\u00fc\u00dfe \u65e5\u672c \U0001F600"))),
    list(label = "latin1 (not translated)", text = latin1, sent = as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  )
  for (case in cases) {
    fake_reset()
    ids <- tokenize_call(model, case$text, FALSE)
    call <- fake_log("tokenize")[[1]]
    expect_identical(charToRaw(call$text), case$sent, label = case$label)
    expect_false(call$add_special, label = case$label)
    # The fake answers one id per byte.
    expect_identical(ids, as.integer(case$sent), label = case$label)
  }
})

test_that("the tokenize flag: NA and any non-zero value count as true", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(flag = TRUE, sent = TRUE), list(flag = FALSE, sent = FALSE),
    list(flag = NA, sent = TRUE), list(flag = 0L, sent = FALSE),
    list(flag = 2L, sent = TRUE), list(flag = -0.5, sent = TRUE),
    list(flag = 0, sent = FALSE), list(flag = NA_real_, sent = TRUE),
    list(flag = as.raw(1), sent = TRUE), list(flag = 0i, sent = FALSE)
  )
  for (case in cases) {
    fake_reset()
    tokenize_call(model, "x", case$flag)
    expect_identical(fake_log("tokenize")[[1]]$add_special, case$sent,
                     label = paste("flag", deparse(case$flag)))
  }
})

test_that("tokenize rejects bad arguments before calling the backend", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(text = c("a", "b"), flag = TRUE,
         message = "Expecting a single string value: [type=character; extent=2]."),
    list(text = character(0), flag = TRUE,
         message = "Expecting a single string value: [type=character; extent=0]."),
    list(text = 1, flag = TRUE,
         message = "Expecting a single string value: [type=double; extent=1]."),
    list(text = NULL, flag = TRUE,
         message = "Expecting a single string value: [type=NULL; extent=0]."),
    list(text = "x", flag = logical(0), message = "Expecting a single value: [extent=0]."),
    list(text = "x", flag = c(TRUE, FALSE), message = "Expecting a single value: [extent=2]."),
    list(text = "x", flag = "TRUE",
         message = "Not compatible with requested type: [type=character; target=logical]."),
    list(text = "x", flag = list(TRUE),
         message = "Not compatible with requested type: [type=list; target=logical]."),
    # The text is converted before the flag.
    list(text = 1L, flag = "TRUE",
         message = "Expecting a single string value: [type=integer; extent=1].")
  )
  for (case in cases) {
    fake_reset()
    expect_error(tokenize_call(model, case$text, case$flag), case$message, fixed = TRUE,
                 label = case$message)
    expect_length(backend_calls(), 0)
  }
})

test_that("zero ids come back as integer(0) and the array is still released", {
  use_fake()
  model <- fake_model()

  # A non-null array with count 0.
  fake_reset()
  fake_script("tokenize", ids = integer(0))
  live_before <- fake_live()
  expect_identical(tokenize_call(model, "", TRUE), integer(0))
  out <- fake_log("tokenize")[[1]]$out
  expect_false(is.null(out))
  frees <- fake_log("free_tokens")
  expect_length(frees, 1)
  expect_identical(frees[[1]]$ptr, out)
  expect_length(new_live(live_before), 0)

  # A null array with count 0: released with the null pointer it gave.
  fake_reset()
  fake_script("tokenize", ids = integer(0), null_out = 1L)
  expect_identical(tokenize_call(model, "", TRUE), integer(0))
  expect_identical(backend_calls(), c("tokenize", "free_tokens"))
  expect_null(fake_log("free_tokens")[[1]]$ptr)
})

test_that("a count of ids without an array is an R error, not a read through null", {
  use_fake()
  model <- fake_model()
  fake_reset()
  fake_script("tokenize", ids = c(1L, 2L), null_out = 1L)
  expect_error(tokenize_call(model, "ab", TRUE), "Unexpected NULL token array for 2 tokens",
               fixed = TRUE)
  fake_reset()
  expect_identical(tokenize_call(model, "ab", TRUE), c(97L, 98L))
})

test_that("many ids are all copied", {
  use_fake()
  model <- fake_model()
  ids <- c(seq.int(-5000L, 5000L), NA_integer_, .Machine$integer.max)
  fake_reset()
  fake_script("tokenize", ids = ids)
  expect_identical(tokenize_call(model, "long", TRUE), ids)
  expect_identical(backend_calls(), c("tokenize", "free_tokens"))
})

test_that("detokenize converts the ids and passes them as one array", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(label = "integer", ids = c(1L, 2L, 3L), sent = c(1L, 2L, 3L)),
    list(label = "doubles truncate toward zero", ids = c(2.9, -2.9, 0.5), sent = c(2L, -2L, 0L)),
    list(label = "logical", ids = c(TRUE, FALSE), sent = c(1L, 0L)),
    list(label = "NA integer", ids = c(5L, NA), sent = c(5L, NA_integer_)),
    list(label = "NA double", ids = NA_real_, sent = NA_integer_),
    list(label = "NA logical", ids = NA, sent = NA_integer_),
    list(label = "raw", ids = as.raw(c(0, 255)), sent = c(0L, 255L)),
    list(label = "complex", ids = c(3 + 0i, 4 + 0i), sent = c(3L, 4L)),
    list(label = "no shift to 1-based", ids = 0L, sent = 0L)
  )
  for (case in cases) {
    fake_reset()
    expect_identical(detokenize_call(model, case$ids), "detokenized", label = case$label)
    call <- fake_log("detokenize")[[1]]
    expect_identical(call$model, fake_address(model), label = case$label)
    expect_identical(call$ids, case$sent, label = case$label)
    expect_identical(call$count, as.double(length(case$sent)), label = case$label)
  }
})

test_that("an empty id vector reaches the backend as a null array with count 0", {
  use_fake()
  model <- fake_model()
  for (ids in list(integer(0), numeric(0), logical(0))) {
    fake_reset()
    fake_script("detokenize", text = "")
    expect_identical(detokenize_call(model, ids), "")
    call <- fake_log("detokenize")[[1]]
    expect_null(call$ids)
    expect_identical(call$count, 0)
  }
})

test_that("detokenize rejects ids R cannot coerce to integer", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(ids = c("1", "2"), message = "Not compatible with requested type: [type=character; target=integer]."),
    list(ids = NULL, message = "Not compatible with requested type: [type=NULL; target=integer]."),
    list(ids = list(1L), message = "Not compatible with requested type: [type=list; target=integer].")
  )
  for (case in cases) {
    fake_reset()
    expect_error(detokenize_call(model, case$ids), case$message, fixed = TRUE)
    expect_length(backend_calls(), 0)
  }
})

test_that("tokenize_test tokenizes \"H\" with the flag set", {
  use_fake()
  model <- fake_model()
  fake_reset()
  live_before <- fake_live()
  expect_identical(tokenize_test_call(model), 72L)
  call <- fake_log("tokenize")[[1]]
  expect_identical(call$model, fake_address(model))
  expect_identical(call$text, "H")
  expect_true(call$add_special)
  expect_identical(backend_calls(), c("tokenize", "free_tokens"))
  expect_identical(fake_log("free_tokens")[[1]]$ptr, call$out)
  expect_length(new_live(live_before), 0)

  fake_reset()
  fake_script("tokenize", ids = integer(0))
  expect_identical(tokenize_test_call(model), integer(0))
  expect_identical(backend_calls(), c("tokenize", "free_tokens"))
})

test_that("a failed tokenize_test says \"Tokenization failed\", with the backend's message if any", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(err = "no vocab", message = "Tokenization failed: no vocab"),
    list(err = "50% done %s", message = "Tokenization failed: 50% done %s"),
    list(err = NULL, message = "Tokenization failed")
  )
  for (case in cases) {
    fake_reset()
    fake_script("tokenize", code = 1L, err = case$err)
    error <- tryCatch(tokenize_test_call(model), error = identity)
    expect_s3_class(error, "error")
    expect_identical(conditionMessage(error), case$message)
    expect_identical(backend_calls(), "tokenize")
  }
})

collect_file_handles()
