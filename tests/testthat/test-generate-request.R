# generate() and generate_parallel() through the request routines, on the
# fake backend: with the generation extension (the full fake), the request
# record's fields, the prompt records and the result records; without it
# (the plain fake), the plain functions, and clear errors for what only the
# extension can do. The callback's own rules are in test-generate-callback.R.

# Every argument of generate() that reaches the request, and what the
# backend reads for it.
all_arguments <- list(max_tokens = 3L, top_k = 4L, top_p = 0.5, temperature = 0.25,
                      repeat_last_n = 7L, repeat_penalty = 1.5, seed = 9L, stop = c("x", "yz"),
                      parse_special = TRUE, grammar = 'root ::= "a"', logprobs = 2L,
                      context_shift = TRUE, n_keep = 5L)

test_that("every request field reaches the backend by name, converted by its type", {
  fresh_fake()
  context <- fake_context()
  cases <- list(
    list(label = "generate()", run = function(args) do.call(generate, c(list(context, 5:6), args)),
         parallel = FALSE),
    list(label = "generate_parallel()",
         run = function(args) do.call(generate_parallel, c(list(context, c("p", "q")), args)),
         parallel = TRUE))
  for (case in cases) {
    fake_reset()
    case$run(c(all_arguments, list(callback = function(...) TRUE)))
    request <- fake_log("generate_with")[[1]]$request
    expected <- c(all_arguments[c("max_tokens", "top_k", "top_p", "temperature", "repeat_last_n",
                                  "repeat_penalty", "seed")],
                  list(parallel = case$parallel, parse_special = TRUE, stop = c("x", "yz"),
                       callback = TRUE, grammar = 'root ::= "a"', logprobs = 2L,
                       context_shift = TRUE, n_keep = 5L))
    expect_identical(request[names(expected)], expected, label = case$label)
    # The backend reads the record as this header declares it, and every
    # field of the header's list was set by name.
    expect_identical(names(request), c(names(.Call(tormaven:::c_tormaven_generation_request)),
                                       "size"), label = case$label)
  }
  # Arguments left alone ask for nothing.
  fake_reset()
  generate(context, 5:6, seed = 1L)
  request <- fake_log("generate_with")[[1]]$request
  expect_identical(request[c("stop", "callback", "grammar", "logprobs", "parse_special",
                             "context_shift", "n_keep")],
                   list(stop = character(), callback = FALSE, grammar = NULL, logprobs = 0L,
                        parse_special = FALSE, context_shift = FALSE, n_keep = 0L))
})

test_that("prompts reach the backend as prompt records of text or ids", {
  fresh_fake()
  context <- fake_context()
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    list(run = quote(generate(context, "one")), texts = "one", ids = list(NULL)),
    list(run = quote(generate(context, latin1)), texts = enc2native("caf\u00e9"), ids = list(NULL)),
    list(run = quote(generate(context, c(7, 8.9))), texts = NA_character_, ids = list(7:8)),
    list(run = quote(generate_parallel(context, c(a = "x", b = NA, c = "y"))),
         texts = c("x", "y"), ids = list(NULL, NULL)),
    list(run = quote(generate_parallel(context, character())), texts = character(), ids = list()))
  for (case in cases) {
    fake_reset()
    eval(case$run)
    prompts <- fake_log("generate_with")[[1]]$prompts
    label <- deparse(case$run)
    expect_identical(prompts$texts, case$texts, label = label)
    expect_identical(prompts$ids, case$ids, label = label)
  }
})

test_that("result records become the text and its attributes; everything is handed back", {
  fresh_fake()
  context <- fake_context()
  # The stop reasons cross by name, a value the package does not know as NA.
  reasons <- c(eog = 1L, max_tokens = 2L, context_full = 3L, stop = 4L, callback = 5L,
               interrupted = 6L)
  for (reason in names(reasons)) {
    fake_script("generate_with", reason = reasons[[reason]], pieces = c("caf", "\u00e9"))
    # A full context before max_tokens also warns (test-generate-overflow.R).
    if (reason == "context_full") {
      expect_warning(out <- generate(context, 1:3, seed = 1L), "context is full")
    } else {
      out <- generate(context, 1:3, seed = 1L)
    }
    expect_identical(attr(out, "stop_reason"), reason)
    expect_identical(as.vector(out), "caf\u00e9")
    expect_identical(Encoding(as.vector(out)), "UTF-8")
    expect_identical(attr(out, "n_prompt_tokens"), 3L)
    expect_identical(attr(out, "n_generated_tokens"), 2L)
    expect_null(attr(out, "grammar_complete"))
    expect_null(attr(out, "logprobs"))
  }
  fake_script("generate_with", reason = 99L)
  expect_identical(attr(generate(context, 1:3, seed = 1L), "stop_reason"), NA_character_)
  live_before <- fake_live()
  fake_reset()
  # A grammar and log-probabilities: their fields, per prompt for several.
  fake_script("generate_with", pieces = c("a", "b"), grammar_complete = 0L, reason = 2L)
  expect_warning(
    out <- generate_parallel(context, c(one = "x", two = NA, three = "y"), grammar = "root ::= x",
                             logprobs = 1L, seed = 1L),
    "before the grammar was complete for prompts 1, 3")
  expect_identical(names(out), c("one", "two", "three"))
  expect_identical(attr(out, "grammar_complete"), c(FALSE, NA, FALSE))
  expect_identical(attr(out, "stop_reason"), c("max_tokens", NA, "max_tokens"))
  frames <- attr(out, "logprobs")
  expect_length(frames, 3L)
  expect_null(frames[[2]])
  expect_identical(frames[[1]]$id, 1:2)
  expect_identical(frames[[1]]$text, c("a", "b"))
  expect_identical(frames[[1]]$logprob, c(-1, -2))
  expect_identical(frames[[1]]$top_id, matrix(c(101L, 201L), 2L))
  expect_identical(frames[[1]]$top_text, matrix("alt", 2L, 1L))
  # Each result record was released once, with everything in it.
  frees <- fake_log("free_generation_result")
  expect_length(frees, 2L)
  expect_true(all(vapply(frees, function(f) f$known, NA)))
  expect_length(new_live(live_before), 0L)
  expect_output(print(out), "1 <max_tokens: 1 prompt \\+ 2 generated tokens>")
  expect_identical(attr(out[3], "stop_reason"), "max_tokens")
})

test_that("failures are R errors of the backend code's class, and release every record", {
  fresh_fake()
  context <- fake_context()
  live_before <- fake_live()
  cases <- list(
    list(script = list(code = 10L, err = "the grammar does not parse: x"),
         class = "tormaven_grammar_error", message = "the grammar does not parse: x"),
    list(script = list(code = 1L, err = "100% wrong"), class = "tormaven_argument_error",
         message = "100% wrong"),
    list(script = list(code = 9L), class = "tormaven_interrupted_error", message = unknown_error),
    list(script = list(code = 42L, err = "odd"), class = "tormaven_backend_error", message = "odd"),
    list(script = list(null_text = 2L), class = "simpleError",
         message = "Unexpected NULL result for prompt at index 1"))
  for (case in cases) {
    fake_reset()
    do.call(fake_script, c(list("generate_with"), case$script))
    got <- tryCatch(generate_parallel(context, c("a", "b"), seed = 1L), error = identity)
    expect_s3_class(got, case$class)
    if (case$class != "simpleError") expect_s3_class(got, "tormaven_backend_error")
    expect_identical(conditionMessage(got), case$message)
    expect_length(new_live(live_before), 0L)
  }
})

test_that("on_error = 'na' retries prompt by prompt, but not a grammar that does not parse", {
  fresh_fake()
  context <- fake_context()
  fake_script("generate_with", fail_text = "bad")
  expect_warning(out <- generate_parallel(context, c(a = "x", b = "bad", c = "y"), seed = 1L,
                                          on_error = "na"),
                 "prompt 'b' failed: prompt failed: bad")
  expect_identical(as.vector(out), c("out:x", NA, "out:y"))
  expect_identical(attr(out, "stop_reason"), c("max_tokens", NA, "max_tokens"))
  # Every prompt failing alone gives NA for each, with a warning each.
  fake_script("generate_with", code = 4L, err = "no room")
  warned <- character()
  out <- withCallingHandlers(
    generate_parallel(context, c("x", "y"), seed = 1L, on_error = "na"),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warned, c("prompt 1 failed: no room", "prompt 2 failed: no room"))
  expect_identical(as.vector(out), c(NA_character_, NA_character_))
  # A grammar that does not parse is the caller's error, raised at once.
  fake_reset()
  fake_script("generate_with", code = 10L, err = "the grammar does not parse")
  expect_error(generate_parallel(context, c("x", "y"), seed = 1L, on_error = "na"),
               class = "tormaven_grammar_error")
  expect_length(fake_log("generate_with"), 1L)
})

test_that("without the extension, requests of the seven settings run on the plain functions", {
  fresh_fake("plain")
  context <- fake_context()
  settings <- all_arguments[c("max_tokens", "top_k", "top_p", "temperature", "repeat_last_n",
                              "repeat_penalty", "seed")]
  fake_reset()
  fake_script("generate", text = "caf\u00e9")
  out <- do.call(generate, c(list(context, 5:6), settings))
  # The texts only: the plain functions report nothing else.
  expect_identical(out, "caf\u00e9")
  expect_identical(Encoding(out), "UTF-8")
  call <- fake_log("generate")[[1]]
  expect_identical(call$ids, 5:6)
  expect_identical(unname(unlist(call[generation_settings])), c(3, 4, 0.5, 0.25, 7, 1.5, 9))
  fake_reset()
  out <- do.call(generate_parallel, c(list(context, c(a = "p", b = NA, c = "q"), parallel = FALSE),
                                      settings))
  expect_identical(out, c(a = "out:p", b = NA, c = "out:q"))
  expect_identical(fake_log("generate_parallel")[[1]]$settings,
                   list(3L, 4L, 0.5, 0.25, 7L, 1.5, 9L, 0L))
  expect_identical(backend_calls(), c("generate_parallel", "free_string_array"))
})

test_that("without the extension, what only it can do is refused by name before any call", {
  fresh_fake("plain")
  ctx <- fake_context()
  cases <- list(
    list(args = list(prompt = "text"), error = "text prompts in generate()", parallel = FALSE),
    list(args = list(stop = "x"), error = "stop strings"),
    list(args = list(callback = function(...) TRUE), error = "streaming (callback)"),
    list(args = list(stream = TRUE), error = "streaming (callback)", parallel = FALSE),
    list(args = list(parse_special = TRUE), error = "special-token text in prompts (parse_special)"),
    list(args = list(grammar = 'root ::= "a"'), error = "grammars and JSON schemas in generation"),
    list(args = list(logprobs = 2), error = "token log-probabilities (logprobs)"),
    list(args = list(draft = "ngram"), error = "speculative decoding (draft)"),
    list(args = list(context_shift = TRUE), error = "context shift (context_shift)"),
    list(args = list(json = TRUE), error = "does not support JSON schemas"),
    list(args = list(json_schema = list(type = "string")), error = "does not support JSON schemas"))
  for (case in cases) {
    label <- deparse(case$args)
    fake_reset()
    prompt <- if (is.null(case$args$prompt)) 1:3 else case$args$prompt
    args <- case$args[names(case$args) != "prompt"]
    expect_error(capture.output(do.call(generate, c(list(ctx, prompt), args))), case$error,
                 fixed = TRUE, label = label)
    if (!identical(case$parallel, FALSE)) {
      expect_error(do.call(generate_parallel, c(list(ctx, "x"), args)), case$error, fixed = TRUE,
                   label = label)
    }
    # (A handle of an earlier test may be released meanwhile; nothing generates.)
    expect_false(any(grepl("generate", fake_fns())), label = label)
  }
})

test_that("a backend without draft_check refuses speculative decoding by name, before generating", {
  fresh_fake()
  ctx <- fake_context()
  for (draft in list("ngram", fake_model())) {
    fake_reset()
    expect_error(generate(ctx, "x", seed = 1L, draft = draft), "speculative decoding (draft)",
                 fixed = TRUE)
    expect_error(generate_parallel(ctx, "x", seed = 1L, draft = draft),
                 "speculative decoding (draft)", fixed = TRUE)
    expect_false(any(grepl("generate", fake_fns())))
  }
  expect_error(generate(ctx, "x", draft = "model"), "`draft`")
  expect_error(generate(ctx, "x", draft = ctx), "`draft`")
})

test_that("a backend whose records end before a field refuses that field as too old", {
  on.exit({
    fake_reset()
    use_fake()
  })
  # The sizes are read once, when the backend loads: reported sizes count
  # from then on.
  sizes <- function(...) {
    fake_reset()
    fake_script("generation_record_sizes", ...)
    backend_load(fake_library("full"))
  }
  fresh_fake()
  ctx <- fake_context()
  # A request record that ends after the settings and the two flags.
  sizes(request = 40)
  for (args in list(list(stop = "x"), list(grammar = 'root ::= "a"'), list(logprobs = 1L),
                    list(callback = function(p) TRUE), list(context_shift = TRUE))) {
    expect_error(do.call(generate, c(list(ctx, "x", seed = 1L), args)),
                 "The loaded backend is too old for", fixed = TRUE, label = deparse(args))
  }
  expect_identical(as.vector(generate(ctx, "x", seed = 1L, parse_special = TRUE)), "out:x")
  expect_identical(vapply(fake_log("generate_with"), function(c) c$fn, ""), "generate_with")
  # A result record that ends after its text: the texts only.
  sizes(result = 16)
  expect_identical(generate(ctx, "x", seed = 1L), "out:x")
  # A request record without the parallel flag: generation runs on the
  # plain functions.
  sizes(request = 30)
  expect_identical(generate(ctx, 1:2, seed = 1L), "generated")
  expect_identical(backend_calls(), c("generate", "free_string"))
})

test_that("the routines convert what they are given, and refuse what they cannot convert", {
  fresh_fake()
  context <- fake_context()
  request <- .Call(tormaven:::c_tormaven_generation_request)
  cases <- list(
    list(prompt = list(1L), request = request,
         error = "Not compatible with requested type: [type=list; target=integer]."),
    list(prompt = 1:2, request = request[-1], error = "Index out of bounds: [index='max_tokens']."),
    list(prompt = 1:2, request = replace(request, "top_p", list("x")),
         error = "Not compatible with requested type: [type=character; target=double]."),
    list(prompt = 1:2, request = replace(request, "callback", list(1)),
         error = "callback must be a function or NULL"),
    list(prompt = 1:2, request = replace(request, "grammar", list(c("a", "b"))),
         error = "Expecting a single string value: [type=character; extent=2]."))
  for (case in cases) {
    fake_reset()
    expect_error(.Call(tormaven:::c_r_generate_with, context, case$prompt, case$request),
                 case$error, fixed = TRUE)
    expect_length(fake_log("generate_with"), 0L)
  }
  # Numbers as stop strings are their R text.
  .Call(tormaven:::c_r_generate_parallel_with, context, 1, replace(request, "stop", list(2.5)))
  call <- fake_log("generate_with")[[1]]
  expect_identical(call$prompts$texts, "1")
  expect_identical(call$request$stop, "2.5")
})

collect_file_handles()
