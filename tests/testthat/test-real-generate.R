# Generation through the real backend with the tiny model. Its weights are
# random, so the texts are gibberish; what is checked is that they are
# reproducible, valid UTF-8, and the same whichever way they are produced,
# and that settings at the edges end in a text or a clear error, without
# runaway memory.

prompts <- c("Once upon a time", "Grüße aus 世界:", "1, 2, 3,", "The capital of France is")

test_that("the same seed and settings give the same valid UTF-8 text", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  ids <- tokenize(model, "Grüße aus 世界:")
  # Hot sampling over the whole vocabulary draws byte tokens and pieces of
  # characters, which the text must assemble into whole characters.
  hot <- list(max_tokens = 48L, top_k = 0L, top_p = 1, temperature = 5,
              repeat_last_n = 64L, repeat_penalty = 1.1)
  for (seed in c(1L, 7L, 123456L)) {
    first <- do.call(generate, c(list(context, ids), hot, seed = seed))
    again <- do.call(generate, c(list(context, ids), hot, seed = seed))
    expect_type(first, "character")
    expect_length(first, 1L)
    expect_identical(again, first, info = paste("seed", seed))
    expect_true(validUTF8(first), info = paste("seed", seed))
    # Generated text is marked UTF-8 (or ASCII, unmarked).
    expect_true(Encoding(first) %in% c("UTF-8", "unknown"))
    expect_gt(nchar(first, type = "bytes"), 0L)
  }
  # Default settings too.
  expect_identical(generate(context, ids, max_tokens = 16L),
                   generate(context, ids, max_tokens = 16L))
})

test_that("max_tokens bounds the text, and bad prompts are R errors", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  ids <- tokenize(model, "Once upon a time")
  one <- generate(context, ids, max_tokens = 1L, temperature = 0)
  expect_true(nchar(one, type = "bytes") > 0L)
  longer <- generate(context, ids, max_tokens = 8L, temperature = 0)
  expect_true(startsWith(longer, one))
  cases <- list(
    list(label = "empty prompt", ids = integer(),
         message = "the prompt is empty: at least one token is needed"),
    list(label = "id out of range", ids = c(1L, 40000L),
         message = "token id 40000 at position 2 is out of range"),
    list(label = "prompt longer than the context", ids = rep(100L, 600L),
         message = "the prompt has 600 tokens but the context holds only 512"))
  for (case in cases) {
    expect_error(generate(context, case$ids, max_tokens = 2L), case$message, fixed = TRUE,
                 info = case$label)
  }
  # The context still works after the failures.
  expect_identical(generate(context, ids, max_tokens = 8L, temperature = 0), longer)
})

test_that("greedy generate_parallel gives generate's text for each prompt, batched or not", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  greedy <- list(max_tokens = 12L, temperature = 0)
  batched <- do.call(generate_parallel, c(list(context, prompts), greedy, parallel = TRUE))
  one_by_one <- do.call(generate_parallel, c(list(context, prompts), greedy, parallel = FALSE))
  single <- vapply(prompts, function(prompt) {
    do.call(generate, c(list(context, tokenize(model, prompt, add_special = TRUE)), greedy))
  }, "", USE.NAMES = FALSE)
  expect_type(batched, "character")
  expect_length(batched, length(prompts))
  # The texts; the attributes (token counts, stop reasons) differ in shape.
  expect_identical(as.vector(batched), single)
  expect_identical(as.vector(one_by_one), single)
  expect_true(all(validUTF8(batched)))
})

test_that("seeded generate_parallel equals generate per prompt, also beyond n_seq_max", {
  use_real_backend()
  model <- real_model()
  # Two sequences at a time: four prompts go in two waves.
  context <- context_create(model, n_ctx = 512L, n_threads = 1L, n_seq_max = 2L)
  seeded <- list(max_tokens = 10L, top_k = 0L, top_p = 1, temperature = 3, seed = 99L)
  batched <- do.call(generate_parallel, c(list(context, prompts), seeded))
  single <- vapply(prompts, function(prompt) {
    do.call(generate, c(list(context, tokenize(model, prompt, add_special = TRUE)), seeded))
  }, "", USE.NAMES = FALSE)
  expect_identical(as.vector(batched), single)
  expect_identical(as.vector(do.call(generate_parallel,
                                     c(list(context, prompts), seeded, parallel = FALSE))),
                   single)
  expect_true(all(validUTF8(batched)))
  expect_identical(as.vector(generate_parallel(context, character())), character())
})

test_that("a repetition window beyond the context means the whole context", {
  use_real_backend()
  ctx <- real_context()
  ids <- tokenize(real_model(), "Hello world", parse_special = TRUE)
  settings <- list(max_tokens = 16L, temperature = 0, repeat_penalty = 1.3)
  whole <- do.call(generate, c(list(ctx, ids, repeat_last_n = -1L), settings))
  started <- Sys.time()
  huge <- do.call(generate, c(list(ctx, ids, repeat_last_n = .Machine$integer.max), settings))
  many <- do.call(generate_parallel, c(list(ctx, rep("Hello world", 8),
                                            repeat_last_n = .Machine$integer.max), settings))
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 60)
  expect_identical(huge, whole)
  expect_length(many, 8)
  expect_true(all(validUTF8(c(huge, many))))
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

test_that("a tiny positive temperature draws the most likely tokens, as greedy does", {
  use_real_backend()
  ctx <- real_context()
  ids <- tokenize(real_model(), "Once upon a time")
  greedy <- generate(ctx, ids, max_tokens = 12L, temperature = 0)
  # From temperatures whose division overflows a float (10 / 1e-40 is
  # infinite) to ones that do not but leave no room for a second choice.
  # Every token stays a candidate (top_k and top_p off): the draw alone decides.
  for (temperature in c(1e-44, 1e-40, 1e-38, 1e-30)) {
    label <- paste("temperature", temperature)
    for (seed in c(1L, 7L)) {
      one <- generate(ctx, ids, max_tokens = 12L, temperature = temperature, seed = seed,
                      top_k = 0L, top_p = 1)
      expect_identical(as.character(one), as.character(greedy), info = label)
    }
    both <- generate_parallel(ctx, c("Once upon a time", "Once upon a time"), max_tokens = 12L,
                              temperature = temperature, seed = 3L, top_k = 0L, top_p = 1)
    expect_identical(as.character(unname(both)), rep(as.character(greedy), 2), info = label)
  }
})

release_real_handles()
