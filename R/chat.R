#' Format a conversation with a chat template
#'
#' Turns a list of messages into the one prompt text the model expects.
#' Each message is a list (or a named character vector) with the elements
#' `role` and `content`, each a single string; other elements are ignored.
#' A data frame with the columns `role` and `content` (one message a row)
#' works too. Texts are handed to the backend as UTF-8 and the result is
#' marked as UTF-8.
#'
#' The result holds the template's special-token text (such as
#' `"<|im_start|>"`). To generate from a conversation, use [chat_tokens()]:
#' it reads that text as the special tokens while every message stays plain
#' text. Tokenizing the whole result with `parse_special = TRUE` would also
#' turn special-token text inside the messages into control tokens.
#'
#' @param model A model handle from [model_load()].
#' @param messages A list of messages, or a data frame.
#' @param template A template text, or `NULL` for the model's own template.
#' @param add_assistant End the text with the start of an assistant turn, so
#'   that generation continues as the assistant.
#' @return A character vector of length 1.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(demo_model_path())
#' prompt <- apply_chat_template(model, list(
#'   list(role = "system", content = "You are terse."),
#'   c(role = "user", content = "Hello")
#' ))
#' cat(prompt)
#' chat_tokens(model, list(c(role = "user", content = "Hello")))
#' @export
apply_chat_template <- function(model, messages, template = NULL, add_assistant = TRUE) {
  require_handle(model)
  messages <- check_messages(messages)
  if (!is.null(template)) template <- as_utf8(check_string(template))
  check_flag(add_assistant)
  mark_utf8(.Call(c_r_apply_chat_template, model, template, messages, add_assistant))
}

# A list of list(role, content) with single UTF-8 strings, from a list of
# messages or a data frame; errors name the message and the element.
check_messages <- function(messages) {
  if (is.data.frame(messages)) {
    if (!all(c("role", "content") %in% names(messages))) {
      argument_error("messages", "a data frame with the columns `role` and `content`", messages)
    }
    messages <- Map(function(role, content) list(role = role, content = content),
                    as.character(messages$role), as.character(messages$content))
  }
  if (!is.list(messages)) argument_error("messages", "a list of messages", messages)
  lapply(seq_along(messages), function(i) {
    m <- messages[[i]]
    if (!(is.list(m) || is.character(m)) || is.null(names(m))) {
      argument_error(sprintf("messages[[%d]]", i),
                     "a list or named character vector with `role` and `content`", m)
    }
    for (field in c("role", "content")) {
      value <- if (field %in% names(m)) m[[field]] else NULL
      check_string(value, sprintf("messages[[%d]]$%s", i, field))
    }
    list(role = as_utf8(m[["role"]]), content = as_utf8(m[["content"]]))
  })
}
