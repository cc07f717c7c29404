#' Turn text into token ids and back
#'
#' `tokenize()` returns the model's token ids for `text` as an integer vector
#' (ids are the backend's own, starting at 0; there is no shift to R's 1-based
#' numbering). Text of special tokens, such as `"<s>"`, becomes that special
#' token. `detokenize()` turns ids back into one string; with our own backend
#' a leading beginning-of-sequence and a trailing end-of-sequence token that
#' `add_special` adds are dropped, so `detokenize(model, tokenize(model, x))`
#' gives `x` back, and an id outside the vocabulary is an error. `tokenize_test()`
#' tokenizes the one-letter text "H", a quick check that the model's tokenizer
#' works.
#'
#' Text is handed to the backend as the bytes R holds for it; our own backend
#' reads those bytes as UTF-8. Text coming back is marked as in R's native
#' encoding.
#'
#' @param model A model handle from [model_load()].
#' @param text A single string.
#' @param add_special Add the model's special tokens (such as the
#'   beginning-of-sequence token) where the model asks for them.
#' @param tokens An integer vector of token ids (numbers are truncated to
#'   integers).
#' @return `tokenize()` and `tokenize_test()`: an integer vector.
#'   `detokenize()`: a character vector of length 1.
#' @export
tokenize <- function(model, text, add_special = TRUE) {
  .Call(c_r_tokenize, model, text, add_special)
}

#' @rdname tokenize
#' @export
detokenize <- function(model, tokens) {
  .Call(c_r_detokenize, model, tokens)
}

#' @rdname tokenize
#' @export
tokenize_test <- function(model) {
  .Call(c_r_tokenize_test, model)
}
