#' Generate text
#'
#' `generate()` continues one prompt, given as token ids (see [tokenize()]).
#' `generate_parallel()` continues several text prompts in one call; with
#' `parallel = TRUE` our own backend decodes them side by side in one batch,
#' otherwise one after another. Each prompt gets its own text.
#'
#' Sampling: repetition penalty over the last `repeat_last_n` tokens (the
#' prompt included), then top-k, top-p and temperature, then a draw seeded
#' with `seed`. A `temperature` of 0 or less picks the most likely token
#' after the penalty every step (greedy), so the text does not depend on the
#' seed. The same seed and settings give the same text. Generation stops at
#' an end-of-generation token (not part of the text), after `max_tokens`
#' tokens, or when the context is full. The text is valid UTF-8: a character
#' cut off by the end of generation is dropped, a byte that is not part of a
#' well-formed character becomes U+FFFD, and NUL bytes (which an R string
#' cannot hold) are dropped. A `repeat_last_n` beyond the context's size
#' means the whole context.
#'
#' A context keeps what its cache holds from one call to the next: a prompt
#' that begins with an earlier prompt and its text (a conversation's next
#' turn, see [chat()]) decodes only what is new, and prompts of one
#' `generate_parallel()` call that begin alike (a shared system prompt)
#' decode that beginning once. The text stays what a fresh context gives.
#'
#' `generate_parallel()` tokenizes each prompt with the model's special
#' tokens added (as `tokenize(model, prompt, add_special = TRUE)`), and each
#' text equals what `generate()` gives for that prompt with the same
#' settings, whether `parallel` is `TRUE` or `FALSE`. Prompts beyond the
#' context's `n_seq_max` run in further batches.
#'
#' @param context A context handle from [context_create()].
#' @param tokens Prompt token ids.
#' @param prompts A character vector of prompts.
#' @param max_tokens Largest number of tokens to generate (0 or less: no
#'   limit but the context).
#' @param top_k Keep only the `top_k` most likely tokens (0 or less: all).
#' @param top_p Keep the smallest set of tokens whose probabilities add up
#'   to `top_p` (0 or less, or 1 or more: all).
#' @param temperature Sampling temperature (0 or less: greedy).
#' @param repeat_last_n Number of recent tokens the repetition penalty looks
#'   at (0: none, -1: the whole context).
#' @param repeat_penalty Repetition penalty (1, or 0 or less: none).
#' @param seed Seed of the random draw (negative: a random seed).
#' @param parallel Decode the prompts side by side in one batch.
#' @return `generate()`: a character vector of length 1.
#'   `generate_parallel()`: a character vector with one text per prompt.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' ctx <- context_create(model, n_ctx = 512, n_threads = 1)
#' generate(ctx, tokenize(model, "Once upon a time"), max_tokens = 16, temperature = 0)
#' generate_parallel(ctx, c("One", "Two"), max_tokens = 8, temperature = 0)
#' @export
generate <- function(context, tokens, max_tokens = 128L, top_k = 40L, top_p = 0.95,
                     temperature = 0.8, repeat_last_n = 64L, repeat_penalty = 1.1,
                     seed = 42L) {
  .Call(c_r_generate, context, tokens, max_tokens, top_k, top_p, temperature,
        repeat_last_n, repeat_penalty, seed)
}

#' @rdname generate
#' @export
generate_parallel <- function(context, prompts, max_tokens = 128L, top_k = 40L, top_p = 0.95,
                              temperature = 0.8, repeat_last_n = 64L, repeat_penalty = 1.1,
                              seed = 42L, parallel = TRUE) {
  .Call(c_r_generate_parallel, context, prompts, max_tokens, top_k, top_p, temperature,
        repeat_last_n, repeat_penalty, seed, parallel)
}
