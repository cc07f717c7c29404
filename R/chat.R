#' Format a conversation with a chat template
#'
#' Turns a list of messages into the one prompt text the model expects.
#' Each message is a list (or a named character vector) with the elements
#' `role` and `content`, each a single string; other elements are ignored.
#'
#' @param model A model handle from [model_load()].
#' @param messages A list of messages.
#' @param template A template text, or `NULL` for the model's own template.
#' @param add_assistant End the text with the start of an assistant turn, so
#'   that generation continues as the assistant.
#' @return A character vector of length 1.
#' @examples
#' \dontrun{
#' apply_chat_template(model, list(
#'   list(role = "system", content = "You are terse."),
#'   c(role = "user", content = "Hello")
#' ))
#' }
#' @export
apply_chat_template <- function(model, messages, template = NULL, add_assistant = TRUE) {
  .Call(c_r_apply_chat_template, model, template, messages, add_assistant)
}
