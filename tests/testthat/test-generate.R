# c_r_generate: one prompt of token ids and seven settings in, one text out.
# Settings 1, 2, 5 and 7 are 32-bit ints, settings 3, 4 and 6 floats.

# Valid settings, in argument order 3..9.
ok_settings <- list(16L, 40L, 0.95, 0.8, 64L, 1.1, 42L)

call_generate <- function(context, ids = 1:3, settings = ok_settings) {
  do.call(.Call, c(list(tormaven:::c_r_generate, context, ids), settings))
}

test_that("the ids and the seven settings reach the backend with their machine types", {
  use_fake()
  context <- fake_context()
  fake_reset()
  out <- call_generate(context, c(7L, -5L, .Machine$integer.max, NA),
                       list(2.9, -2.9, 0.1, TRUE, NA_integer_, NA_real_, TRUE))
  expect_identical(out, "generated")
  calls <- fake_log("generate")
  expect_length(calls, 1)
  call <- calls[[1]]
  expect_identical(call$context, fake_address(context))
  # Ids unchanged, NA as the smallest 32-bit value (R's integer NA).
  expect_identical(call$ids, c(7L, -5L, .Machine$integer.max, NA))
  expect_identical(call$count, 4)
  expect_identical(call$max_tokens, 2L)  # truncated toward zero
  expect_identical(call$top_k, -2L)
  expect_identical(call$top_p, as_float(0.1))  # narrowed to single precision
  expect_identical(call$top_p, 0.10000000149011612)
  expect_identical(call$temperature, 1)  # TRUE as 1.0
  expect_identical(call$repeat_last_n, NA_integer_)  # -2147483648
  expect_true(is.nan(call$repeat_penalty))  # NA float as NaN
  expect_identical(call$seed, 1L)  # TRUE as 1
})

test_that("each setting goes to its own parameter, in order", {
  use_fake()
  context <- fake_context()
  fake_reset()
  call_generate(context, 1L, list(1L, 2L, 3.5, 4.25, 5L, 6.125, 7L))
  call <- fake_log("generate")[[1]]
  expect_identical(call[generation_settings],
                   setNames(list(1L, 2L, 3.5, 4.25, 5L, 6.125, 7L), generation_settings))
})

test_that("numeric ids are truncated toward zero and float settings rounded to nearest", {
  use_fake()
  context <- fake_context()
  fake_reset()
  call_generate(context, c(2.9, -2.9, 0), list(1L, 1L, 16777217, 16777219, 1L, -0.1, 1L))
  call <- fake_log("generate")[[1]]
  expect_identical(call$ids, c(2L, -2L, 0L))
  expect_identical(call$top_p, 16777216)  # 2^24 + 1 is halfway: to even, 2^24
  expect_identical(call$temperature, 16777220)  # 2^24 + 3 is halfway: to even, 2^24 + 4
  expect_identical(call$repeat_penalty, as_float(-0.1))
})

test_that("an empty prompt still calls the backend, with a null array and count 0", {
  use_fake()
  context <- fake_context()
  fake_reset()
  expect_identical(call_generate(context, integer(0)), "generated")
  call <- fake_log("generate")[[1]]
  expect_null(call$ids)
  expect_identical(call$count, 0)
})

test_that("a setting that is not a single number fails before the backend is called", {
  cases <- list(
    list(value = integer(0), int = "Expecting a single value: [extent=0].",
         float = "Expecting a single value: [extent=0]."),
    list(value = c(1, 2), int = "Expecting a single value: [extent=2].",
         float = "Expecting a single value: [extent=2]."),
    list(value = NULL, int = "Expecting a single value: [extent=0].",
         float = "Expecting a single value: [extent=0]."),
    list(value = "1",
         int = "Not compatible with requested type: [type=character; target=integer].",
         float = "Not compatible with requested type: [type=character; target=double]."),
    list(value = list(1),
         int = "Not compatible with requested type: [type=list; target=integer].",
         float = "Not compatible with requested type: [type=list; target=double]."))
  is_float <- c(FALSE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE)
  use_fake()
  context <- fake_context()
  for (position in seq_along(ok_settings)) {
    for (case in cases) {
      settings <- ok_settings
      settings[position] <- list(case$value)
      message <- if (is_float[position]) case$float else case$int
      label <- sprintf("setting %d given %s", position, deparse(case$value))
      fake_reset()
      expect_error(call_generate(context, 1:3, settings), message, fixed = TRUE, label = label)
      expect_length(fake_log("generate"), 0)
    }
  }
})

test_that("ids that cannot become integers fail before the backend is called", {
  use_fake()
  context <- fake_context()
  for (ids in list("1", list(1L), NULL)) {
    fake_reset()
    message <- sprintf("Not compatible with requested type: [type=%s; target=integer].",
                       typeof(ids))
    expect_error(call_generate(context, ids), message, fixed = TRUE)
    expect_length(fake_log("generate"), 0)
  }
})

test_that("with several bad arguments the first in argument order is reported", {
  use_fake()
  context <- fake_context()
  # Argument 2 bad (character ids) and every setting bad (length 2).
  fake_reset()
  expect_error(call_generate(context, "x", rep(list(c(1, 2)), 7)),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
  # Setting p bad with length 3; every later setting bad with another message.
  for (position in seq_along(ok_settings)) {
    settings <- ok_settings
    settings[[position]] <- c(1, 2, 3)
    later <- seq_along(settings) > position
    settings[later] <- list("x")
    expect_error(call_generate(context, 1:3, settings), "Expecting a single value: [extent=3].",
                 fixed = TRUE, label = sprintf("setting %d first", position))
  }
  expect_length(fake_log("generate"), 0)
})

collect_file_handles()
