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
#' after `max_tokens` tokens, when the context is full, when the text
#' contains one of the `stop` strings (the text ends before it), or when
#' `callback` returns `FALSE`. The text is valid UTF-8: a character cut off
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
#' usual interrupt; the context stays usable.
#'
#' The result carries the number of prompt and generated tokens and why
#' generation stopped, as attributes `n_prompt_tokens`, `n_generated_tokens`
#' and `stop_reason` ("eog", "max_tokens", "context_full", "stop",
#' "callback"; one per prompt for `generate_parallel()`). A backend without
#' the generation extensions still generates, without these attributes, and
#' stops with an error when a string prompt, `stop`, `callback`, `stream` or
#' `parse_special` is asked for.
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
#' @export
generate <- function(context, prompt, max_tokens = 128L, top_k = 40L, top_p = 0.95,
                     temperature = 0.8, repeat_last_n = 64L, repeat_penalty = 1.1,
                     seed = NULL, stop = character(), callback = NULL, stream = FALSE,
                     parse_special = FALSE, grammar = NULL, json_schema = NULL, json = FALSE,
                     logprobs = 0L) {
  require_handle(context, "context")
  settings <- generation_settings(max_tokens, top_k, top_p, temperature, repeat_last_n,
                                  repeat_penalty, seed)
  extras <- generation_extras(stop, callback, parse_special, grammar, json_schema, json, logprobs)
  check_flag(stream, "stream")
  text <- NULL
  ids <- NULL
  if (is.character(prompt)) {
    if (length(prompt) != 1L) argument_error("prompt", "one string or a vector of token ids", prompt)
    if (is.na(prompt)) return(NA_character_)
    text <- as_utf8(prompt)
  } else {
    check_ids(prompt, "prompt", na_ok = FALSE)
    ids <- as.integer(prompt)
  }

  wants_extension <- !is.null(text) || length(extras$stop) > 0L || !is.null(callback) ||
    stream || extras$parse_special || !is.null(extras$grammar) || extras$logprobs > 0L
  require_structured(extras)
  if (!wants_extension && !has_generate_ex()) {
    return(mark_utf8(do.call(.Call, c(list(c_r_generate, context, ids), unname(settings)))))
  }
  state <- new.env(parent = emptyenv())
  handler <- piece_handler(callback, stream, with_index = FALSE, state)
  # Streamed text ends its line, also when the callback's error or an
  # interrupt ends generation.
  if (stream) on.exit(if (isTRUE(state$printed)) cat("\n"), add = TRUE)
  out <- do.call(.Call, c(
    list(c_r_generate_ex, context, ids, text), unname(settings),
    list(extras$stop, handler, extras$parse_special, extras$grammar, extras$logprobs)))
  generation_result(out, single = TRUE)
}

#' @rdname generate
#' @export
generate_parallel <- function(context, prompts, max_tokens = 128L, top_k = 40L, top_p = 0.95,
                              temperature = 0.8, repeat_last_n = 64L, repeat_penalty = 1.1,
                              seed = NULL, parallel = TRUE, stop = character(),
                              callback = NULL, on_error = c("stop", "na"),
                              parse_special = FALSE, grammar = NULL, json_schema = NULL,
                              json = FALSE, logprobs = 0L) {
  require_handle(context, "context")
  settings <- generation_settings(max_tokens, top_k, top_p, temperature, repeat_last_n,
                                  repeat_penalty, seed)
  extras <- generation_extras(stop, callback, parse_special, grammar, json_schema, json, logprobs)
  check_flag(parallel, "parallel")
  on_error <- match.arg(on_error)
  check_character(prompts, "prompts")
  wanted <- which(!is.na(prompts))
  texts <- as_utf8(unname(prompts[wanted]))

  wants_extension <- length(extras$stop) > 0L || !is.null(callback) || extras$parse_special ||
    !is.null(extras$grammar) || extras$logprobs > 0L
  require_structured(extras)
  if (!wants_extension && !has_generate_ex()) {
    run_plain <- function(p) do.call(.Call, c(list(c_r_generate_parallel, context, p),
                                              unname(settings), list(parallel)))
    results <- if (length(texts) == 0L && length(prompts) > 0L) {
      character()
    } else {
      parallel_with_fallback(texts, run_plain, on_error, prompts[wanted])
    }
    out <- rep(NA_character_, length(prompts))
    out[wanted] <- mark_utf8(results)
    names(out) <- names(prompts)
    return(out)
  }

  state <- new.env(parent = emptyenv())
  handler <- piece_handler(callback, FALSE, with_index = TRUE, state)
  # The callback numbers prompts as the caller gave them, NA ones included.
  index_map <- wanted
  run_ex <- function(p, at = seq_along(p)) {
    if (!is.null(handler)) state$index_map <- index_map[at]
    do.call(.Call, c(
      list(c_r_generate_parallel_ex, context, p), unname(settings),
      list(extras$stop, handler, extras$parse_special, parallel, extras$grammar,
           extras$logprobs)))
  }
  results <- parallel_with_fallback(texts, run_ex, on_error, prompts[wanted], combine = TRUE)
  full <- list(text = rep(NA_character_, length(prompts)),
               reason = rep(NA_integer_, length(prompts)),
               n_prompt = rep(NA_integer_, length(prompts)),
               n_generated = rep(NA_integer_, length(prompts)),
               grammar_complete = rep(NA, length(prompts)),
               logprobs = vector("list", length(prompts)))
  for (field in names(full)) full[[field]][wanted] <- results[[field]]
  out <- generation_result(full)
  names(out) <- names(prompts)
  out
}

#' @export
print.tormaven_generation <- function(x, ...) {
  text <- as.character(unclass(x))
  names(text) <- names(x)
  attributes(text) <- attributes(text)["names"]
  print(text, ...)
  reasons <- attr(x, "stop_reason")
  line <- sprintf("<%s: %s prompt + %s generated tokens>", ifelse(is.na(reasons), "NA", reasons),
                  attr(x, "n_prompt_tokens"), attr(x, "n_generated_tokens"))
  if (length(line) > 1L) line <- paste0(format(seq_along(line)), " ", line)
  cat(line, sep = "\n")
  invisible(x)
}

#' @export
`[.tormaven_generation` <- function(x, i) {
  if (missing(i)) return(x)
  keep <- c("n_prompt_tokens", "n_generated_tokens", "stop_reason", "grammar_complete", "logprobs")
  if (is.data.frame(attr(x, "logprobs"))) attr(x, "logprobs") <- list(attr(x, "logprobs"))
  parts <- lapply(stats::setNames(keep, keep), function(a) attr(x, a)[i])
  parts <- parts[!vapply(keep, function(a) is.null(attr(x, a)), NA)]
  text <- unclass(x)
  for (a in keep) attr(text, a) <- NULL
  do.call(structure, c(list(text[i], class = "tormaven_generation"), parts))
}

stop_reasons <- c("eog", "max_tokens", "context_full", "stop", "callback", "interrupted")

# The routine's list(text, reason, n_prompt, n_generated, grammar_complete,
# logprobs) as the user sees it: grammar_complete only when a grammar was
# used (with a warning for texts cut short), logprobs only when asked for (a
# data frame for one prompt, else a list of them).
generation_result <- function(out, single = FALSE) {
  result <- structure(out$text,
                      n_prompt_tokens = out$n_prompt, n_generated_tokens = out$n_generated,
                      stop_reason = stop_reasons[out$reason], class = "tormaven_generation")
  complete <- out$grammar_complete
  if (!is.null(complete) && any(!is.na(complete))) {
    attr(result, "grammar_complete") <- complete
    short <- which(!is.na(complete) & !complete & out$reason %in% c(2L, 3L))
    if (length(short) > 0L) {
      warning(sprintf(paste0(
        "generation stopped (%s) before the grammar was complete%s; the text does not follow ",
        "it to the end. Allow more tokens (max_tokens) or bound the output in the grammar or schema."),
        paste(unique(stop_reasons[out$reason[short]]), collapse = ", "),
        if (single) "" else sprintf(" for prompt%s %s", if (length(short) > 1) "s" else "",
                                    paste(short, collapse = ", "))), call. = FALSE)
    }
  }
  if (!is.null(out$logprobs) && any(!vapply(out$logprobs, is.null, NA))) {
    frames <- lapply(out$logprobs, logprob_frame)
    attr(result, "logprobs") <- if (single) frames[[1]] else frames
  }
  result
}

# One prompt's list(id, logprob, text, n_top) (the token, then its n_top
# alternatives, per generated token) as a data frame, one row per token.
logprob_frame <- function(lp) {
  if (is.null(lp)) return(NULL)
  per <- lp[[4]] + 1L
  n <- length(lp[[1]]) %/% per
  layout <- function(v) matrix(v, nrow = n, ncol = per, byrow = TRUE)
  ids <- layout(lp[[1]])
  values <- layout(lp[[2]])
  texts <- layout(lp[[3]])
  top <- seq_len(per)[-1]
  frame <- data.frame(id = ids[, 1], text = texts[, 1], logprob = values[, 1],
                      stringsAsFactors = FALSE)
  frame$top_id <- ids[, top, drop = FALSE]
  frame$top_text <- texts[, top, drop = FALSE]
  frame$top_logprob <- values[, top, drop = FALSE]
  frame
}

has_generate_ex <- function() .Call(c_tormaven_has_generate_ex)

# The function the native side calls with each piece: fn(piece) for
# generate(), fn(piece, index) for generate_parallel(); it stops that
# prompt's generation when it returns FALSE. Only what the user's callback
# cannot do itself is wrapped around it: printing for `stream`, and the
# prompt's index as the caller numbered the prompts. The native side lets
# the callback's errors, interrupts and other jumps travel on to the caller
# once the backend has stopped and released everything.
piece_handler <- function(callback, stream, with_index, state) {
  if (!stream) {
    if (is.null(callback) || !with_index) return(callback)
    return(function(piece, index) callback(piece, state$index_map[index]))
  }
  function(piece) {
    cat(piece)
    utils::flush.console()
    state$printed <- TRUE
    if (is.null(callback)) TRUE else callback(piece)
  }
}

# Runs `run` on all prompts; with on_error = "na", a failing call is retried
# prompt by prompt, and a prompt that fails alone gives NA with a warning.
parallel_with_fallback <- function(texts, run, on_error, labels, combine = FALSE) {
  if (on_error == "stop") return(run(texts))
  first <- tryCatch(run(texts), error = function(e) e)
  if (!inherits(first, "error")) return(first)
  # A grammar that does not parse, or is beyond the grammar limits, fails
  # every prompt alike: an argument error.
  if (startsWith(conditionMessage(first), "the grammar ")) stop(first)
  one <- lapply(seq_along(texts), function(i) {
    tryCatch(if (combine) run(texts[i], i) else run(texts[i]), error = function(e) {
      label <- if (!is.null(names(labels)) && nzchar(names(labels)[i])) {
        sprintf("'%s'", names(labels)[i])
      } else {
        as.character(i)
      }
      warning(sprintf("prompt %s failed: %s", label, conditionMessage(e)), call. = FALSE)
      NULL
    })
  })
  if (!combine) {
    return(vapply(one, function(x) if (is.null(x)) NA_character_ else x, ""))
  }
  field <- function(name, na) vapply(one, function(x) if (is.null(x)) na else x[[name]], na)
  list(text = field("text", NA_character_), reason = field("reason", NA_integer_),
       n_prompt = field("n_prompt", NA_integer_), n_generated = field("n_generated", NA_integer_),
       grammar_complete = field("grammar_complete", NA),
       logprobs = lapply(one, function(x) if (is.null(x)) NULL else x$logprobs[[1]]))
}

# ---------------------------------------------------------------- checks

# The seven settings, checked and converted, as the routines take them.
generation_settings <- function(max_tokens, top_k, top_p, temperature, repeat_last_n,
                                repeat_penalty, seed) {
  if (is.null(seed)) seed <- draw_seed()
  list(
    max_tokens = check_count(cap_count(max_tokens, 0L), "max_tokens"),
    top_k = check_count(cap_count(top_k, 0L), "top_k"),
    top_p = check_number(top_p, "top_p"),
    temperature = check_number(temperature, "temperature"),
    repeat_last_n = check_count(cap_count(repeat_last_n, -1L), "repeat_last_n", min = -1),
    repeat_penalty = check_number(repeat_penalty, "repeat_penalty",
                                  min = -.Machine$double.xmax, max = .Machine$double.xmax),
    seed = check_count(seed, "seed")
  )
}

# A count beyond the integer range means "as many as there can be": Inf
# gives the setting's own value for that (`unlimited`), a finite huge count
# the largest integer (the backend clamps it to what the context allows).
cap_count <- function(x, unlimited) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= .Machine$integer.max) return(x)
  if (is.infinite(x)) unlimited else .Machine$integer.max
}

generation_extras <- function(stop, callback, parse_special, grammar = NULL, json_schema = NULL,
                              json = FALSE, logprobs = 0L) {
  if (!is.character(stop) || anyNA(stop) || !all(nzchar(stop))) {
    argument_error("stop", "a character vector of non-empty strings", stop)
  }
  if (!is.null(callback) && !is.function(callback)) {
    argument_error("callback", "a function or NULL", callback)
  }
  check_flag(parse_special, "parse_special")
  list(stop = as_utf8(unname(stop)), parse_special = parse_special,
       grammar = grammar_argument(grammar, json_schema, json),
       logprobs = check_count(logprobs, "logprobs", min = 0, max = 1000))
}

# Grammars and log-probabilities need the generation extensions: without
# them, an error naming what was asked for (a backend that has them but
# reads a shorter options record is refused by the routine).
require_structured <- function(extras) {
  if ((is.null(extras$grammar) && extras$logprobs == 0L) || has_generate_ex()) return(invisible())
  stop(sprintf("The loaded backend does not support %s; install_tormaven() installs one that does.",
               if (is.null(extras$grammar)) "token log-probabilities (logprobs)" else
                 "grammars and JSON schemas in generation"), call. = FALSE)
}

# The one grammar asked for through `grammar`, `json_schema` or `json`, as
# a GBNF string, or NULL for none.
grammar_argument <- function(grammar, json_schema, json) {
  check_flag(json, "json")
  given <- c(grammar = !is.null(grammar), json_schema = !is.null(json_schema), json = json)
  if (sum(given) > 1L) {
    stop(sprintf("give at most one of `grammar`, `json_schema` and `json`, not %s",
                 paste0("`", names(given)[given], "`", collapse = " and ")), call. = FALSE)
  }
  if (!is.null(grammar)) {
    check_string(grammar, "grammar")
    if (!nzchar(grammar)) argument_error("grammar", "a non-empty GBNF grammar or NULL", grammar)
    return(as_utf8(grammar))
  }
  if (!is.null(json_schema)) return(json_schema_to_grammar(json_schema))
  if (json) return(json_schema_to_grammar("{}"))
  NULL
}

# A seed drawn from R's generator, so set.seed() decides it.
draw_seed <- function() {
  as.integer(sample.int(.Machine$integer.max, 1L) - 1L)
}
