# Reuse of the context's KV cache through the real backend with the tiny
# model: a context keeps what its cache holds from call to call and decodes
# only what is new, and every text equals what a fresh context gives for the
# same prompt and settings.

# A context like real_context(), made anew for each comparison.
fresh_context <- function(n_seq_max = 0L) {
  context_create(real_model(), n_ctx = 512L, n_threads = 1L, n_seq_max = n_seq_max)
}

cache_settings <- list(
  greedy = list(max_tokens = 12L, temperature = 0),
  # Hot sampling over the whole vocabulary: any change in the logits would
  # change the text.
  seeded = list(max_tokens = 12L, top_k = 0L, top_p = 1, temperature = 3, seed = 11L))

test_that("generate with reuse gives a fresh context's text for each pair of prompts", {
  use_real_backend()
  model <- real_model()
  ids <- function(text, special = TRUE) tokenize(model, text, add_special = special)
  story <- ids("Once upon a time there was a little fox who lived in the woods")
  # Each case: calls made first on the reused context (`before`; NULL marks a
  # call expected to fail), then the prompt whose text is compared.
  cases <- list(
    list(label = "same prompt twice", before = list(story), prompt = story),
    list(label = "extension", before = list(story), prompt = c(story, ids(" and then", FALSE))),
    list(label = "divergence at the first token", before = list(ids("Hello there", FALSE)),
         prompt = ids("Goodbye now", FALSE)),
    list(label = "divergence after the first token (BOS shared)", before = list(story),
         prompt = ids("Twice upon a time")),
    list(label = "divergence in the middle", before = list(story),
         prompt = c(story[1:6], ids(" a big red dog barked", FALSE))),
    list(label = "shorter prompt", before = list(story), prompt = story[1:5]),
    list(label = "one token", before = list(story), prompt = story[1]),
    list(label = "after a failed call (id out of range)",
         before = list(story, c(story, 99999L)), prompt = c(story, ids(" again", FALSE))),
    list(label = "after a failed call (longer than the context)",
         before = list(story, rep(story, 50L)), prompt = story),
    list(label = "after another context used the model", before = list(story, "other"),
         prompt = story))
  for (name in names(cache_settings)) {
    settings <- cache_settings[[name]]
    run <- function(context, prompt) do.call(generate, c(list(context, prompt), settings))
    context <- fresh_context()
    for (case in cases) {
      for (prompt in case$before) {
        if (identical(prompt, "other")) {
          run(fresh_context(), story)
        } else if (any(prompt > 32000L) || length(prompt) > 512L) {
          expect_error(run(context, prompt), info = case$label)
        } else {
          run(context, prompt)
        }
      }
      expect_identical(run(context, case$prompt), run(fresh_context(), case$prompt),
                       info = paste(name, "-", case$label))
    }
  }
})

test_that("the next turn reuses the previous prompt and reply, with a fresh context's text", {
  use_real_backend()
  model <- real_model()
  context <- fresh_context()
  prompt <- tokenize(model, "Once upon a time")
  for (turn in 1:4) {
    reply <- generate(context, prompt, max_tokens = 10L, temperature = 0)
    expect_identical(reply, generate(fresh_context(), prompt, max_tokens = 10L, temperature = 0),
                     info = paste("turn", turn))
    # The generated ids as the context fed them back, then a new message.
    prompt <- c(prompt, tokenize(model, reply, add_special = FALSE),
                tokenize(model, paste(" Then", turn), add_special = FALSE))
  }
})

test_that("a prompt already in the cache is as fast as its new part, not its length", {
  use_real_backend()
  model <- real_model()
  context <- fresh_context()
  long <- tokenize(model, strrep("the quick brown fox jumps over the lazy dog ", 40))
  expect_gt(length(long), 400L)
  time <- function(context) {
    system.time(generate(context, long, max_tokens = 1L, temperature = 0))[["elapsed"]]
  }
  generate(context, long, max_tokens = 1L, temperature = 0)
  again <- median(replicate(3, time(context)))
  fresh <- median(replicate(3, time(fresh_context())))
  # Decoding 1 token against about 400: generous bound, a busy machine
  # slows both.
  expect_lt(again, fresh / 2)
})

test_that("generate_parallel with shared prefixes and reuse gives fresh texts", {
  use_real_backend()
  system <- "You are a terse assistant. Answer in one short line, please. "
  asks <- c("Hello", "What is two plus two?", "Name a colour", "Write a haiku about rain")
  shared <- paste0(system, asks)
  cases <- list(
    list(label = "shared system prompt", before = list(), prompts = shared),
    list(label = "same prompts twice", before = list(shared), prompts = shared),
    list(label = "extension", before = list(shared), prompts = paste(shared, "Go on.")),
    list(label = "divergence in the middle", before = list(shared),
         prompts = paste0("You are a verbose assistant. ", asks)),
    list(label = "shorter prompts", before = list(shared), prompts = substr(shared, 1, 20)),
    list(label = "nothing shared", before = list(shared), prompts = rev(asks)),
    list(label = "one prompt the prefix of another", before = list(),
         prompts = c(system, shared[1])),
    list(label = "the same prompt several times", before = list(), prompts = rep(shared[2], 3)),
    list(label = "after a failed call", before = list(c(shared[1], strrep("x y ", 400))),
         prompts = shared),
    list(label = "more prompts than sequences", before = list(shared),
         prompts = c(shared, rev(shared))))
  for (name in names(cache_settings)) {
    settings <- cache_settings[[name]]
    # The texts alone, as the lone generations below give them.
    run <- function(context, prompts, parallel = TRUE) {
      as.vector(do.call(generate_parallel, c(list(context, prompts), settings, parallel = parallel)))
    }
    context <- fresh_context(n_seq_max = 4L)
    for (case in cases) {
      for (prompts in case$before) {
        if (any(nchar(prompts) > 1000)) expect_error(run(context, prompts)) else run(context, prompts)
      }
      single <- vapply(case$prompts, function(prompt) {
        do.call(generate, c(list(fresh_context(), tokenize(real_model(), prompt)), settings))
      }, "", USE.NAMES = FALSE)
      info <- paste(name, "-", case$label)
      # One after another, each prompt is a lone sequence: a fresh context's
      # text for any settings.
      expect_identical(run(context, case$prompts, parallel = FALSE), single, info = info)
      # Side by side in one batch, the engine's logits can differ from a lone
      # sequence's in the last bits, which hot sampling may show (with or
      # without reuse); greedy texts are the same.
      if (name == "greedy") {
        expect_identical(run(context, case$prompts), single, info = info)
        expect_identical(run(fresh_context(n_seq_max = 4L), case$prompts), single, info = info)
      } else {
        run(context, case$prompts)
      }
    }
  }
})

release_real_handles()
