#' Generate text
#'
#' `generate()` continues one prompt, given as a string or as token ids (see
#' [tokenize()]). `generate_parallel()` continues several text prompts in one
#' call; with `parallel = TRUE` our own backend decodes them side by side in
#' one batch, otherwise one after another. Each prompt gets its own text.
#'
#' Sampling: repetition penalty over the last `repeat_last_n` tokens (the
#' prompt included), then top-k, top-p and temperature, then a draw seeded
#' with `seed`. A `temperature` of 0 or less picks the most likely token
#' after the penalty every step (greedy), so the text does not depend on the
#' seed. The same seed and settings give the same text; by default the seed
#' is drawn from R's random number generator, so [set.seed()] makes a run
#' reproducible.
#'
#' Generation stops at an end-of-generation token (not part of the text),
#' after `max_tokens` tokens, when the context is full (unless
#' `context_shift = TRUE`), when the text contains one of the `stop` strings
#' (the text ends before it), or when `callback` returns `FALSE`. The text is valid UTF-8: a character cut off
#' by the end of generation is dropped, bytes that do not form a character
#' become U+FFFD, and NUL bytes are left out. A `repeat_last_n` beyond the
#' context's size means the whole context.
#'
#' Text prompts are tokenized with the model's special tokens added (as
#' `tokenize(model, prompt, add_special = TRUE)`). Text such as `<s>` in a
#' prompt stays text unless `parse_special = TRUE`. Each text of
#' `generate_parallel()` equals what `generate()` gives for that prompt with
#' the same settings, whether `parallel` is `TRUE` or `FALSE`. Prompts beyond
#' the context's `n_seq_max` run in further batches.
#'
#' Streaming: `callback` is called with each new piece of text as soon as it
#' is known (whole UTF-8 characters; for `generate_parallel()` also with the
#' prompt's index), and the pieces of a prompt add up to exactly its text.
#' `stream = TRUE` prints the pieces to the console. The callback runs as
#' part of the call: handlers the caller set up (`tryCatch()`,
#' `withCallingHandlers()`) see its conditions, warnings included. An error,
#' an interrupt or any other jump out of the callback stops generation and
#' then travels on unchanged (the caller's `tryCatch()` gets the very
#' condition object) once everything is released. The callback must not
#' generate with the context that called it (an error says so); another
#' context is fine. Ctrl-C during generation stops it promptly with R's
#' usual interrupt, also while a projector encodes the `images`; the context
#' stays usable.
#'
#' Context overflow: a prompt longer than the context is an error. A
#' generation that fills the context stops there with the stop reason
#' `"context_full"`, and with a warning when fewer than a positive
#' `max_tokens` tokens were generated (with `max_tokens = 0` or `Inf` the
#' context's end is the limit asked for). With `context_shift = TRUE` it
#' goes on instead, as llama.cpp's own programs do: when the context is
#' full, its first `n_keep` tokens stay (by default 1, the model's
#' beginning-of-text token; more keeps an instruction at the start of the
#' prompt), half of the tokens after them are discarded, and the rest move
#' back to make room, without decoding anything again. The model then no
#' longer sees the discarded tokens, so the text after a shift can differ
#' from what a larger context would give; before the first shift it is the
#' same. A shift needs a positive `max_tokens` (it never ends generation
#' itself), and `n_keep` must be from 1 to the context's size minus 2. A chat that
#' outgrows its context is handled by [chat()] (`overflow`).
#'
#' The result carries the number of prompt and generated tokens and why
#' generation stopped, as attributes `n_prompt_tokens`, `n_generated_tokens`
#' and `stop_reason` ("eog", "max_tokens", "context_full", "stop",
#' "callback"; one per prompt for `generate_parallel()`). A backend without
#' the generation extension (one written to the package's 37 backend
#' functions alone) still generates, without these attributes (and without
#' the warning for a full context: it does not say why generation ended),
#' and stops with an error naming what it cannot do when a string prompt in
#' `generate()`, `stop`, `callback`, `stream`, `parse_special`, a grammar,
#' `logprobs` or `context_shift` is asked for.
#'
#' Structured output: with `grammar` (llama.cpp's GBNF, start rule `root`),
#' `json_schema` or `json = TRUE` every token is drawn from those the
#' grammar allows next, so the text follows it, and generation ends where
#' the grammar does. A JSON schema is turned into a grammar by the engine's
#' own converter (see [json_schema_to_grammar()]); `json = TRUE` allows any
#' JSON value. A text cut short by `max_tokens` or a full context does not
#' complete the grammar: the attribute `grammar_complete` is `FALSE` for it,
#' a warning says so, and [parse_json()] refuses it. Bound the output with
#' the schema (`maxLength`, `maxItems`, `enum`, ...) and leave `max_tokens`
#' room for it. A grammar that does not parse, or a schema the converter
#' cannot turn into one, is an error naming the problem; so is one beyond
#' the limits on nesting and size given in [json_schema_to_grammar()].
#'
#' Token probabilities: with `logprobs = k` (k > 0) the result carries the
#' attribute `logprobs`, a data frame with one row per generated token: its
#' `id`, `text` and `logprob` (natural log of its probability under the
#' model, before penalties, temperature and grammar) and the `k` most likely
#' tokens at that step as matrix columns `top_id`, `top_text` and
#' `top_logprob` (most likely first). For `generate_parallel()` the
#' attribute is a list with one data frame per prompt.
#'
#' Speculative decoding: with `draft = "ngram"` the next tokens are
#' guessed by finding the text's last few tokens earlier in the prompt or the
#' text so far (useful where the reply repeats the prompt: editing code,
#' extracting passages); with `draft = model2`, a smaller model of the same
#' vocabulary guesses them. The model then checks the guesses in one
#' decoding step and takes them one at a time while each is the token it
#' would have picked itself (llama.cpp's speculative decoding), so the text
#' is the text without a draft, token for token, for every setting and
#' seed, with `stop`, grammars, `callback` and `logprobs` (the checked
#' positions are computed in one batch, so log-probabilities can differ in
#' the last digits); what the draft gets right only saves time. The result then carries the attributes `n_drafted`
#' (tokens guessed) and `n_accepted` (guesses taken; `n_accepted /
#' n_drafted` is the acceptance rate). A draft model whose vocabulary
#' differs is refused with what differs. `generate_parallel()` with a draft
#' decodes its prompts side by side (with `parallel = TRUE`), each with its
#' own guesses, in one batch a step; [chat()] passes `draft` on like the
#' other settings. A backend without speculative decoding stops with an error
#' saying so.
#'
#' A context keeps what its cache holds from one call to the next: a prompt
#' that begins with an earlier prompt and its text (a conversation's next
#' turn, see [chat()]) decodes only what is new, and prompts of one
#' `generate_parallel()` call that begin alike (a shared system prompt)
#' decode that beginning once. The text stays what a fresh context gives.
#'
#' @param context A context handle from [context_create()].
#' @param prompt A string, or token ids (without `NA`).
#' @param prompts A character vector of prompts; names are kept.
#' @param max_tokens Largest number of tokens to generate (0, a negative
#'   number or `Inf`: no limit but the context).
#' @param top_k Keep only the `top_k` most likely tokens (0 or less: all).
#' @param top_p Keep the smallest set of tokens whose probabilities add up
#'   to `top_p` (0 or less, or 1 or more: all).
#' @param temperature Sampling temperature (0 or less: greedy). A positive
#'   temperature too small to divide the logits by without overflow (below
#'   about 1e-38) draws the most likely token, as greedy does.
#' @param repeat_last_n Number of recent tokens the repetition penalty looks
#'   at (0: none, -1: the whole context; more than the context counts as the
#'   context).
#' @param repeat_penalty Repetition penalty (1, or 0 or less: none).
#' @param seed Seed of the random draw: a whole number (negative: a random
#'   seed), or `NULL` to draw one from R's random number generator.
#' @param stop Strings that end generation; not part of the text.
#' @param callback `NULL`, or a function called with each new piece of text
#'   (`generate_parallel()`: with the piece and the prompt's index); when it
#'   returns `FALSE`, that prompt's generation stops.
#' @param stream Print the text to the console as it is generated.
#' @param parse_special Read special-token text in string prompts as special
#'   tokens.
#' @param grammar `NULL`, or a GBNF grammar (a single string) the text must
#'   follow.
#' @param json_schema `NULL`, or a JSON schema (an R list or a JSON string)
#'   the text must follow.
#' @param json `TRUE` for any JSON value. At most one of `grammar`,
#'   `json_schema` and `json` may be given.
#' @param logprobs Number of most likely alternatives to report with each
#'   generated token's log-probability (0: no log-probabilities).
#' @param draft `NULL` (no speculative decoding), `"ngram"` (guesses from
#'   the prompt and text so far) or a model handle from [model_load()] (a
#'   draft model of the same vocabulary).
#' @param images Images for a vision model (loaded with `model_load(mmproj
#'   =)`): a file path, a raw vector of an image file, an array or a raster,
#'   or several as a character vector of paths or a list (see [images]);
#'   `NULL` for none. The prompt must be a string. `generate_parallel()`:
#'   the images of each prompt, as a list with one element per prompt (each
#'   `NULL` or what `generate()` takes), or a character vector with one
#'   image file path per prompt (`NA` for none), such as a data frame's
#'   column; the prompts with images are decoded side by side with the
#'   others.
#' @param context_shift Go on past the context's end by discarding older
#'   tokens (see Context overflow); `FALSE` stops where the context is full.
#' @param n_keep With `context_shift`: how many tokens at the start of the
#'   context a shift keeps, from 1 to the context's size minus 2.
#' @param parallel Decode the prompts side by side in one batch.
#' @param on_error `"stop"`: a prompt that fails stops the call with an
#'   error. `"na"`: it gives `NA` and a warning naming it; the other prompts
#'   get their texts.
#' @return `generate()`: a string. `generate_parallel()`: a character vector
#'   with one text per prompt. An `NA` prompt gives `NA` without a backend
#'   call.
#' @examplesIf tormaven::backend_available()
#' # The demonstration model, trained on the King James Bible
#' model <- model_load(demo_model_path())
#' ctx <- context_create(model, n_ctx = 256, n_threads = 1)
#' generate(ctx, "And God said,", max_tokens = 24, temperature = 0)
#' generate(ctx, "In the beginning", max_tokens = 48, stop = ".", callback = function(piece) TRUE)
#' generate_parallel(ctx, c("Blessed are the", "The LORD is my shepherd;"), max_tokens = 12,
#'                   temperature = 0)
#' schema <- list(type = "object", required = list("name", "age"),
#'                properties = list(name = list(type = "string", maxLength = 8),
#'                                  age = list(type = "integer", minimum = 0, maximum = 120)))
#' out <- generate(ctx, "A person:", json_schema = schema, max_tokens = 64)
#' if (isTRUE(attr(out, "grammar_complete"))) parse_json(out)
#' generate(ctx, "Date: ", grammar = 'root ::= [0-9]{4} "-" [0-9]{2} "-" [0-9]{2}')
#' attr(generate(ctx, "Once", max_tokens = 3, temperature = 0, logprobs = 2), "logprobs")
#' # Speculative decoding: the same text, with fewer decoding steps where the
#' # guesses are right
#' verse <- "In the beginning God created the heaven and the earth. In the beginning God"
#' fast <- generate(ctx, verse, max_tokens = 32, temperature = 0, draft = "ngram")
#' identical(as.character(fast), as.character(generate(ctx, verse, max_tokens = 32, temperature = 0)))
#' attr(fast, "n_accepted") / max(1, attr(fast, "n_drafted"))
#' # A draft model shares the model's vocabulary: the tiny model and its draft
#' tiny <- context_create(model_load(tiny_model_path()), n_ctx = 256, n_threads = 1)
#' out <- generate(tiny, "Once upon a time", max_tokens = 16, temperature = 0,
#'                 draft = model_load(tiny_model_path("draft")))
#' attributes(out)[c("n_drafted", "n_accepted")]
#' # Past the end of the context: the first 4 tokens stay in every shift
#' long <- generate(ctx, "In the beginning God", max_tokens = 300, temperature = 0,
#'                  context_shift = TRUE, n_keep = 4)
#' attr(long, "n_generated_tokens")
#' @export
generate <- function(context, prompt, max_tokens = 128L, top_k = 40L, top_p = 0.95,
                     temperature = 0.8, repeat_last_n = 64L, repeat_penalty = 1.1,
                     seed = NULL, stop = character(), callback = NULL, stream = FALSE,
                     parse_special = FALSE, grammar = NULL, json_schema = NULL, json = FALSE,
                     logprobs = 0L, draft = NULL, images = NULL, context_shift = FALSE,
                     n_keep = 1L) {
  require_handle(context, "context")
  request <- generation_request(max_tokens, top_k, top_p, temperature, repeat_last_n,
                                repeat_penalty, seed, stop = stop, callback = callback,
                                parse_special = parse_special, grammar = grammar,
                                json_schema = json_schema, json = json, logprobs = logprobs,
                                draft = draft, context_shift = context_shift, n_keep = n_keep)
  check_flag(stream, "stream")
  request["images"] <- list(image_inputs(images))
  if (is.character(prompt)) {
    if (length(prompt) != 1L) argument_error("prompt", "one string or a vector of token ids", prompt)
    if (is.na(prompt)) return(NA_character_)
    prompt <- as_utf8(prompt)
  } else {
    check_ids(prompt, "prompt", na_ok = FALSE)
    prompt <- as.integer(prompt)
  }
  state <- new.env(parent = emptyenv())
  request["callback"] <- list(piece_handler(callback, stream, with_index = FALSE, state))
  # Streamed text ends its line, also when the callback's error or an
  # interrupt ends generation.
  if (stream) on.exit(if (isTRUE(state$printed)) cat("\n"), add = TRUE)
  generation_result(.Call(c_r_generate_with, context, prompt, request), single = TRUE,
                    speculative = !is.null(draft), max_tokens = request$max_tokens)
}

#' @rdname generate
#' @export
generate_parallel <- function(context, prompts, max_tokens = 128L, top_k = 40L, top_p = 0.95,
                              temperature = 0.8, repeat_last_n = 64L, repeat_penalty = 1.1,
                              seed = NULL, parallel = TRUE, stop = character(),
                              callback = NULL, on_error = c("stop", "na"),
                              parse_special = FALSE, grammar = NULL, json_schema = NULL,
                              json = FALSE, logprobs = 0L, draft = NULL, images = NULL,
                              context_shift = FALSE, n_keep = 1L) {
  require_handle(context, "context")
  request <- generation_request(max_tokens, top_k, top_p, temperature, repeat_last_n,
                                repeat_penalty, seed, stop = stop, callback = callback,
                                parse_special = parse_special, grammar = grammar,
                                json_schema = json_schema, json = json, logprobs = logprobs,
                                parallel = parallel, draft = draft, context_shift = context_shift,
                                n_keep = n_keep)
  on_error <- match.arg(on_error)
  check_character(prompts, "prompts")
  media <- prompt_images(images, length(prompts))
  wanted <- which(!is.na(prompts))
  texts <- as_utf8(unname(prompts[wanted]))
  state <- new.env(parent = emptyenv())
  request["callback"] <- list(piece_handler(callback, FALSE, with_index = TRUE, state))
  # The prompts at positions `at` of `texts`, with their images; the
  # callback numbers them as the caller gave them, NA ones included.
  run <- function(at) {
    state$index_map <- wanted[at]
    request[c("images", "image_counts")] <- image_fields(media[wanted[at]])
    .Call(c_r_generate_parallel_with, context, texts[at], request)
  }
  results <- run_prompts(length(texts), run, on_error, prompts[wanted])
  out <- generation_result(results_at(results, wanted, length(prompts)),
                           speculative = !is.null(draft), max_tokens = request$max_tokens)
  names(out) <- names(prompts)
  out
}
