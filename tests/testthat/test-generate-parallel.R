# c_r_generate_parallel: text prompts, seven settings and a flag in one
# record, one text per prompt out, the results array handed back whole.

# Valid settings and flag, in argument order 3..10.
ok_settings <- list(16L, 40L, 0.95, 0.8, 64L, 1.1, 42L, TRUE)

call_parallel <- function(context, prompts = c("a", "b"), settings = ok_settings) {
  do.call(.Call, c(list(tormaven:::c_r_generate_parallel, context, prompts), settings))
}

test_that("results come back one per prompt, in prompt order, marked native", {
  use_fake()
  context <- fake_context()
  live_before <- fake_live()
  fake_reset()
  fake_script("generate_parallel", texts = c("first", "", "caf\u00e9 100%"))
  out <- call_parallel(context, c("x", "y", "z"))
  expect_identical(out, c("first", "", enc2native("caf\u00e9 100%")))
  expect_identical(lapply(out, charToRaw), lapply(c("first", "", "caf\u00e9 100%"), charToRaw))
  expect_identical(Encoding(out), rep("unknown", 3))
  expect_null(attributes(out))
  expect_identical(backend_calls(), c("generate_parallel", "free_string_array"))
  call <- fake_log("generate_parallel")[[1]]
  expect_identical(call$context, fake_address(context))
  expect_identical(call$count, 3L)
  expect_false(call$prompts_null)
  freed <- fake_log("free_string_array")[[1]]
  expect_identical(freed$ptr, call$out)
  expect_identical(freed$count, 3L)
  expect_true(freed$known)
  expect_length(new_live(live_before), 0)
})

test_that("prompts reach the backend as R's own strings, not copies", {
  use_fake()
  context <- fake_context()
  prompts <- c("one prompt", "", "caf\u00e9", "one prompt")
  fake_reset()
  out <- call_parallel(context, prompts)
  call <- fake_log("generate_parallel")[[1]]
  expect_identical(call$prompts, prompts)
  expect_identical(lapply(call$prompts, charToRaw), lapply(prompts, charToRaw))
  expected_ptrs <- vapply(seq_along(prompts) - 1, function(i) fake_char_address(prompts, i), "")
  expect_identical(call$prompt_ptrs, expected_ptrs)
  expect_identical(out, paste0("out:", prompts))
})

test_that("prompts that are not text are passed as their R text", {
  cases <- list(
    list(label = "double", prompts = c(1, 2.5), sent = c("1", "2.5")),
    list(label = "integer", prompts = c(7L, NA), sent = c("7", "NA")),
    list(label = "logical", prompts = c(TRUE, NA), sent = c("TRUE", "NA")),
    list(label = "character NA", prompts = c(NA_character_, "b"), sent = c("NA", "b")),
    list(label = "empty string", prompts = "", sent = ""))
  use_fake()
  context <- fake_context()
  for (case in cases) {
    fake_reset()
    out <- call_parallel(context, case$prompts)
    call <- fake_log("generate_parallel")[[1]]
    expect_identical(call$prompts, case$sent, label = case$label)
    expect_identical(out, paste0("out:", case$sent), label = case$label)
  }
})

test_that("prompts that cannot become text fail before the backend is called", {
  cases <- list(
    list(value = list("a"), message = "Not compatible with STRSXP: [type=list]."),
    list(value = NULL, message = "Not compatible with STRSXP: [type=NULL]."),
    list(value = function() "a", message = "Not compatible with STRSXP: [type=closure]."))
  use_fake()
  context <- fake_context()
  fake_reset()
  for (case in cases) {
    expect_error(call_parallel(context, case$value), case$message, fixed = TRUE)
  }
  expect_length(fake_log("generate_parallel"), 0)
})

test_that("the settings record carries the converted values and a flag byte of 0 or 1", {
  cases <- list(
    list(label = "plain values", settings = list(1L, 2L, 3.5, 4.25, 5L, 6.125, 7L, TRUE),
         record = list(1L, 2L, 3.5, 4.25, 5L, 6.125, 7L, 1L)),
    list(label = "flag FALSE", settings = list(1L, 2L, 3.5, 4.25, 5L, 6.125, 7L, FALSE),
         record = list(1L, 2L, 3.5, 4.25, 5L, 6.125, 7L, 0L)),
    list(label = "doubles truncated or narrowed, flag NA",
         settings = list(2.9, -2.9, 0.1, 16777217, 9.99, -0.1, -7.5, NA),
         record = list(2L, -2L, as_float(0.1), 16777216, 9L, as_float(-0.1), -7L, 1L)),
    list(label = "NA settings, flag as a number",
         settings = list(NA_integer_, NA_real_, NA_real_, TRUE, TRUE, NA, FALSE, 5L),
         record = list(NA_integer_, NA_integer_, NaN, 1, 1L, NaN, 0L, 1L)))
  use_fake()
  context <- fake_context()
  for (case in cases) {
    fake_reset()
    call_parallel(context, "p", case$settings)
    record <- fake_log("generate_parallel")[[1]]$settings
    expect_identical(record, case$record, label = case$label)
  }
  expect_identical(as_float(0.1), 0.10000000149011612)
})

test_that("a setting or the flag that is not a single value fails before the backend", {
  cases <- list(
    list(value = integer(0), int = "Expecting a single value: [extent=0].",
         float = "Expecting a single value: [extent=0].",
         flag = "Expecting a single value: [extent=0]."),
    list(value = c(1, 2), int = "Expecting a single value: [extent=2].",
         float = "Expecting a single value: [extent=2].",
         flag = "Expecting a single value: [extent=2]."),
    list(value = "1",
         int = "Not compatible with requested type: [type=character; target=integer].",
         float = "Not compatible with requested type: [type=character; target=double].",
         flag = "Not compatible with requested type: [type=character; target=logical]."),
    list(value = list(1),
         int = "Not compatible with requested type: [type=list; target=integer].",
         float = "Not compatible with requested type: [type=list; target=double].",
         flag = "Not compatible with requested type: [type=list; target=logical]."))
  kind <- c("int", "int", "float", "float", "int", "float", "int", "flag")
  use_fake()
  context <- fake_context()
  fake_reset()
  for (position in seq_along(ok_settings)) {
    for (case in cases) {
      settings <- ok_settings
      settings[position] <- list(case$value)
      expect_error(call_parallel(context, "p", settings), case[[kind[position]]], fixed = TRUE,
                   label = sprintf("argument %d given %s", position + 2, deparse(case$value)))
    }
  }
  expect_length(fake_log("generate_parallel"), 0)
})

test_that("with several bad arguments the first in argument order is reported", {
  use_fake()
  context <- fake_context()
  fake_reset()
  expect_error(call_parallel(context, list("p"), rep(list(c(1, 2)), 8)),
               "Not compatible with STRSXP: [type=list].", fixed = TRUE)
  for (position in seq_along(ok_settings)) {
    settings <- ok_settings
    settings[[position]] <- c(1, 2, 3)
    settings[seq_along(settings) > position] <- list("x")
    expect_error(call_parallel(context, "p", settings), "Expecting a single value: [extent=3].",
                 fixed = TRUE, label = sprintf("argument %d first", position + 2))
  }
  expect_length(fake_log("generate_parallel"), 0)
})

test_that("no prompts: the backend gets a null array and count 0, the empty array is released", {
  use_fake()
  context <- fake_context()
  live_before <- fake_live()
  fake_reset()
  out <- call_parallel(context, character(0))
  expect_identical(out, character(0))
  call <- fake_log("generate_parallel")[[1]]
  expect_true(call$prompts_null)
  expect_identical(call$count, 0L)
  expect_identical(backend_calls(), c("generate_parallel", "free_string_array"))
  freed <- fake_log("free_string_array")[[1]]
  expect_identical(freed$ptr, call$out)
  expect_identical(freed$count, 0L)
  expect_length(new_live(live_before), 0)
})

test_that("a null entry fails with its 0-based index after the whole array is released", {
  cases <- list(
    list(texts = c("a", "b", NA), index = 2),
    list(texts = c(NA, "b", NA), index = 0),
    list(texts = c("a", NA, "c"), index = 1))
  use_fake()
  context <- fake_context()
  live_before <- fake_live()
  for (case in cases) {
    fake_reset()
    fake_script("generate_parallel", texts = case$texts)
    expect_error(call_parallel(context, c("x", "y", "z")),
                 sprintf("Unexpected NULL result for prompt at index %d", case$index),
                 fixed = TRUE)
    expect_identical(backend_calls(), c("generate_parallel", "free_string_array"))
    freed <- fake_log("free_string_array")[[1]]
    expect_identical(freed$ptr, fake_log("generate_parallel")[[1]]$out)
    expect_identical(freed$count, 3L)
    expect_length(new_live(live_before), 0)
  }
})

test_that("success with no results array while prompts were given is an R error", {
  use_fake()
  context <- fake_context()
  fake_reset()
  fake_script("generate_parallel", null_out = 1L)
  expect_error(call_parallel(context, c("x", "y", "z")),
               "Unexpected NULL results array for 3 prompts", fixed = TRUE)
  expect_identical(backend_calls(), "generate_parallel")
})

collect_file_handles()
