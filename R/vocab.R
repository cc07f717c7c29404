#' Special tokens and the model's add-token flags
#'
#' Each returns one id of the model's vocabulary, or -1 when the model has no
#' such token: beginning of sequence (`token_bos`), end of sequence
#' (`token_eos`), separator (`token_sep`), newline (`token_nl`), padding
#' (`token_pad`), end of turn (`token_eot`) and the three fill-in-the-middle
#' tokens (`token_fim_pre`, `token_fim_mid`, `token_fim_suf`).
#' `add_bos_token()` and `add_eos_token()` tell whether the model wants a
#' beginning- or end-of-sequence token added when text is tokenized.
#'
#' @param model A model handle from [model_load()].
#' @return An integer (the `token_*` functions) or a logical (`add_*_token`)
#'   of length 1.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' c(bos = token_bos(model), eos = token_eos(model), eot = token_eot(model))
#' token_text(model, token_bos(model))
#' add_bos_token(model)
#' @export
token_bos <- function(model) .Call(c_r_token_bos, model)

#' @rdname token_bos
#' @export
token_eos <- function(model) .Call(c_r_token_eos, model)

#' @rdname token_bos
#' @export
token_sep <- function(model) .Call(c_r_token_sep, model)

#' @rdname token_bos
#' @export
token_nl <- function(model) .Call(c_r_token_nl, model)

#' @rdname token_bos
#' @export
token_pad <- function(model) .Call(c_r_token_pad, model)

#' @rdname token_bos
#' @export
token_eot <- function(model) .Call(c_r_token_eot, model)

#' @rdname token_bos
#' @export
token_fim_pre <- function(model) .Call(c_r_token_fim_pre, model)

#' @rdname token_bos
#' @export
token_fim_mid <- function(model) .Call(c_r_token_fim_mid, model)

#' @rdname token_bos
#' @export
token_fim_suf <- function(model) .Call(c_r_token_fim_suf, model)

#' @rdname token_bos
#' @export
add_bos_token <- function(model) .Call(c_r_add_bos_token, model)

#' @rdname token_bos
#' @export
add_eos_token <- function(model) .Call(c_r_add_eos_token, model)

#' Facts about tokens
#'
#' `token_text()` is the text piece of a token (special tokens rendered as
#' their text, e.g. `"<s>"`; marked as UTF-8); `token_attr()` its attribute
#' bit set (our own backend reports llama.cpp's token attributes:
#' 0 undefined, 1 unknown, 2 unused, 4 normal, 8 control, 16 user defined,
#' 32 byte, 64 normalized, 128 lstrip, 256 rstrip, 512 single word);
#' `token_score()` its score in the vocabulary; `token_is_eog()` whether it
#' ends generation; `token_is_control()` whether it is a control token.
#'
#' Each takes a vector of ids and answers one value per id, with the names
#' of `token`; an `NA` id gives `NA` without asking the backend.
#' An id outside the vocabulary makes `token_text()` fail; the others then
#' answer -1, 0, `FALSE` and `FALSE` with our own backend.
#'
#' @param model A model handle from [model_load()].
#' @param token Token ids: an integer vector (numbers are truncated).
#' @return A vector as long as `token`: character, integer, double or
#'   logical.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' ids <- tokenize(model, "Hello world")
#' data.frame(id = ids, text = token_text(model, ids), score = token_score(model, ids),
#'            control = token_is_control(model, ids))
#' token_is_eog(model, token_eos(model))
#' @export
token_text <- function(model, token) {
  mark_utf8(per_token(model, token, NA_character_, function(id) .Call(c_r_token_get_text, model, id)))
}

#' @rdname token_text
#' @export
token_attr <- function(model, token) {
  per_token(model, token, NA_integer_, function(id) .Call(c_r_token_get_attr, model, id))
}

#' @rdname token_text
#' @export
token_score <- function(model, token) {
  per_token(model, token, NA_real_, function(id) .Call(c_r_token_get_score, model, id))
}

#' @rdname token_text
#' @export
token_is_eog <- function(model, token) {
  per_token(model, token, NA, function(id) .Call(c_r_token_is_eog, model, id))
}

#' @rdname token_text
#' @export
token_is_control <- function(model, token) {
  per_token(model, token, NA, function(id) .Call(c_r_token_is_control, model, id))
}

# Calls `query` (a one-token routine) for each id; NA ids give `missing`, a
# value of the result's type.
per_token <- function(model, token, missing, query) {
  require_handle(model)
  check_ids(token)
  out <- vapply(unname(token), function(id) {
    if (is.na(id)) missing else query(id)
  }, missing)
  names(out) <- names(token)
  out
}
