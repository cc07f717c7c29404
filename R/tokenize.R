#' Turn text into token ids and back
#'
#' `tokenize()` returns the model's token ids for each text (ids are the
#' backend's own, starting at 0; there is no shift to R's 1-based numbering).
#' `detokenize()` turns ids back into text; with our own backend a leading
#' beginning-of-sequence and a trailing end-of-sequence token that
#' `add_special` adds are dropped, so `detokenize(model, tokenize(model, x))`
#' gives `x` back, and an id outside the vocabulary is an error.
#' `tokenize_test()` tokenizes the one-letter text "H", a quick check that the
#' model's tokenizer works.
#'
#' Both are vectorised. A single string gives an integer vector of ids; any
#' other character vector (or a named one) gives a list with one integer
#' vector per text, with the names of `text`. `detokenize()` takes an id
#' vector (giving one string) or a list of id vectors (giving a character
#' vector with the list's names). `NA` gives `NA` (`NA_integer_` for a text,
#' `NA_character_` for an id vector that is a single `NA`) without asking the
#' backend; `NA` among other ids is an error naming its positions.
#'
#' Text is handed to the backend as UTF-8, translated from whatever encoding
#' R has declared for it (e.g. latin1); text that comes back is marked as
#' UTF-8.
#'
#' By default the text of special tokens (such as `"<s>"` or `"[INST]"`)
#' stays plain text: text from users, documents or the web cannot turn into
#' control tokens. `parse_special = TRUE` reads it as those tokens, for
#' prompts you build yourself (a chat template's output, for example). It
#' needs a backend with the `tokenize_special` extension (our own backend
#' has it); `parse_special = TRUE` also works without it.
#'
#' @param model A model handle from [model_load()].
#' @param text A character vector.
#' @param add_special Add the model's special tokens (such as the
#'   beginning-of-sequence token) where the model asks for them.
#' @param parse_special Read the text of special tokens in `text` as those
#'   tokens.
#' @param tokens Token ids: an integer vector (numbers are truncated to
#'   integers), or a list of them.
#' @return `tokenize()`: an integer vector for a single unnamed string, else
#'   a list of integer vectors. `detokenize()`: a character vector, one
#'   element per id vector. `tokenize_test()`: an integer vector.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' tokenize(model, "Hello, world!")
#' tokenize(model, c(greeting = "Hello", missing = NA, farewell = "Bye"))
#' # Special-token text stays text unless asked for:
#' tokenize(model, "</s>", add_special = FALSE)
#' tokenize(model, "</s>", add_special = FALSE, parse_special = TRUE)
#' detokenize(model, tokenize(model, "Grüße"))
#' detokenize(model, tokenize(model, c("one", "two")))
#' tokenize_test(model)
#' @export
tokenize <- function(model, text, add_special = TRUE, parse_special = FALSE) {
  require_handle(model)
  check_character(text)
  check_flag(add_special)
  check_flag(parse_special)
  one <- function(x) {
    if (is.na(x)) return(NA_integer_)
    if (parse_special) {
      # What the backend's own tokenize does: no extension needed.
      .Call(c_r_tokenize, model, x, add_special)
    } else {
      .Call(c_r_tokenize_special, model, x, add_special, FALSE)
    }
  }
  utf8 <- as_utf8(text)
  if (length(text) == 1 && is.null(names(text))) return(one(utf8))
  out <- lapply(unname(utf8), one)
  names(out) <- names(text)
  out
}

#' @rdname tokenize
#' @export
detokenize <- function(model, tokens) {
  require_handle(model)
  # A single NA gives NA; NA among other ids is an error naming it.
  check <- function(ids, arg) check_ids(ids, arg, na_ok = length(ids) == 1)
  one <- function(ids) {
    if (length(ids) == 1 && is.na(ids)) return(NA_character_)
    .Call(c_r_detokenize, model, ids)
  }
  if (is.list(tokens)) {
    for (i in seq_along(tokens)) check(tokens[[i]], sprintf("tokens[[%d]]", i))
    out <- vapply(unname(tokens), one, "")
    names(out) <- names(tokens)
  } else {
    check(tokens, "tokens")
    out <- one(tokens)
  }
  mark_utf8(out)
}

#' @rdname tokenize
#' @export
tokenize_test <- function(model) {
  .Call(c_r_tokenize_test, model)
}
