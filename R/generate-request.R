# The request generate() and generate_parallel() hand the native side: a
# named list with one element per field of the backend's request record.
# Its names and their "off" values come from the native side
# (c_tormaven_generation_request, generated from the header's field list),
# so a field added there is off here until an argument sets it. Every value
# is checked here, with errors that name the argument; the native side only
# converts.

generation_state <- new.env(parent = emptyenv())

# The request with every field off, made once per session.
request_template <- function() {
  if (is.null(generation_state$template)) {
    generation_state$template <- .Call(c_tormaven_generation_request)
  }
  generation_state$template
}

# The request for the generation arguments, each checked and converted.
# `callback` is the user's function, checked; the caller wraps it (see
# piece_handler()).
generation_request <- function(max_tokens, top_k, top_p, temperature, repeat_last_n,
                               repeat_penalty, seed, stop, callback, parse_special, grammar,
                               json_schema, json, logprobs, parallel = FALSE, draft = NULL,
                               context_shift = FALSE, n_keep = 1L) {
  if (is.null(seed)) seed <- draw_seed()
  # One list, its values checked in argument order.
  fields <- list(
    max_tokens = check_count(cap_count(max_tokens, 0L), "max_tokens"),
    top_k = check_count(cap_count(top_k, 0L), "top_k"),
    top_p = check_number(top_p, "top_p"),
    temperature = check_number(temperature, "temperature"),
    repeat_last_n = check_count(cap_count(repeat_last_n, -1L), "repeat_last_n", min = -1),
    repeat_penalty = check_number(repeat_penalty, "repeat_penalty",
                                  min = -.Machine$double.xmax, max = .Machine$double.xmax),
    seed = check_count(seed, "seed"),
    stop = check_stop(stop),
    callback = check_callback(callback),
    parse_special = check_flag(parse_special, "parse_special"),
    grammar = grammar_argument(grammar, json_schema, json),
    logprobs = check_count(logprobs, "logprobs", min = 0, max = 1000),
    parallel = check_flag(parallel, "parallel"),
    context_shift = check_flag(context_shift, "context_shift"),
    # The backend checks the upper end, the context's size minus 2.
    n_keep = check_count(n_keep, "n_keep", min = 1)
  )
  fields[c("draft_model", "draft_ngram")] <- draft_fields(draft)
  # A shift never ends generation, so it needs a limit of its own.
  if (fields$context_shift && fields$max_tokens <= 0L) {
    stop("context_shift = TRUE needs a positive `max_tokens`: generation past the context's ",
         "end would not stop before an end-of-generation token", call. = FALSE)
  }
  # Without a shift nothing is kept: the field stays off.
  if (!fields$context_shift) fields$n_keep <- 0L
  request <- request_template()
  if (!all(names(fields) %in% names(request))) {
    unknown <- setdiff(names(fields), names(request))
    stop("the native side knows no request field ", paste0("`", unknown, "`", collapse = ", "),
         call. = FALSE)
  }
  request[names(fields)] <- fields
  request
}

# Speculative decoding's draft: NULL (none), "ngram" (lookup in the prompt
# and the text so far) or a model handle, as the request's draft_model and
# draft_ngram.
draft_fields <- function(draft) {
  if (is.null(draft)) return(list(NULL, FALSE))
  if (identical(draft, "ngram")) return(list(NULL, TRUE))
  if (!inherits(draft, "tormaven_model")) {
    argument_error("draft", "NULL, \"ngram\" or a model handle from model_load()", draft)
  }
  require_handle(draft, "model")
  list(draft, FALSE)
}

# Stop strings: non-empty, not NA, handed on as UTF-8 without names.
check_stop <- function(stop) {
  if (!is.character(stop) || anyNA(stop) || !all(nzchar(stop))) {
    argument_error("stop", "a character vector of non-empty strings", stop)
  }
  as_utf8(unname(stop))
}

check_callback <- function(callback) {
  if (!is.null(callback) && !is.function(callback)) {
    argument_error("callback", "a function or NULL", callback)
  }
  callback
}

# A count beyond the integer range means "as many as there can be": Inf
# gives the setting's own value for that (`unlimited`), a finite huge count
# the largest integer (the backend clamps it to what the context allows).
cap_count <- function(x, unlimited) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= .Machine$integer.max) return(x)
  if (is.infinite(x)) unlimited else .Machine$integer.max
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
