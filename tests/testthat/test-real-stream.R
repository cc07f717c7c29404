# Streaming, stop strings, stop reasons and token counts through the real
# backend with the tiny model, and generate()'s R-side arguments.

test_that("the callback's pieces add up to exactly the returned text", {
  use_real_backend()
  context <- real_context()
  cases <- list(
    list(label = "greedy", args = list(temperature = 0)),
    list(label = "hot, whole vocabulary", args = list(top_k = 0L, top_p = 1, temperature = 5)),
    list(label = "with a stop string", args = list(temperature = 5, top_k = 0L, stop = c("a", "e")))
  )
  for (case in cases) {
    pieces <- character()
    out <- do.call(generate, c(list(context, "Grüße aus 世界:", max_tokens = 40L, seed = 7L,
                                    callback = function(piece) {
                                      pieces <<- c(pieces, piece)
                                      TRUE
                                    }), case$args))
    expect_identical(paste(pieces, collapse = ""), as.vector(out), info = case$label)
    expect_true(all(validUTF8(pieces)), info = case$label)
    plain <- do.call(generate, c(list(context, "Grüße aus 世界:", max_tokens = 40L, seed = 7L),
                                 case$args))
    expect_identical(as.vector(plain), as.vector(out), info = case$label)
  }
})

test_that("stop reasons, counts and stop strings", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  ids <- tokenize(model, "Once upon a time")
  full <- generate(context, ids, max_tokens = 12L, temperature = 0)
  expect_identical(attr(full, "stop_reason"), "max_tokens")
  expect_identical(attr(full, "n_prompt_tokens"), length(ids))
  expect_identical(attr(full, "n_generated_tokens"), 12L)
  # A stop string taken from the greedy text ends it just before.
  text <- as.vector(full)
  cut <- substr(text, 6, 9)
  stopped <- generate(context, ids, max_tokens = 12L, temperature = 0, stop = cut)
  expect_identical(attr(stopped, "stop_reason"), "stop")
  expect_identical(as.vector(stopped), substr(text, 1, regexpr(cut, text, fixed = TRUE) - 1))
  # The context runs full.
  small <- context_create(model, n_ctx = 256L, n_threads = 1L)
  filled <- generate(small, ids, max_tokens = 0L, temperature = 0, repeat_last_n = 0L)
  expect_true(attr(filled, "stop_reason") %in% c("context_full", "eog"))
  # A callback that says FALSE stops after its piece; the text is what it saw.
  seen <- character()
  early <- generate(context, ids, max_tokens = 12L, temperature = 0,
                    callback = function(p) length(seen <<- c(seen, p)) < 3)
  expect_identical(attr(early, "stop_reason"), "callback")
  expect_identical(as.vector(early), paste(seen, collapse = ""))
  expect_output(print(full), "max_tokens: 5 prompt \\+ 12 generated tokens")
})

test_that("a callback error stops generation, propagates, and the context works", {
  use_real_backend()
  context <- real_context()
  calls <- 0L
  expect_error(generate(context, "Once", max_tokens = 50L,
                        callback = function(p) {
                          calls <<- calls + 1L
                          if (calls == 2L) stop("callback failed here")
                          TRUE
                        }), "callback failed here")
  expect_identical(calls, 2L)
  expect_true(nzchar(generate(context, "Once", max_tokens = 4L, temperature = 0)))
})

test_that("generate_parallel: names, NA prompts, per-prompt reasons, callbacks with indexes", {
  use_real_backend()
  context <- real_context()
  prompts <- c(a = "One", b = NA, c = "Two")
  got <- list()
  out <- generate_parallel(context, prompts, max_tokens = 6L, temperature = 0,
                           callback = function(piece, index) {
                             got[[as.character(index)]] <<- c(got[[as.character(index)]], piece)
                             TRUE
                           })
  expect_identical(names(out), names(prompts))
  expect_true(is.na(out[["b"]]))
  expect_identical(attr(out, "stop_reason"), c("max_tokens", NA, "max_tokens"))
  expect_identical(paste(got[["1"]], collapse = ""), out[["a"]])
  expect_identical(paste(got[["3"]], collapse = ""), out[["c"]])
  expect_null(got[["2"]])
  expect_identical(generate(context, NA_character_), NA_character_)
  # on_error = "na": a prompt longer than the context gives NA and a warning.
  long <- paste(rep("word", 2000), collapse = " ")
  expect_warning(mixed <- generate_parallel(context, c(ok = "One", bad = long), max_tokens = 3L,
                                            temperature = 0, on_error = "na"), "'bad'")
  expect_true(is.na(mixed[["bad"]]))
  expect_true(startsWith(out[["a"]], mixed[["ok"]]))
  expect_error(generate_parallel(context, c(ok = "One", bad = long), max_tokens = 3L),
               "context holds only")
})

test_that("seed = NULL follows set.seed(), and extreme settings give a value or a clear error", {
  use_real_backend()
  context <- real_context()
  hot <- list(context, "Once upon", max_tokens = 8L, top_k = 0L, top_p = 1, temperature = 2)
  set.seed(1)
  first <- do.call(generate, hot)
  set.seed(1)
  expect_identical(do.call(generate, hot), first)
  values <- list(
    list(args = list(repeat_last_n = .Machine$integer.max), ok = TRUE),
    list(args = list(repeat_last_n = Inf), ok = TRUE),
    list(args = list(max_tokens = Inf), ok = TRUE),
    list(args = list(max_tokens = 1e12), ok = TRUE),
    list(args = list(top_k = 1e12), ok = TRUE),
    list(args = list(temperature = Inf), ok = TRUE),
    list(args = list(top_p = -1), ok = TRUE),
    list(args = list(temperature = NaN), ok = "`temperature`"),
    list(args = list(top_p = NA), ok = "`top_p`"),
    list(args = list(repeat_penalty = Inf), ok = "`repeat_penalty`"),
    list(args = list(repeat_last_n = -5), ok = "`repeat_last_n`"),
    list(args = list(max_tokens = 2.5), ok = "`max_tokens`"),
    list(args = list(seed = 2^40), ok = "`seed`"),
    list(args = list(stop = NA_character_), ok = "`stop`"),
    list(args = list(callback = "f"), ok = "`callback`")
  )
  small <- context_create(real_model(), n_ctx = 256L, n_threads = 1L)
  for (v in values) {
    call <- c(list(small, "Once", max_tokens = 4L, seed = 1L), v$args)
    call <- call[!duplicated(names(call), fromLast = TRUE) | names(call) == ""]
    label <- paste(names(v$args), format(v$args[[1]]))
    if (isTRUE(v$ok)) {
      expect_type(do.call(generate, call), "character")
    } else {
      expect_error(do.call(generate, call), v$ok, fixed = TRUE, label = label)
    }
  }
})

release_real_handles()
