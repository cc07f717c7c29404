#' Chat sessions
#'
#' A chat session holds a conversation and a context of its own.
#' `chat_session()` starts one, optionally with a system message. `chat()`
#' adds a user message, formats the whole conversation with the model's chat
#' template (see [apply_chat_template()]), generates the assistant's reply,
#' adds it to the conversation and returns it. `chat_history()` gives the
#' messages as a data frame.
#'
#' Each turn's prompt begins with the previous turn's prompt and reply, and
#' [generate()] keeps what the context's cache already holds and decodes
#' only what is new, so a turn costs about the same however long the
#' conversation is. The reply does not depend on this: it is the text a
#' fresh context gives for the same prompt and settings.
#'
#' When the conversation and the reply's budget (`max_tokens`, when
#' positive, else one token) no longer fit in `n_ctx` tokens (an image
#' counts the positions the projector gives it), `chat()` stops
#' with an error by default (`overflow = "error"`) and the session stays as
#' it was. With `overflow = "drop_oldest"` the oldest turns (a user message
#' and the reply to it) are dropped from the conversation, the system
#' message kept, until it fits; if even the new message alone does not fit,
#' `chat()` stops with an error. A failed or interrupted `chat()` leaves the
#' conversation unchanged.
#'
#' With `stream = TRUE` the reply is printed piece by piece as it is
#' produced; `callback` is called with each piece (see [generate()]). A
#' callback that returns `FALSE` ends the reply there, and the shorter reply
#' is kept. An error or interrupt in the callback stops the turn: it is
#' raised and the conversation stays as it was.
#'
#' Each turn's prompt is made by [chat_tokens()]: the template's own text
#' gives its special tokens and every message, the model's earlier replies
#' included, stays plain text (`"</s>"` in a message is never the
#' end-of-sequence token). A template marker that is plain text to the
#' tokenizer (`<|im_start|>` of the small model, Llama 2's `[INST]`) in a
#' system or user message is refused by default (`markers`); in a reply of
#' the model or a tool's result it is neutralised. See [chat_tokens()] for exactly what is
#' guaranteed.
#'
#' **Reasoning.** With a template that has a reasoning format (DeepSeek-R1,
#' Qwen3 and others), the model's reasoning text is read out of the reply by
#' llama.cpp's parser for that format: the reply holds the answer only, and
#' the reasoning is its attribute `"reasoning"` (and the column `reasoning`
#' of `chat_history()`). `thinking = FALSE` sets the template's switch that
#' turns reasoning off, where it has one.
#'
#' **Tools.** Tools (see [tool()]) given to `chat_session()` serve every turn;
#' `tools` given to `chat()` serve that turn instead. The template describes
#' them to the model, and each reply is read by llama.cpp's parser for the
#' model's tool-call format. When the reply calls tools, each call runs its R
#' function with the arguments the model wrote (parsed from JSON, never
#' evaluated); the result, as text (JSON unless the function returns one
#' string), goes back into the conversation as a `"tool"` message, and the
#' model replies again. A call of a tool that is not in the list, arguments
#' that are not a JSON object, and an error in the function go back to the
#' model as the tool's result (`"Error: ..."`), so it can try again; with
#' `tool_errors = "stop"` an error in the function stops `chat()` instead. A
#' result that holds special-token text is withheld from the model (with a
#' warning). With `stream = TRUE` or a `callback`, every reply of the turn
#' is passed on as it is produced, calls included. The turn ends with a reply that calls no tool; after
#' `max_rounds` rounds of calls the model replies once more without tools
#' (with a warning). `chat()` returns that final reply; the conversation
#' keeps every call and result (`chat_history()` shows them).
#'
#' `tool_choice = "required"` makes the first reply of the turn call a tool:
#' its tokens are drawn with the grammar llama.cpp builds for the model's
#' tool-call format (which lets the model write some text first); a reply
#' that ends before its call is complete is an error (give it room with
#' `max_tokens`). A `grammar` given to `chat()` constrains the first reply
#' instead. `"none"` describes the tools but does not read calls from the
#' reply. `"auto"` lets the model choose (the reply is drawn without a
#' grammar and read afterwards).
#'
#' @param model A model handle from [model_load()].
#' @param system A system message (a single string), or `NULL` for none.
#' @param n_ctx Context size in tokens for the whole conversation.
#' @param ... For `chat_session()`: generation settings used by every turn
#'   (`max_tokens`, `top_k`, `top_p`, `temperature`, `repeat_last_n`,
#'   `repeat_penalty`, `seed`; see [generate()]). For `chat()`: settings for
#'   this turn only, replacing the session's; these may also ask for a
#'   structured reply (`grammar`, `json_schema` or `json = TRUE`) or
#'   `logprobs`, as in [generate()]. For `print()`: ignored.
#' @param n_threads Threads used for decoding (0: all cores).
#' @param template A chat template, or `NULL` for the model's own (see
#'   [apply_chat_template()]).
#' @param overflow What to do when the conversation outgrows the context:
#'   `"error"` or `"drop_oldest"`.
#' @param markers What to do with a template marker in a system or user
#'   message: `"refuse"`, `"neutralise"` or `"allow"` (see [chat_tokens()]).
#' @param session A chat session from `chat_session()`.
#' @param message The user's message, a single string.
#' @param images Images that go with the message, for a session on a vision
#'   model (loaded with `model_load(mmproj =)`): a file path, a raw vector,
#'   an array or a raster, or several as a character vector of paths or a
#'   list (see [images]). The model's media marker stands for each before
#'   the message's text, where the model's chat template puts the message;
#'   the images stay with the message for the rest of the conversation.
#' @param stream Write the reply to the console as it is produced.
#' @param callback `NULL`, or a function called with each new piece of the
#'   reply as it is produced; when it returns `FALSE`, the reply ends.
#' @param x A chat session.
#' @param tools A list of tools from [tool()] (or `ellmer::tool()`), or
#'   `NULL`: for `chat_session()`, the tools of every turn; for `chat()`, the
#'   tools of this turn (`NULL`: the session's).
#' @param thinking `FALSE` turns the model's reasoning off, where its
#'   template has a switch for it.
#' @param variables A named list of further variables for the template (see
#'   [apply_chat_template()]).
#' @param tool_choice `"auto"`, `"required"` or `"none"` (see Details).
#' @param max_rounds The most rounds of tool calls in one turn.
#' @param tool_errors `"model"`: an error in a tool's function goes back to
#'   the model as its result; `"stop"`: it stops `chat()`.
#' @return `chat_session()`: a session of class "tormaven_chat_session".
#'   `chat()`: the reply, a character vector of length 1 (invisibly when
#'   streamed) with the generation's attributes (see [generate()]) and, when
#'   the model reasoned, `"reasoning"`. `chat_history()`: a data frame, one
#'   row per message, with the columns `role`, `content`, `reasoning`,
#'   `tool_calls` (`name(arguments)` of each call, `;`-separated) and
#'   `tool_call_id` (`NA` where a message has none). `print()`: `x`,
#'   invisibly.
#' @examplesIf tormaven::backend_available()
#' # The demonstration model knows only the King James Bible, and answers so
#' model <- model_load(demo_model_path())
#' session <- chat_session(model, system = "You are terse.", n_ctx = 256,
#'                         n_threads = 1, max_tokens = 16, temperature = 0)
#' chat(session, "Who made the heaven and the earth?")
#' chat(session, "Tell me more.")
#' chat_history(session)
#' reply <- chat(session, "Your name, as JSON?", max_tokens = 48,
#'               json_schema = list(type = "object", required = list("name"),
#'                                  properties = list(name = list(type = "string",
#'                                                                maxLength = 10))))
#' if (isTRUE(attr(reply, "grammar_complete"))) parse_json(reply)
#' session
#'
#' # Tools: the tiny model's weights are random, so a grammar makes its first
#' # reply the call (a real model calls tools by itself).
#' weather <- tool(function(city) paste("Sunny and 21 C in", city), name = "get_weather",
#'                 description = "The weather in a city now",
#'                 arguments = list(city = list(type = "string")))
#' tools_session <- chat_session(model_load(tiny_model_path("tools")), n_ctx = 1024,
#'                               n_threads = 1, max_tokens = 64, temperature = 0,
#'                               tools = list(weather), thinking = FALSE)
#' call <- r"(root ::= "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>")"
#' chat(tools_session, "What is the weather in Paris?", grammar = call)
#' chat_history(tools_session)[, c("role", "content", "tool_calls")]
#' @md
#' @export
chat_session <- function(model, system = NULL, n_ctx = 2048L, ..., n_threads = 0L,
                         template = NULL, overflow = c("error", "drop_oldest"), tools = NULL,
                         thinking = TRUE, variables = list(),
                         markers = c("refuse", "neutralise", "allow")) {
  require_handle(model)
  if (!is.null(system)) check_string(system)
  n_ctx <- check_count(n_ctx, min = 1)
  if (!is.null(template)) check_string(template)
  overflow <- match.arg(overflow)
  tools <- as_tools(tools)
  check_flag(thinking)
  variables <- check_variables(variables)
  markers <- match.arg(markers)
  settings <- session_settings(list(...))
  session <- new.env(parent = emptyenv())
  session$model <- model
  session$context <- context_create(model, n_ctx = n_ctx, n_threads = n_threads, n_seq_max = 1L)
  # The engine may make the context larger than asked; its own figure counts.
  facts <- handle_facts(session$context)
  actual <- suppressWarnings(as.integer(facts[["n_ctx"]]))
  session$n_ctx <- if (length(actual) == 1 && !is.na(actual) && actual >= n_ctx) actual else n_ctx
  session$template <- if (is.null(template)) NULL else as_utf8(template)
  session$overflow <- overflow
  session$tools <- tools
  session$thinking <- thinking
  session$variables <- variables
  session$calls <- 0L
  session$markers <- markers
  session$settings <- settings
  session$messages <- if (is.null(system)) list() else list(list(role = "system", content = as_utf8(system)))
  session$dropped <- 0L
  session$prompt_tokens <- NA_integer_
  class(session) <- "tormaven_chat_session"
  # The system message is checked once, as every turn's prompt will be.
  if (!is.null(system)) session_tokens(session, session$messages, tools, "auto")
  session
}

#' @rdname chat_session
#' @export
chat <- function(session, message, stream = FALSE, ..., callback = NULL, tools = NULL,
                 tool_choice = c("auto", "required", "none"), max_rounds = 8L,
                 tool_errors = c("model", "stop"), images = NULL) {
  check_session(session)
  check_string(message)
  user <- user_message(session, message, images)
  check_flag(stream)
  if (!is.null(callback) && !is.function(callback)) {
    argument_error("callback", "a function or NULL", callback)
  }
  tool_choice <- match.arg(tool_choice)
  max_rounds <- check_count(max_rounds, min = 1, max = 100)
  tool_errors <- match.arg(tool_errors)
  tools <- if (is.null(tools)) session$tools else as_tools(tools)
  settings <- session$settings
  turn <- session_settings(list(...))
  settings[names(turn)] <- turn
  if (length(tools) > 0 && (!is.null(settings$json_schema) || isTRUE(settings$json))) {
    stop("`json_schema` and `json` cannot be combined with tools; a `grammar` may constrain the first reply",
         call. = FALSE)
  }
  max_tokens <- if (is.null(settings$max_tokens)) formals(generate)$max_tokens else settings$max_tokens
  reply_room <- max(1L, as.integer(max_tokens))

  # The conversation changes only once the turn is complete: an error or
  # interrupt (a tool's or the callback's too) leaves it as it was.
  messages <- c(session$messages, list(user))
  dropped <- 0L
  calls_made <- session$calls
  choice <- tool_choice
  for (round in seq_len(max_rounds + 1L)) {
    # After max_rounds rounds of tool calls, the model answers without tools.
    if (round > max_rounds) choice <- "none"
    prepared <- session_fit(session, messages, tools, choice, reply_room)
    messages <- prepared$messages
    dropped <- dropped + prepared$dropped
    rendered <- prepared$rendered
    round_settings <- settings
    if (!is.null(rendered)) {
      round_settings$stop <- unique(c(settings$stop, unlist(rendered$additional_stops)))
      if (choice == "required" && length(tools) > 0 && is.null(settings$grammar)) {
        if (!nzchar(rendered$sampling_grammar)) {
          stop("tool_choice = \"required\" needs a tool-call grammar, which llama.cpp builds for ",
               "none of this template's formats", call. = FALSE)
        }
        round_settings$grammar <- rendered$sampling_grammar
      }
    }
    # With images in the conversation, the prompt goes as text with their
    # markers, and the images with it, in order.
    media <- prepared$media
    if (length(media) > 0) {
      check_media_prompt(session$model, prepared$text, prepared$ids)
      round_settings$parse_special <- TRUE
      round_settings$images <- media
    }
    reply <- do.call(generate, c(list(session$context, if (length(media) > 0) prepared$text else prepared$ids),
                                 round_settings, list(callback = callback, stream = stream)))
    if (is.null(rendered)) {
      messages <- c(messages, list(list(role = "assistant", content = as.vector(reply))))
      break
    }
    use_tools <- length(tools) > 0 && choice != "none"
    parsed <- if (use_tools || isTRUE(rendered$supports_thinking)) {
      parse_reply(reply, rendered, use_tools)
    } else {
      list(content = as.vector(reply), reasoning_content = "", tool_calls = list())
    }
    calls <- parsed$tool_calls
    if (length(calls) == 0 && choice == "required" && use_tools) {
      stop(sprintf(paste0("the reply ended (%s) before it made the tool call tool_choice = \"required\" ",
                          "asks for; give the reply more room (`max_tokens`)"),
                   if (is.null(attr(reply, "stop_reason"))) "no call" else attr(reply, "stop_reason")),
           call. = FALSE)
    }
    assistant <- list(role = "assistant", content = parsed$content)
    if (nzchar(parsed$reasoning_content)) assistant$reasoning <- parsed$reasoning_content
    if (length(calls) > 0) {
      calls <- lapply(calls, function(call) {
        calls_made <<- calls_made + 1L
        list(name = call$name, arguments = call$arguments,
             id = if (nzchar(call$id)) call$id else sprintf("call_%d", calls_made))
      })
      assistant$tool_calls <- calls
    }
    messages <- c(messages, list(assistant))
    if (length(calls) == 0) {
      reply <- turn_reply(reply, parsed)
      break
    }
    for (call in calls) {
      result <- run_tool_call(call, tools, tool_errors)
      if (has_special_text(session$model, result$text)) {
        result$text <- paste("Error: the tool's result holds text of the model's special tokens",
                             "and was withheld.")
        warning(sprintf("the result of tool `%s` held special-token text and was not shown to the model",
                        call$name), call. = FALSE)
      }
      messages <- c(messages, list(list(role = "tool", content = result$text,
                                        tool_call_id = call$id, name = call$name)))
    }
    # A grammar and tool_choice = "required" ask for the first reply only.
    choice <- if (choice == "none") "none" else "auto"
    settings$grammar <- NULL
    if (round == max_rounds) {
      warning(sprintf("the model still called tools after %d rounds (`max_rounds`); it answers without them now",
                      max_rounds), call. = FALSE)
    }
  }
  session$messages <- messages
  session$dropped <- session$dropped + dropped
  session$prompt_tokens <- prepared$n_prompt
  session$calls <- calls_made
  if (stream) invisible(reply) else reply
}

#' @rdname chat_session
#' @export
chat_history <- function(session) {
  check_session(session)
  messages <- session$messages
  field <- function(name) {
    vapply(messages, function(m) if (is.null(m[[name]])) NA_character_ else m[[name]], "")
  }
  data.frame(role = field("role"), content = field("content"), reasoning = field("reasoning"),
             tool_calls = vapply(messages, describe_calls, ""), tool_call_id = field("tool_call_id"),
             stringsAsFactors = FALSE)
}

#' @rdname chat_session
#' @export
print.tormaven_chat_session <- function(x, ...) {
  messages <- x$messages
  roles <- vapply(messages, `[[`, "", "role")
  cat(sprintf("<tormaven_chat_session> %d message%s, %d turn%s%s\n", length(messages),
              if (length(messages) == 1) "" else "s", sum(roles == "user"),
              if (sum(roles == "user") == 1) "" else "s",
              if (x$dropped > 0) sprintf(" (%d oldest dropped)", x$dropped) else ""))
  used <- if (is.na(x$prompt_tokens)) "" else sprintf(", last prompt %d tokens", x$prompt_tokens)
  cat(sprintf("  context: %d tokens%s; when full: %s\n", x$n_ctx, used,
              if (x$overflow == "error") "error" else "drop the oldest turns"))
  shown <- utils::tail(seq_along(messages), 6L)
  if (length(shown) < length(messages)) cat("  ...\n")
  for (i in shown) {
    text <- messages[[i]]$content
    if (!nzchar(text) && length(messages[[i]]$tool_calls) > 0) text <- paste("calls", describe_calls(messages[[i]]))
    text <- gsub("[[:space:]]+", " ", text)
    if (nchar(text) > 60) text <- paste0(substr(text, 1, 57), "...")
    cat(sprintf("  %-9s %s\n", paste0(messages[[i]]$role, ":"), text))
  }
  invisible(x)
}

# ---- helpers -----------------------------------------------------------

check_session <- function(x, arg = deparse(substitute(x))) {
  if (!inherits(x, "tormaven_chat_session")) {
    argument_error(arg, "a chat session from chat_session()", x)
  }
  invisible(x)
}

# One string without text the model reads as special tokens (such as
# "</s>"): what a tool's result in a saved conversation must be, as chat()
# withholds such a result from the model.
check_plain_text <- function(model, x, arg = deparse(substitute(x))) {
  check_string(x, arg)
  if (has_special_text(model, x)) {
    argument_error(arg, "text without the model's special-token text (such as \"</s>\")", x)
  }
  invisible(x)
}

# The generation settings given by name, checked against generate()'s.
session_settings <- function(settings) {
  # chat() takes the callback, streaming and images per turn, as its own
  # arguments.
  known <- setdiff(names(formals(generate)), c("context", "prompt", "callback", "stream", "images"))
  given <- names(settings)
  if (length(settings) > 0 && (is.null(given) || any(!nzchar(given)))) {
    stop("generation settings must be named (", paste(known, collapse = ", "), ")", call. = FALSE)
  }
  unknown <- setdiff(given, known)
  if (length(unknown) > 0) {
    stop(sprintf("unknown generation setting%s %s; known: %s",
                 if (length(unknown) > 1) "s" else "", paste0("`", unknown, "`", collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  }
  # The reply's budget counts against the context, so it is checked here;
  # generate() checks the others.
  if (!is.null(settings$max_tokens)) settings$max_tokens <- check_count(settings$max_tokens, "max_tokens")
  settings
}

# The prompt ids of a conversation: the template applied to all messages and
# an assistant turn opened, made by prompt_tokens() (messages kept as
# text) with the session's template: the backend's rendering (`rendered`,
# the prompt and what reading the reply needs) or, when it has none, the
# engine's built-in template code (`rendered` NULL). Errors about the
# newest message name it `message`; the system message was checked when the
# session began, and earlier user messages at their turns.
session_tokens <- function(session, messages, tools, choice, labels = NULL) {
  rendered <- NULL
  text <- NULL
  render <- function(m) {
    rendered <<- session_render(session, m, tools, choice)
    text <<- if (!is.null(rendered)) {
      rendered$prompt
    } else {
      needs_jinja(m, tools, session$variables)
      apply_chat_template(session$model, plain_messages(m), session$builtin, TRUE)
    }
    text
  }
  if (is.null(labels)) {
    labels <- rep("message", length(messages))
    labels[vapply(messages, `[[`, "", "role") == "system"] <- "system"
  }
  markers <- if (is.null(session$markers)) "refuse" else session$markers
  ids <- prompt_tokens(session$model, messages, render, markers, labels)
  list(ids = ids, rendered = rendered, text = text)
}

# The conversation rendered for the next reply, with its oldest turns
# dropped while it does not fit the context (overflow = "drop_oldest"), or
# an error. `rendered` is the backend's chat_render result (the prompt and
# what reading the reply needs), or NULL when the engine's built-in
# template code formats the conversation.
session_fit <- function(session, messages, tools, choice, reply_room) {
  dropped <- 0L
  repeat {
    made <- session_tokens(session, messages, tools, choice)
    ids <- made$ids
    text <- made$text
    rendered <- made$rendered
    # Images take the positions the projector gives them, not their
    # markers' tokens.
    media <- conversation_images(messages)
    n_prompt <- if (length(media) > 0) {
      .Call(c_r_prompt_positions, session$model, as_utf8(text), media, TRUE)
    } else {
      length(ids)
    }
    need <- n_prompt + reply_room
    if (need <= session$n_ctx) break
    first_turn <- session_first_turn(messages)
    if (session$overflow == "error" || is.null(first_turn)) {
      stop(sprintf(paste0(
        "the conversation no longer fits the session's context: it needs %d tokens ",
        "(prompt %d + reply up to %d) but the context holds %d.%s"),
        need, n_prompt, reply_room, session$n_ctx,
        if (session$overflow == "error") {
          paste(" Start a new session with a larger `n_ctx`, or use",
                "chat_session(..., overflow = \"drop_oldest\") to drop the oldest turns.")
        } else {
          " Even the system message and this message alone are too long."
        }), call. = FALSE)
    }
    messages <- messages[-first_turn]
    dropped <- dropped + 1L
  }
  list(ids = ids, text = text, rendered = rendered, messages = messages, dropped = dropped,
       n_prompt = n_prompt, media = media)
}

# The images of a conversation's messages, in order.
conversation_images <- function(messages) {
  unlist(lapply(messages, function(m) m$images), recursive = FALSE)
}

# The backend's rendering of the conversation with the session's template,
# or NULL (session$builtin then names the built-in format, if any) when
# the engine's built-in template code formats it.
session_render <- function(session, messages, tools, choice) {
  if (!has_chat_templates()) return(NULL)
  # A message's images are not the template's: their markers are in its text.
  messages <- lapply(messages, function(m) { m$images <- NULL; m })
  rendered <- render_chat(session$model, messages, session$template, TRUE, tools = tools,
                          tool_choice = choice, thinking = session$thinking,
                          variables = session$variables)
  if (is.null(rendered$prompt)) {
    session$builtin <- rendered$builtin
    return(NULL)
  }
  rendered$prompt <- mark_utf8(rendered$prompt)
  rendered
}

# A reply read by the parser of the model's format: its answer, reasoning
# text and tool calls. A reply the parser cannot read is the answer as it is.
parse_reply <- function(reply, rendered, use_tools) {
  request <- list(text = as_utf8(as.vector(reply)), format = rendered$format, parser = rendered$parser,
                  generation_prompt = rendered$generation_prompt, parse_tool_calls = use_tools)
  json <- jsonlite::toJSON(request, auto_unbox = TRUE, null = "null")
  parsed <- tryCatch(jsonlite::fromJSON(mark_utf8(.Call(c_r_chat_parse, as.character(json))),
                                        simplifyVector = FALSE),
                     error = function(e) {
                       warning(conditionMessage(e), "; the reply is kept as it is", call. = FALSE)
                       list(content = as.vector(reply), reasoning_content = "", tool_calls = list())
                     })
  parsed$content <- mark_utf8(parsed$content)
  parsed$reasoning_content <- mark_utf8(parsed$reasoning_content)
  parsed
}

# The reply chat() returns: the answer, with the generation's attributes and
# the reasoning text (attribute "reasoning") when there is one.
turn_reply <- function(reply, parsed) {
  out <- parsed$content
  attributes(out) <- attributes(reply)
  if (nzchar(parsed$reasoning_content)) attr(out, "reasoning") <- parsed$reasoning_content
  out
}

# The tool calls of a message as one line: name(arguments); NA for none.
describe_calls <- function(m) {
  if (length(m$tool_calls) == 0) return(NA_character_)
  paste(vapply(m$tool_calls, function(call) paste0(call$name, "(", call$arguments, ")"), ""),
        collapse = "; ")
}

# Whether a text holds text the model reads as special tokens.
has_special_text <- function(model, x) {
  !identical(tokenize(model, x, add_special = FALSE, parse_special = TRUE),
             tokenize(model, x, add_special = FALSE, parse_special = FALSE))
}

# Indices of the oldest turn after the system message (the first user
# message and the replies up to the next user message), or NULL when only
# the newest user message is left.
session_first_turn <- function(messages) {
  roles <- vapply(messages, `[[`, "", "role")
  users <- which(roles == "user")
  if (length(users) < 2) return(NULL)
  start <- users[1]
  first <- if (start > 1 && roles[1] == "system") 2L else 1L
  seq.int(first, users[2] - 1L)
}

# A turn with images goes to the backend as text, read with special tokens
# (the projector's library tokenizes the whole prompt at once), while the
# ids of a turn keep special-token text inside messages as text. Such text
# would become a control token here, so it stops the turn instead.
check_media_prompt <- function(model, text, ids) {
  read <- tokenize(model, text, add_special = FALSE, parse_special = TRUE)
  controls <- function(x) {
    x <- x[x != token_bos(model)]
    u <- unique(x)
    sort(x[x %in% u[token_is_control(model, u)]])
  }
  if (!identical(controls(read), controls(ids))) {
    stop("a message of this conversation holds special-token text (such as an end-of-turn ",
         "marker), which a turn with images would read as a control token; remove it, or ",
         "start a session without images", call. = FALSE)
  }
  invisible()
}

# The user's message of a turn, with its images (as the backend reads
# them) and a media marker for each before its text.
user_message <- function(session, message, images) {
  user <- list(role = "user", content = as_utf8(message))
  media <- image_inputs(images)
  if (length(media) == 0L) return(user)
  marker <- model_media_marker(session$model)
  if (is.na(marker)) {
    stop("`images` need a vision model: load the session's model with its projector ",
         "(model_load(mmproj = ))", call. = FALSE)
  }
  user$content <- paste0(strrep(marker, length(media)), user$content)
  user$images <- media
  user
}
