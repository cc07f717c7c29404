#' Grammars and JSON schemas
#'
#' `json_schema_to_grammar()` turns a JSON schema into a GBNF grammar with
#' llama.cpp's own converter (built into our backend from the engine's
#' source). `grammar_check()` checks that a GBNF grammar (start rule
#' `root`) parses for a model's vocabulary, and stops with an error naming
#' the problem when it does not. `parse_json()` reads JSON text into R; given
#' the result of [generate()] with a grammar, it refuses texts that stopped
#' before the grammar was complete (attribute `grammar_complete`).
#'
#' Limits: a grammar is refused, with an error naming the limit, when its
#' groups nest more than 256 deep or more than 4096 rules each begin with the
#' next, when a repetition asks for more than it allows (`{3,2}`) or for more
#' than 2000 copies, when its repetitions written out make more than 2^21
#' elements, when more than 2048 ways to go on are open at one position (an
#' `enum` of more than 2048 values), or when it is left-recursive. A JSON
#' schema may nest 128 deep (so may the groups of its `pattern`s); its
#' `minItems`, `maxItems`, `minLength` and `maxLength` must be whole numbers
#' whose minimum is not above the maximum (nor above 2000), and an integer's
#' `minimum` and `maximum` must leave a whole number between them. These
#' checks take milliseconds, and Ctrl-C stops a generation with a large
#' grammar promptly.
#'
#' @param schema A JSON schema: a JSON string, or an R list that
#'   `jsonlite::toJSON(auto_unbox = TRUE)` writes as one.
#' @param model A model handle from [model_load()].
#' @param grammar A GBNF grammar, a single string.
#' @param text JSON text (a character vector; each element is parsed).
#' @param ... Passed to [jsonlite::fromJSON()].
#' @return `json_schema_to_grammar()`: the grammar, a single string.
#'   `grammar_check()`: `grammar`, invisibly. `parse_json()`: the value for
#'   a single text, else a list with one value per text (`NULL` for `NA`).
#' @examplesIf tormaven::backend_available()
#' schema <- list(type = "object", properties = list(n = list(type = "integer")),
#'                required = list("n"))
#' g <- json_schema_to_grammar(schema)
#' cat(g)
#' grammar_check(model_load(tiny_model_path()), g)
#' try(grammar_check(model_load(tiny_model_path()), "root ::= undefined"))
#' parse_json('{"n": 3}')
#' @export
json_schema_to_grammar <- function(schema) {
  if (is.list(schema)) schema <- as.character(jsonlite::toJSON(schema, auto_unbox = TRUE, null = "null"))
  check_string(schema)
  .Call(c_r_json_schema_to_grammar, as_utf8(schema))
}

#' @rdname json_schema_to_grammar
#' @export
grammar_check <- function(model, grammar) {
  require_handle(model)
  check_string(grammar)
  .Call(c_r_grammar_check, model, as_utf8(grammar))
  invisible(grammar)
}

#' @rdname json_schema_to_grammar
#' @export
parse_json <- function(text, ...) {
  check_character(text)
  complete <- attr(text, "grammar_complete")
  reasons <- attr(text, "stop_reason")
  short <- !is.null(complete) && !is.null(reasons) &&
    any(cut <- !is.na(complete) & !complete & reasons %in% c("max_tokens", "context_full"))
  if (short) {
    reasons <- reasons[cut]
    stop(sprintf(paste0("the text stopped (%s) before its grammar was complete and is not whole ",
                        "JSON; generate it again with a larger `max_tokens` or a tighter schema"),
                 paste(unique(reasons), collapse = ", ")), call. = FALSE)
  }
  text <- stats::setNames(as.character(unclass(text)), names(text))
  values <- lapply(text, function(t) if (is.na(t)) NULL else jsonlite::fromJSON(t, ...))
  if (length(text) == 1) values[[1]] else stats::setNames(values, names(text))
}
