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
#' positive, else one token) no longer fit in `n_ctx` tokens, `chat()` stops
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
#' the model it is neutralised. See [chat_tokens()] for exactly what is
#' guaranteed.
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
#' @param stream Write the reply to the console as it is produced.
#' @param callback `NULL`, or a function called with each new piece of the
#'   reply as it is produced; when it returns `FALSE`, the reply ends.
#' @param x A chat session.
#' @return `chat_session()`: a session of class "tormaven_chat_session".
#'   `chat()`: the reply, a character vector of length 1 (invisibly when
#'   streamed). `chat_history()`: a data frame with the columns `role` and
#'   `content`, one row per message. `print()`: `x`, invisibly.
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
#' @md
#' @export
chat_session <- function(model, system = NULL, n_ctx = 2048L, ..., n_threads = 0L,
                         template = NULL, overflow = c("error", "drop_oldest"),
                         markers = c("refuse", "neutralise", "allow")) {
  require_handle(model)
  if (!is.null(system)) check_string(system)
  n_ctx <- check_count(n_ctx, min = 1)
  if (!is.null(template)) check_string(template)
  overflow <- match.arg(overflow)
  markers <- match.arg(markers)
  # The system message is checked once, as every turn's prompt will be.
  if (!is.null(system)) {
    prompt_tokens(model, list(list(role = "system", content = as_utf8(system))),
                  function(m) apply_chat_template(model, m, template, TRUE), markers, "system")
  }
  settings <- session_settings(list(...))
  session <- new.env(parent = emptyenv())
  session$model <- model
  session$context <- context_create(model, n_ctx = n_ctx, n_threads = n_threads, n_seq_max = 1L)
  # The engine may make the context larger than asked; its own figure counts.
  facts <- handle_facts(session$context)
  actual <- suppressWarnings(as.integer(facts[["n_ctx"]]))
  session$n_ctx <- if (length(actual) == 1 && !is.na(actual) && actual >= n_ctx) actual else n_ctx
  session$template <- template
  session$overflow <- overflow
  session$markers <- markers
  session$settings <- settings
  session$messages <- if (is.null(system)) list() else list(list(role = "system", content = system))
  session$dropped <- 0L
  session$prompt_tokens <- NA_integer_
  class(session) <- "tormaven_chat_session"
  session
}

#' @rdname chat_session
#' @export
chat <- function(session, message, stream = FALSE, ..., callback = NULL) {
  check_session(session)
  check_string(message)
  check_flag(stream)
  if (!is.null(callback) && !is.function(callback)) {
    argument_error("callback", "a function or NULL", callback)
  }
  settings <- session$settings
  turn <- session_settings(list(...))
  settings[names(turn)] <- turn
  max_tokens <- if (is.null(settings$max_tokens)) formals(generate)$max_tokens else settings$max_tokens
  reply_room <- max(1L, as.integer(max_tokens))

  messages <- c(session$messages, list(list(role = "user", content = as_utf8(message))))
  dropped <- 0L
  repeat {
    ids <- session_prompt(session, messages)
    need <- length(ids) + reply_room
    if (need <= session$n_ctx) break
    first_turn <- session_first_turn(messages)
    if (session$overflow == "error" || is.null(first_turn)) {
      stop(sprintf(paste0(
        "the conversation no longer fits the session's context: it needs %d tokens ",
        "(prompt %d + reply up to %d) but the context holds %d.%s"),
        need, length(ids), reply_room, session$n_ctx,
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

  # The conversation changes only once the reply is complete: an error or
  # interrupt raised by generate() (the callback's too) leaves it as it was.
  reply <- do.call(generate, c(list(session$context, ids), settings,
                               list(callback = callback, stream = stream)))
  session$messages <- c(messages, list(list(role = "assistant", content = reply)))
  session$dropped <- session$dropped + dropped
  session$prompt_tokens <- length(ids)
  if (stream) invisible(reply) else reply
}

#' @rdname chat_session
#' @export
chat_history <- function(session) {
  check_session(session)
  messages <- session$messages
  data.frame(role = vapply(messages, `[[`, "", "role"),
             content = vapply(messages, `[[`, "", "content"),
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
    text <- gsub("[[:space:]]+", " ", messages[[i]]$content)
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

# The generation settings given by name, checked against generate()'s.
session_settings <- function(settings) {
  # chat() takes the callback and streaming per turn, as its own arguments.
  known <- setdiff(names(formals(generate)), c("context", "prompt", "callback", "stream"))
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
# text). Errors about the newest message name it `message`; the system
# message was checked when the session began, and earlier user messages at
# their turns.
session_prompt <- function(session, messages) {
  render <- function(m) apply_chat_template(session$model, m, session$template, TRUE)
  labels <- rep("message", length(messages))
  labels[vapply(messages, `[[`, "", "role") == "system"] <- "system"
  markers <- if (is.null(session$markers)) "refuse" else session$markers
  prompt_tokens(session$model, messages, render, markers, labels)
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
