# Vocabulary queries: the eleven model properties (special token ids and the
# two add-token flags) and the five per-token queries.

routine <- function(name) getFromNamespace(paste0("c_r_", name), "tormaven")

# Routine (and fake function) name, the kind of R result, and answers the
# fake is scripted with next to what R must see.
model_queries <- list(
  list(name = "token_bos", scripted = list(42L, -1L, 0L), expected = list(42L, -1L, 0L)),
  list(name = "token_eos", scripted = list(2L, -1L), expected = list(2L, -1L)),
  list(name = "token_sep", scripted = list(102L, -1L), expected = list(102L, -1L)),
  list(name = "token_nl", scripted = list(13L, -1L), expected = list(13L, -1L)),
  list(name = "token_pad", scripted = list(-1L, 32000L), expected = list(-1L, 32000L)),
  list(name = "token_eot", scripted = list(128009L, -1L), expected = list(128009L, -1L)),
  list(name = "token_fim_pre", scripted = list(70L, -1L), expected = list(70L, -1L)),
  list(name = "token_fim_mid", scripted = list(71L, -2147483647L),
       expected = list(71L, -2147483647L)),
  list(name = "token_fim_suf", scripted = list(72L, 2147483647L),
       expected = list(72L, 2147483647L)),
  list(name = "add_bos_token", scripted = list(1L, 0L, 2L, -1L),
       expected = list(TRUE, FALSE, TRUE, TRUE)),
  list(name = "add_eos_token", scripted = list(0L, 1L, 255L),
       expected = list(FALSE, TRUE, TRUE))
)

test_that("each model-property query returns the backend's answer unchanged", {
  use_fake()
  model <- fake_model()
  for (query in model_queries) {
    for (i in seq_along(query$scripted)) {
      label <- sprintf("%s answering %d", query$name, query$scripted[[i]])
      fake_reset()
      fake_script(query$name, value = query$scripted[[i]])
      result <- .Call(routine(query$name), model)
      expect_identical(result, query$expected[[i]], label = label)
      expect_null(attributes(result), label = label)
      expect_identical(backend_calls(), query$name, label = label)
      expect_identical(fake_log(query$name)[[1]]$model, fake_address(model), label = label)
    }
  }
})

token_queries <- c("token_get_text", "token_get_attr", "token_get_score", "token_is_eog",
                   "token_is_control")

test_that("token queries convert the id to one 32-bit integer", {
  use_fake()
  model <- fake_model()
  ids <- list(
    list(id = 7L, sent = 7L),
    list(id = 5.7, sent = 5L),
    list(id = -5.7, sent = -5L),
    list(id = TRUE, sent = 1L),
    list(id = NA, sent = NA_integer_),
    list(id = NA_real_, sent = NA_integer_),
    list(id = NA_integer_, sent = NA_integer_),
    list(id = 0L, sent = 0L),
    list(id = as.raw(200), sent = 200L)
  )
  for (name in token_queries) {
    for (case in ids) {
      label <- sprintf("%s(%s)", name, deparse(case$id))
      fake_reset()
      .Call(routine(name), model, case$id)
      call <- fake_log(name)
      expect_length(call, 1)
      expect_identical(call[[1]]$model, fake_address(model), label = label)
      # NA_integer_ is the 32-bit -2147483648 as the backend sees it.
      expect_identical(call[[1]]$token, case$sent, label = label)
    }
  }
})

test_that("token queries reject ids that are not one coercible value", {
  use_fake()
  model <- fake_model()
  bad <- list(
    list(id = integer(0), message = "Expecting a single value: [extent=0]."),
    list(id = c(1L, 2L), message = "Expecting a single value: [extent=2]."),
    list(id = c(1.5, 2.5), message = "Expecting a single value: [extent=2]."),
    list(id = NULL, message = "Expecting a single value: [extent=0]."),
    list(id = "1", message = "Not compatible with requested type: [type=character; target=integer]."),
    list(id = list(1L), message = "Not compatible with requested type: [type=list; target=integer].")
  )
  for (name in token_queries) {
    for (case in bad) {
      fake_reset()
      expect_error(.Call(routine(name), model, case$id), case$message, fixed = TRUE,
                   label = paste(name, case$message))
      expect_length(backend_calls(), 0)
    }
  }
})

test_that("attribute, score and the two token tests return the backend's answer", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(name = "token_get_attr", value = 8L, expected = 8L),
    list(name = "token_get_attr", value = -1L, expected = -1L),
    list(name = "token_get_attr", value = 0L, expected = 0L),
    # The float is widened exactly: 0.1f is 0.100000001490116119384765625.
    list(name = "token_get_score", value = 0.1, expected = 0.10000000149011612),
    list(name = "token_get_score", value = -1.5, expected = -1.5),
    list(name = "token_is_eog", value = 1L, expected = TRUE),
    list(name = "token_is_eog", value = 0L, expected = FALSE),
    list(name = "token_is_control", value = 1L, expected = TRUE),
    list(name = "token_is_control", value = 0L, expected = FALSE)
  )
  for (case in cases) {
    label <- sprintf("%s answering %s", case$name, format(case$value, digits = 17))
    fake_reset()
    fake_script(case$name, value = case$value)
    result <- .Call(routine(case$name), model, 3L)
    expect_identical(result, case$expected, label = label)
    expect_null(attributes(result), label = label)
    expect_identical(backend_calls(), case$name, label = label)
  }
})

test_that("an NA id is answered like any other id", {
  use_fake()
  model <- fake_model()
  fake_reset()
  fake_script("token_get_attr", value = 4L)
  expect_identical(.Call(routine("token_get_attr"), model, NA), 4L)
  fake_script("token_get_text", text = "<unk>")
  expect_identical(.Call(routine("token_get_text"), model, NA_integer_), "<unk>")
})

collect_file_handles()
