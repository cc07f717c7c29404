# Speculative decoding end to end on the tiny model: with an n-gram draft
# and with a draft model of the same vocabulary (tiny-draft.gguf, installed
# beside it: other weights, one layer), the text is the plain loop's token
# for token; the draft only changes how many tokens a decoding step takes.

draft_model_path <- function() file.path(dirname(real_model_path()), "tiny-draft.gguf")

# Repeats its phrases, so an n-gram lookup finds drafts in the prompt.
repetitive <- paste(rep("the cat sat on the mat and the dog sat on the log,", 4), collapse = " ")

speculative_cases <- list(
  list(label = "greedy", prompt = "Once upon a time", args = list(temperature = 0)),
  list(label = "greedy, repetitive prompt", prompt = repetitive,
       args = list(temperature = 0, repeat_penalty = 1)),
  list(label = "sampled with a seed", prompt = "Grüße aus 世界:",
       args = list(temperature = 0.9, top_k = 20L, seed = 11L)),
  list(label = "stop string", prompt = repetitive,
       args = list(temperature = 0, repeat_penalty = 1, stop = "a")),
  list(label = "grammar", prompt = "Date: ",
       args = list(temperature = 0, grammar = 'root ::= [0-9]{4} "-" [0-9]{2} "-" [0-9]{2}')),
  list(label = "logprobs", prompt = repetitive, args = list(temperature = 0, logprobs = 2L))
)

test_that("speculative text equals the plain loop's, token for token", {
  use_real_backend()
  context <- real_context()
  draft <- model_load(draft_model_path())
  for (case in speculative_cases) {
    plain <- do.call(generate, c(list(context, case$prompt, max_tokens = 48L), case$args))
    for (kind in c("ngram", "model")) {
      with <- if (kind == "ngram") "ngram" else draft
      pieces <- character()
      got <- do.call(generate, c(list(context, case$prompt, max_tokens = 48L, draft = with,
                                      callback = function(p) {
                                        pieces <<- c(pieces, p)
                                        TRUE
                                      }), case$args))
      info <- paste(case$label, kind)
      expect_identical(as.character(got), as.character(plain), info = info)
      expect_identical(paste(pieces, collapse = ""), as.character(got), info = info)
      for (a in c("n_prompt_tokens", "n_generated_tokens", "stop_reason", "grammar_complete")) {
        expect_identical(attr(got, a), attr(plain, a), info = paste(info, a))
      }
      # The same tokens; their log-probabilities come from positions decoded
      # in one batch, so they agree to rounding.
      expect_identical(attr(got, "logprobs")$id, attr(plain, "logprobs")$id, info = info)
      expect_equal(attr(got, "logprobs"), attr(plain, "logprobs"), tolerance = 1e-4, info = info)
      # Every accepted token is a generated one, and was drafted.
      drafted <- attr(got, "n_drafted")
      accepted <- attr(got, "n_accepted")
      expect_true(is.integer(drafted) && is.integer(accepted), info = info)
      expect_true(accepted >= 0L && accepted <= drafted, info = info)
      expect_lt(accepted, attr(got, "n_generated_tokens"))
    }
  }
})

test_that("drafts are accepted where the draft is right", {
  use_real_backend()
  model <- real_model()
  context <- real_context()
  # The model itself, loaded again, as its own draft: greedy without a
  # penalty it proposes what the model picks.
  same <- model_load(real_model_path())
  out <- generate(context, "Once upon a time", max_tokens = 64L, temperature = 0,
                  repeat_penalty = 1, draft = same)
  expect_gt(attr(out, "n_drafted"), 0L)
  expect_gte(attr(out, "n_accepted") / attr(out, "n_drafted"), 0.9)
  # The greedy tiny model falls into a loop, which the n-gram lookup finds.
  ngram <- generate(context, repetitive, max_tokens = 128L, temperature = 0, repeat_penalty = 1,
                    draft = "ngram")
  expect_gt(attr(ngram, "n_accepted"), 0L)
  # Without a draft, the result carries no draft counts.
  plain <- generate(context, "Once upon a time", max_tokens = 4L, temperature = 0)
  expect_null(attr(plain, "n_drafted"))
})

test_that("generate_parallel() drafts for its prompts side by side; each text is the plain one", {
  use_real_backend()
  model <- real_model()
  draft <- model_load(draft_model_path())
  # Three prompts in a context of two sequences (two waves), two of them
  # beginning alike (the draft model's cache shares that beginning too).
  context <- context_create(model, n_ctx = 512L, n_threads = 1L, n_seq_max = 2L)
  prompts <- c(a = "Once upon a time", b = repetitive, c = paste(repetitive, "and then"))
  settings <- list(
    greedy = list(max_tokens = 24L, temperature = 0, repeat_penalty = 1),
    sampled = list(max_tokens = 24L, temperature = 0.9, top_k = 20L, seed = 5L),
    "stop string" = list(max_tokens = 24L, temperature = 0, repeat_penalty = 1, stop = "dog"))
  for (name in names(settings)) {
    args <- settings[[name]]
    alone <- vapply(prompts, function(p) as.character(do.call(generate, c(list(context, p), args))), "")
    for (kind in c("ngram", "model")) {
      with <- if (kind == "ngram") "ngram" else draft
      for (parallel in c(TRUE, FALSE)) {
        info <- paste(name, kind, parallel)
        got <- do.call(generate_parallel, c(list(context, prompts, draft = with, parallel = parallel), args))
        expect_identical(as.character(got), unname(alone), info = info)
        expect_identical(names(got), names(prompts), info = info)
        accepted <- attr(got, "n_accepted")
        expect_length(accepted, 3L)
        expect_true(all(accepted >= 0L & accepted <= attr(got, "n_drafted")), info = info)
        expect_true(all(accepted < attr(got, "n_generated_tokens")), info = info)
      }
    }
  }
  # The repetitive prompts are drafted for side by side.
  got <- generate_parallel(context, prompts[2:3], max_tokens = 48L, temperature = 0, repeat_penalty = 1,
                           draft = "ngram")
  expect_true(all(attr(got, "n_accepted") > 0L))
  reply <- chat(chat_session(model, n_ctx = 512L, n_threads = 1L), "Hello there",
                max_tokens = 12L, temperature = 0, draft = "ngram")
  again <- chat(chat_session(model, n_ctx = 512L, n_threads = 1L), "Hello there",
                max_tokens = 12L, temperature = 0)
  expect_identical(as.character(reply), as.character(again))
})

test_that("a draft of another vocabulary, or not a draft, is refused with the reason", {
  use_real_backend()
  context <- real_context()
  bert <- model_load(file.path(dirname(real_model_path()), "tiny-bert.gguf"))
  expect_error(generate(context, "Once", max_tokens = 4L, draft = bert),
               "draft model cannot draft for this model: its tokenizer is of another kind")
  expect_error(generate(context, "Once", max_tokens = 4L, draft = "ngrams"), "`draft`")
  expect_error(generate(context, "Once", max_tokens = 4L, draft = context), "`draft`")
  expect_error(generate(context, "Once", max_tokens = 4L, draft = 1), "`draft`")
  # The context still generates.
  expect_identical(as.character(generate(context, "Once", max_tokens = 4L, temperature = 0,
                                         draft = "ngram")),
                   as.character(generate(context, "Once", max_tokens = 4L, temperature = 0)))
})

release_real_handles()

test_that("a context shift is refused with a draft, whose loop does not shift", {
  context <- real_context()
  expect_error(generate(context, "Once", max_tokens = 4L, draft = "ngram", context_shift = TRUE),
               "context shift \\(context_shift\\) does not go with speculative decoding \\(draft\\)")
})
