# A model's metadata: c_r_model_metadata gives the backend's key and value
# pairs as one character vector of values named by their keys.

metadata_call <- function(model) .Call(tormaven:::c_r_model_metadata, model)

# Both arrays the backend handed out were released once each, keys first,
# with the count that came with them.
expect_arrays_released <- function(count) {
  call <- fake_log("model_metadata")[[1]]
  frees <- fake_log("free_string_array")
  expect_identical(vapply(frees, function(f) f$ptr, ""),
                   as.character(c(call$keys_out, call$values_out)))
  for (free in frees) {
    expect_identical(free$count, count)
    expect_true(free$known)
  }
}

test_that("pairs come back as values named by keys, in the backend's order", {
  use_fake()
  model <- fake_model()
  keys <- c("general.name", "general.architecture", "llama.context_length",
            "tokenizer.ggml.bos_token_id", "general.tag", "general.tag", "llama.rope.freq_base")
  values <- c("Tiny", "llama", "4096", "1", "first", "second", "10000.0")
  fake_reset()
  fake_script("model_metadata", keys = keys, values = values)
  live_before <- fake_live()

  result <- metadata_call(model)

  # Not sorted, not de-duplicated, numbers stay text, no other attributes.
  expect_identical(result, setNames(values, keys))
  expect_identical(names(attributes(result)), "names")
  expect_identical(backend_calls(), c("model_metadata", "free_string_array", "free_string_array"))
  expect_identical(fake_log("model_metadata")[[1]]$model, fake_address(model))
  expect_arrays_released(7L)
  expect_length(new_live(live_before), 0)
})

test_that("a null key or value is listed as the empty string", {
  use_fake()
  model <- fake_model()
  fake_reset()
  fake_script("model_metadata", keys = c("a", NA, "c", NA),
              values = c(NA, "2", "3", NA))
  live_before <- fake_live()
  result <- metadata_call(model)
  expect_identical(result, c(a = "", "2", c = "3", ""))
  expect_identical(names(result), c("a", "", "c", ""))
  expect_false(anyNA(result))
  expect_false(anyNA(names(result)))
  expect_arrays_released(4L)
  expect_length(new_live(live_before), 0)
})

test_that("keys and values keep their bytes and are marked native", {
  use_fake()
  model <- fake_model()
  key <- enc2utf8("general.n\u00e4me")
  value <- enc2utf8("\u65e5\u672c\u8a9e \u00fcber \U0001F600")
  fake_reset()
  fake_script("model_metadata", keys = c(key, "plain"), values = c(value, "ascii"))
  result <- metadata_call(model)
  expect_identical(charToRaw(names(result)[1]), charToRaw(key))
  expect_identical(charToRaw(result[[1]]), charToRaw(value))
  expect_identical(Encoding(names(result)), c("unknown", "unknown"))
  expect_identical(Encoding(unname(result)), c("unknown", "unknown"))
})

test_that("no pairs give character(0) with empty names; arrays released when given", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(label = "both arrays given", script = list(), released = 2),
    list(label = "no key array", script = list(null_keys = 1L), released = 1),
    list(label = "no value array", script = list(null_values = 1L), released = 1),
    list(label = "no arrays", script = list(null_keys = 1L, null_values = 1L), released = 0)
  )
  for (case in cases) {
    fake_reset()
    do.call(fake_script, c(list("model_metadata", keys = character(0), values = character(0)),
                           case$script))
    live_before <- fake_live()
    result <- metadata_call(model)
    expect_identical(result, setNames(character(0), character(0)), label = case$label)
    expect_identical(attributes(result), list(names = character(0)), label = case$label)
    expect_length(fake_log("free_string_array"), case$released)
    expect_arrays_released(0L)
    expect_length(new_live(live_before), 0)
  }
})

test_that("a positive count with a missing array is an R error, not a crash", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(script = list(null_keys = 1L), message = "Unexpected NULL metadata arrays for 2 pairs"),
    list(script = list(null_values = 1L), message = "Unexpected NULL metadata arrays for 2 pairs"),
    list(script = list(null_keys = 1L, null_values = 1L),
         message = "Unexpected NULL metadata arrays for 2 pairs")
  )
  for (case in cases) {
    fake_reset()
    do.call(fake_script, c(list("model_metadata", keys = c("a", "b"), values = c("1", "2")),
                           case$script))
    live_before <- fake_live()
    expect_error(metadata_call(model), case$message, fixed = TRUE)
    # The array that was given is still handed back.
    expect_arrays_released(2L)
    expect_length(new_live(live_before), 0)
  }
  fake_reset()
  expect_identical(metadata_call(model), c(general.name = "fake"))
})

collect_file_handles()
