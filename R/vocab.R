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

#' Facts about one token
#'
#' `token_text()` is the text piece of a token (special tokens rendered as
#' their text, e.g. `"<s>"`); `token_attr()` its attribute bit set (our own
#' backend reports llama.cpp's token attributes: 0 undefined, 1 unknown,
#' 2 unused, 4 normal, 8 control, 16 user defined, 32 byte, 64 normalized,
#' 128 lstrip, 256 rstrip, 512 single word); `token_score()` its score in the
#' vocabulary; `token_is_eog()` whether it ends generation;
#' `token_is_control()` whether it is a control token.
#' An id outside the vocabulary makes `token_text()` fail; the others then
#' answer -1, 0, `FALSE` and `FALSE` with our own backend.
#'
#' @param model A model handle from [model_load()].
#' @param token One token id.
#' @return A vector of length 1: character, integer, double or logical.
#' @export
token_text <- function(model, token) .Call(c_r_token_get_text, model, token)

#' @rdname token_text
#' @export
token_attr <- function(model, token) .Call(c_r_token_get_attr, model, token)

#' @rdname token_text
#' @export
token_score <- function(model, token) .Call(c_r_token_get_score, model, token)

#' @rdname token_text
#' @export
token_is_eog <- function(model, token) .Call(c_r_token_is_eog, model, token)

#' @rdname token_text
#' @export
token_is_control <- function(model, token) .Call(c_r_token_is_control, model, token)
