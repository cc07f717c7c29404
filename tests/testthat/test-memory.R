# c_r_estimate_model_memory and c_r_check_memory_available: an unsigned
# 64-bit amount on the backend side, a double on R's side.

estimate <- function(x) .Call(tormaven:::c_r_estimate_model_memory, x)
check <- function(x) .Call(tormaven:::c_r_check_memory_available, x)

test_that("the estimate passes the model string and returns the backend's figure", {
  # The fake answers with the decimal number scripted as `value`.
  cases <- list(
    list(label = "plain", value = "123456789", out = 123456789),
    list(label = "zero without a message is an answer", value = "0", out = 0),
    list(label = "2^53 - 1 is exact", value = "9007199254740991", out = 2^53 - 1),
    list(label = "2^53 + 1 rounds to even", value = "9007199254740993", out = 2^53),
    list(label = "2^53 + 3 rounds to even", value = "9007199254740995", out = 2^53 + 4),
    list(label = "2^63 stays positive", value = "9223372036854775808", out = 2^63),
    list(label = "2^64 - 1 stays positive", value = "18446744073709551615",
         out = 1.8446744073709552e19))
  use_fake()
  for (case in cases) {
    fake_reset()
    fake_script("estimate_model_memory", value = case$value)
    out <- estimate("model.gguf")
    expect_identical(out, case$out, label = case$label)
    expect_null(attributes(out))
  }
})

test_that("the model string reaches the backend as R's bytes", {
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  use_fake()
  for (model in list("m.gguf", "caf\u00e9 100%.gguf", latin1, "", NA_character_)) {
    fake_reset()
    estimate(model)
    sent <- fake_log("estimate_model_memory")[[1]]$model
    expect_identical(charToRaw(sent), charToRaw(if (is.na(model)) "NA" else model))
  }
})

test_that("an estimate of 0 with a message is an error; a non-zero one is returned", {
  use_fake()
  fake_reset()
  fake_script("estimate_model_memory", value = "0", err = "cannot read 100% of the file")
  expect_error(estimate("m"), "cannot read 100% of the file", fixed = TRUE)
  fake_script("estimate_model_memory", value = "42", err = "a warning only")
  expect_identical(estimate("m"), 42)
  expect_length(fake_log("estimate_model_memory"), 2)
})

test_that("the estimate refuses anything but one string, before the backend", {
  cases <- list(
    list(value = 5, message = "Expecting a single string value: [type=double; extent=1]."),
    list(value = c("a", "b"),
         message = "Expecting a single string value: [type=character; extent=2]."),
    list(value = character(0),
         message = "Expecting a single string value: [type=character; extent=0]."),
    list(value = NULL, message = "Expecting a single string value: [type=NULL; extent=0]."))
  use_fake()
  fake_reset()
  for (case in cases) {
    expect_error(estimate(case$value), case$message, fixed = TRUE, label = deparse(case$value))
  }
  expect_length(fake_log("estimate_model_memory"), 0)
})

test_that("the check passes the amount truncated to an unsigned 64-bit integer", {
  cases <- list(
    list(label = "2.7", value = 2.7, sent = "2"),
    list(label = "TRUE", value = TRUE, sent = "1"),
    list(label = "FALSE", value = FALSE, sent = "0"),
    list(label = "an integer", value = 123456L, sent = "123456"),
    list(label = "0", value = 0, sent = "0"),
    list(label = "-0", value = -0, sent = "0"),
    list(label = "2^53", value = 2^53, sent = "9007199254740992"),
    list(label = "2^63", value = 2^63, sent = "9223372036854775808"),
    list(label = "2^64 - 2048, the largest double below 2^64", value = 2^64 - 2048,
         sent = "18446744073709549568"),
    list(label = "a raw byte", value = as.raw(200), sent = "200"))
  use_fake()
  for (case in cases) {
    fake_reset()
    expect_identical(check(case$value), TRUE, label = case$label)
    calls <- fake_log("check_memory_available")
    expect_length(calls, 1)
    expect_identical(calls[[1]]$amount, case$sent, label = case$label)
  }
})

test_that("the check returns the backend's answer and ignores its message", {
  use_fake()
  fake_reset()
  fake_script("check_memory_available", value = 0L, err = "only 1 GB free")
  out <- check(1e9)
  expect_identical(out, FALSE)
  expect_null(attributes(out))
  fake_script("check_memory_available", value = 1L, err = "a note")
  expect_identical(check(1e9), TRUE)
})

test_that("the check refuses amounts with no unsigned 64-bit value, before the backend", {
  range_message <-
    "Memory amount must be a number from 0 to below 2^64, not NA, NaN or infinite"
  cases <- list(
    list(label = "negative", value = -1, message = range_message),
    list(label = "NA", value = NA_real_, message = range_message),
    list(label = "integer NA", value = NA_integer_, message = range_message),
    list(label = "logical NA", value = NA, message = range_message),
    list(label = "NaN", value = NaN, message = range_message),
    list(label = "Inf", value = Inf, message = range_message),
    list(label = "-Inf", value = -Inf, message = range_message),
    list(label = "2^64", value = 2^64, message = range_message),
    list(label = "length 0", value = numeric(0), message = "Expecting a single value: [extent=0]."),
    list(label = "length 2", value = c(1, 2), message = "Expecting a single value: [extent=2]."),
    list(label = "NULL", value = NULL, message = "Expecting a single value: [extent=0]."),
    list(label = "text", value = "1000",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(label = "a list", value = list(1000),
         message = "Not compatible with requested type: [type=list; target=double]."))
  use_fake()
  fake_reset()
  for (case in cases) {
    expect_error(check(case$value), case$message, fixed = TRUE, label = case$label)
  }
  expect_length(fake_log("check_memory_available"), 0)
})

test_that("the R functions reach the routines with their argument", {
  use_fake()
  fake_reset()
  expect_identical(estimate_model_memory("m.gguf"), 1024)
  expect_identical(fake_log("estimate_model_memory")[[1]]$model, "m.gguf")
  expect_identical(check_memory_available(4096), TRUE)
  expect_identical(fake_log("check_memory_available")[[1]]$amount, "4096")
})

collect_file_handles()
