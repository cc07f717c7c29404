# Streaming, stop strings, stop reasons and token counts end to end, through
# the real backend with the tiny model: the pieces are the model's UTF-8
# text, and a context that a callback's jump stopped is left as a fresh one
# would be. (The callback's rules on the fake: test-generate-callback.R.)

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

test_that("after a jump out of the callback the context generates a fresh context's text", {
  use_real_backend()
  context <- real_context()
  fresh <- function() {
    ctx <- context_create(real_model(), n_ctx = 512L, n_threads = 1L)
    as.vector(generate(ctx, "Once upon a time", max_tokens = 12L, temperature = 0))
  }
  leaving <- list(error = function() stop("callback failed here"),
                  skip = function() invokeRestart("skip", "skip"))
  for (way in names(leaving)) {
    calls <- 0L
    got <- withRestarts(
      tryCatch(generate(context, "Once upon a time", max_tokens = 12L, temperature = 0,
                        callback = function(p) {
                          calls <<- calls + 1L
                          if (calls == 2L) leaving[[way]]()
                          TRUE
                        }), error = function(e) "error"),
      skip = function(x) x)
    expect_identical(got, way)
    expect_identical(calls, 2L)
    expect_identical(as.vector(generate(context, "Once upon a time", max_tokens = 12L,
                                        temperature = 0)),
                     fresh())
  }
})

test_that("generate_parallel: per-prompt texts and reasons; a prompt the backend refuses", {
  use_real_backend()
  context <- real_context()
  prompts <- c(a = "One", b = NA, c = "Two")
  got <- list()
  out <- generate_parallel(context, prompts, max_tokens = 6L, temperature = 0,
                           callback = function(piece, index) {
                             got[[as.character(index)]] <<- c(got[[as.character(index)]], piece)
                             TRUE
                           })
  expect_identical(attr(out, "stop_reason"), c("max_tokens", NA, "max_tokens"))
  expect_identical(paste(got[["1"]], collapse = ""), out[["a"]])
  expect_identical(paste(got[["3"]], collapse = ""), out[["c"]])
  # on_error = "na": a prompt longer than the context gives NA and a warning.
  long <- paste(rep("word", 2000), collapse = " ")
  expect_warning(mixed <- generate_parallel(context, c(ok = "One", bad = long), max_tokens = 3L,
                                            temperature = 0, on_error = "na"), "'bad'")
  expect_true(is.na(mixed[["bad"]]))
  expect_true(startsWith(out[["a"]], mixed[["ok"]]))
  expect_error(generate_parallel(context, c(ok = "One", bad = long), max_tokens = 3L),
               "context holds only", class = "tormaven_context_error")
})

release_real_handles()
