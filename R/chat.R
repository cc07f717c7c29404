#' Format a conversation with a chat template
#'
#' Turns a list of messages into the one prompt text the model expects, with
#' the model's own chat template as the model wrote it: the Jinja template in
#' the model file (`tokenizer.chat_template`), rendered by llama.cpp's own
#' chat library (its Jinja engine, compiled into our backend), so the text is
#' the one llama.cpp's server gives for the same messages.
#'
#' Each message is a list (or a named character vector) with the elements
#' `role` and `content`, each a single string. A message may also carry what
#' a conversation with tools and reasoning holds: `tool_calls` (for an
#' assistant message: a list of calls, each a list with `name`, `arguments`
#' (a named list, or JSON text) and an optional `id`; `content` may then be
#' left out), `tool_call_id` and `name` (for a `"tool"` message, the result
#' of a call) and `reasoning` (an assistant's reasoning text). Other elements
#' are ignored, and `NA` counts as absent. A data frame with the columns
#' `role` and `content` (one message a row), and optionally `reasoning`,
#' `tool_call_id` and `name`, works too (such as [chat_history()] gives). Texts are handed to the backend as UTF-8 and the
#' result is marked as UTF-8.
#'
#' `template` chooses another template: the name of one the model file
#' carries besides its default (such as `"tool_use"`), the name of one of
#' llama.cpp's built-in formats (`"chatml"`, `"llama3"`, `"mistral-v7"`,
#' ...), or Jinja source (a single word that names neither is an error, as
#' is an empty text). A model file without a template, and the built-in
#' formats, are formatted by the engine's built-in template code (the
#' families it recognises, matched by name or by substrings of the
#' template), which knows roles and contents only: `tools`, `variables` and
#' the other message elements then need a Jinja template. A backend without
#' the chat template extension formats everything that way.
#'
#' `tools` shows the model the tools it may call (see [tool()]), in the way
#' its template describes them; `thinking = FALSE` sets the template's switch
#' that turns reasoning off (`enable_thinking`), where it has one. Templates
#' read further variables from `variables` (a named list; for example
#' `list(reasoning_effort = "low")`).
#'
#' A template is a program. Rendering one runs within bounds of steps, time
#' (30 seconds), nesting and memory, so a template that loops forever,
#' recurses without end or builds huge texts stops with an error naming the
#' problem (Ctrl-C stops it too); a template's source may be at most 1 MB.
#'
#' The result holds the template's special-token text (such as
#' `"<|im_start|>"`). To generate from a conversation, use [chat_tokens()]:
#' it reads that text as the special tokens while every message stays plain
#' text. Tokenizing the whole result with `parse_special = TRUE` would also
#' turn special-token text inside the messages into control tokens.
#'
#' @param model A model handle from [model_load()].
#' @param messages A list of messages, or a data frame.
#' @param template `NULL` for the model's own template, else a template's
#'   name or Jinja source (see Details).
#' @param add_assistant End the text with the start of an assistant turn, so
#'   that generation continues as the assistant.
#' @param tools `NULL`, or a list of tools from [tool()] (or `ellmer::tool()`)
#'   the template describes to the model.
#' @param thinking `FALSE` turns the model's reasoning off, where its template
#'   has a switch for it.
#' @param variables A named list of further variables for the template.
#' @return A character vector of length 1.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(demo_model_path())
#' prompt <- apply_chat_template(model, list(
#'   list(role = "system", content = "You are terse."),
#'   c(role = "user", content = "Hello")
#' ))
#' cat(prompt)
#' chat_tokens(model, list(c(role = "user", content = "Hello")))
#' # A template with tools and reasoning (Qwen3's), a tool call and its result:
#' tools_model <- model_load(tiny_model_path("tools"))
#' weather <- tool(function(city) "Sunny", name = "get_weather",
#'                 description = "The weather in a city",
#'                 arguments = list(city = list(type = "string")))
#' cat(apply_chat_template(tools_model, list(
#'   list(role = "user", content = "Weather in Paris?"),
#'   list(role = "assistant", tool_calls = list(list(name = "get_weather",
#'                                                   arguments = list(city = "Paris")))),
#'   list(role = "tool", name = "get_weather", content = "Sunny")
#' ), tools = list(weather), thinking = FALSE))
#' # A built-in format by name, and Jinja source:
#' cat(apply_chat_template(model, list(list(role = "user", content = "Hi")), template = "llama3"))
#' cat(apply_chat_template(model, list(list(role = "user", content = "Hi")),
#'                         template = "{% for m in messages %}[{{ m.role }}] {{ m.content }}\n{% endfor %}"))
#' @export
apply_chat_template <- function(model, messages, template = NULL, add_assistant = TRUE,
                                tools = NULL, thinking = TRUE, variables = list()) {
  require_handle(model)
  messages <- check_messages(messages)
  if (!is.null(template)) template <- as_utf8(check_string(template))
  check_flag(add_assistant)
  tools <- as_tools(tools)
  check_flag(thinking)
  variables <- check_variables(variables)
  if (has_chat_templates()) {
    rendered <- render_chat(model, messages, template, add_assistant, tools = tools,
                            thinking = thinking, variables = variables, prompt_only = TRUE)
    if (!is.null(rendered$prompt)) return(mark_utf8(rendered$prompt))
    template <- rendered$builtin
  }
  needs_jinja(messages, tools, variables)
  mark_utf8(.Call(c_r_apply_chat_template, model, template, plain_messages(messages), add_assistant))
}

# Whether the loaded backend renders Jinja templates (chat_render and
# chat_parse extensions).
has_chat_templates <- function() .Call(c_tormaven_has_chat_templates)

# The backend's chat_render for a conversation: the prompt and, unless
# `prompt_only`, what generating and reading the reply needs; or `builtin`
# (a built-in format's name) or `no_template` when the engine's built-in
# template code formats it. Rendering bounds for tests come from the option
# tormaven.template_bounds (a named list: steps, seconds, depth, value_bytes,
# live_bytes, nesting).
render_chat <- function(model, messages, template, add_assistant, tools = NULL,
                        tool_choice = "auto", thinking = TRUE, variables = list(),
                        prompt_only = FALSE) {
  request <- list(messages = lapply(messages, message_json), add_generation_prompt = add_assistant,
                  enable_thinking = thinking, prompt_only = prompt_only)
  if (!is.null(template)) request$template <- template
  if (length(tools) > 0) {
    request$tools <- unname(lapply(tools, tool_json))
    request$tool_choice <- tool_choice
  }
  if (length(variables) > 0) request$kwargs <- variables
  bounds <- getOption("tormaven.template_bounds")
  if (!is.null(bounds)) request$bounds <- bounds
  json <- jsonlite::toJSON(request, auto_unbox = TRUE, null = "null", na = "null", digits = NA)
  # The backend's JSON is UTF-8 whatever R's locale: marked so before jsonlite reads it.
  result <- .Call(c_r_chat_render, model, as.character(json))
  jsonlite::fromJSON(mark_utf8(result), simplifyVector = FALSE)
}

# A message as the template sees it (OpenAI's chat format).
message_json <- function(m) {
  out <- list(role = m$role, content = m$content)
  if (length(m$tool_calls) > 0) {
    out$tool_calls <- lapply(m$tool_calls, function(call) {
      json <- list(type = "function", `function` = list(name = call$name, arguments = call$arguments))
      # A call written by hand may have no id; the chat library wants a
      # string when the field is there.
      if (!is.null(call$id)) json$id <- call$id
      json
    })
  }
  if (!is.null(m$tool_call_id)) out$tool_call_id <- m$tool_call_id
  if (!is.null(m$name)) out$name <- m$name
  if (!is.null(m$reasoning)) out$reasoning_content <- m$reasoning
  out
}

# Roles and contents only, as the built-in template code takes them.
plain_messages <- function(messages) {
  lapply(messages, function(m) list(role = m$role, content = m$content))
}

# The built-in template code knows roles and contents only.
needs_jinja <- function(messages, tools = NULL, variables = list()) {
  extra <- vapply(messages, function(m) length(m$tool_calls) > 0 || !is.null(m$tool_call_id) ||
                    !is.null(m$reasoning), TRUE)
  if (length(tools) > 0 || length(variables) > 0 || any(extra)) {
    stop(paste("tools, tool calls, reasoning and template variables need a Jinja chat template:",
               "the model's own (this model file has none, or the backend cannot render one),",
               "or Jinja source given as `template`"), call. = FALSE)
  }
  invisible()
}

# A named list of template variables (JSON values).
check_variables <- function(variables, arg = "variables") {
  if (!is.list(variables) || (length(variables) > 0 &&
                              (is.null(names(variables)) || any(!nzchar(names(variables)))))) {
    argument_error(arg, "a named list", variables)
  }
  variables
}

# A list of messages with single UTF-8 strings, from a list of messages or a
# data frame: role and content, and the optional tool_calls (each with name,
# arguments as JSON text, id), tool_call_id, name and reasoning. Errors name
# the message and the element.
check_messages <- function(messages) {
  if (is.data.frame(messages)) {
    if (!all(c("role", "content") %in% names(messages))) {
      argument_error("messages", "a data frame with the columns `role` and `content`", messages)
    }
    optional <- intersect(c("reasoning", "tool_call_id", "name"), names(messages))
    messages <- lapply(seq_len(nrow(messages)), function(i) {
      row <- list(role = as.character(messages$role[i]), content = as.character(messages$content[i]))
      for (field in optional) row[[field]] <- as.character(messages[[field]][i])
      row
    })
  }
  if (!is.list(messages)) argument_error("messages", "a list of messages", messages)
  lapply(seq_along(messages), function(i) {
    m <- messages[[i]]
    where <- function(field) sprintf("messages[[%d]]$%s", i, field)
    if (!(is.list(m) || is.character(m)) || is.null(names(m))) {
      argument_error(sprintf("messages[[%d]]", i),
                     "a list or named character vector with `role` and `content`", m)
    }
    get <- function(field) if (field %in% names(m)) m[[field]] else NULL
    calls <- if (is.list(m) && is.list(get("tool_calls"))) get("tool_calls") else NULL
    check_string(get("role"), where("role"))
    content <- get("content")
    if (is.null(content) && length(calls) > 0) content <- ""
    check_string(content, where("content"))
    # Plain strings: a reply of generate() or chat() carries attributes.
    out <- list(role = as_utf8(as.vector(m[["role"]])), content = as_utf8(as.vector(content)))
    if (length(calls) > 0) out$tool_calls <- check_tool_calls(calls, where("tool_calls"))
    # NA is no value, as in chat_history()'s rows.
    for (field in c("tool_call_id", "name", "reasoning")) {
      value <- get(field)
      if (length(value) == 1 && is.atomic(value) && is.na(value)) next
      if (!is.null(value)) out[[field]] <- as_utf8(as.vector(check_string(value, where(field))))
    }
    out
  })
}

# Tool calls of an assistant message: each a list with `name`, `arguments`
# (a named list, or JSON text) and optionally `id`; the arguments become
# JSON text.
check_tool_calls <- function(calls, arg) {
  if (!is.list(calls)) argument_error(arg, "a list of tool calls", calls)
  lapply(seq_along(calls), function(j) {
    call <- calls[[j]]
    where <- sprintf("%s[[%d]]", arg, j)
    if (!is.list(call) || !is.character(call$name)) {
      argument_error(where, "a tool call: a list with `name` and `arguments`", call)
    }
    check_string(call$name, paste0(where, "$name"))
    args <- call$arguments
    if (is.null(args)) args <- structure(list(), names = character())
    if (is.list(args)) {
      if (length(args) == 0) args <- structure(list(), names = character())
      args <- as.character(jsonlite::toJSON(args, auto_unbox = TRUE, null = "null", digits = NA))
    }
    check_string(args, paste0(where, "$arguments"))
    out <- list(name = as_utf8(call$name), arguments = as_utf8(args))
    if (!is.null(call$id)) out$id <- as_utf8(check_string(call$id, paste0(where, "$id")))
    out
  })
}
