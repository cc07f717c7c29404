#' Save and restore a context's state
#'
#' A context's cache holds the keys and values of every token it has
#' decoded, which [generate()] reuses when the next prompt begins with the
#' same tokens. `context_save()` writes that cache, and the tokens it was
#' computed from, to a file; `context_load()` restores it into a context, in
#' this R session or another, so a long prompt (a system prompt, a document
#' to ask questions about) is decoded once and reused. `chat_save()` and
#' `chat_load()` do the same for a chat session, with its conversation
#' (tool calls, their results, reasoning and the images of its messages
#' included) and settings (the thinking switch and template variables too),
#' so a conversation can be continued later. A session's tools are R
#' functions and are not saved: give them to `chat_load()` again; a
#' conversation with images needs its model loaded with the projector.
#'
#' A state fits only a context made from the same model (the same file, or
#' one with the same metadata), with the same context size and the same LoRA
#' adapters: loading it elsewhere fails with an error naming what differs,
#' and so does a damaged file (the file carries a checksum); the context
#' then stays as it was. A file the engine itself cannot restore leaves the
#' context empty, never half restored. The
#' file is written to a temporary name and renamed, so a failed or
#' interrupted save leaves nothing at `file`.
#'
#' The file's size is about the cache's: a few hundred kilobytes per
#' thousand tokens for a small model, a few hundred megabytes for a large
#' one.
#'
#' @param context A context handle from [context_create()].
#' @param file The state file, a single string.
#' @param session A chat session from [chat_session()].
#' @param model A model handle from [model_load()]: the model the session
#'   was saved with.
#' @param n_threads Threads used by the restored session (0: all cores).
#' @param tools The restored session's tools, as for [chat_session()].
#' @return `context_save()`, `chat_save()`: `file`, invisibly.
#'   `context_load()`: `context`, invisibly. `chat_load()`: the chat
#'   session.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' ctx <- context_create(model, n_ctx = 256, n_threads = 1)
#' system_prompt <- "You answer in one short sentence. "
#' generate(ctx, system_prompt, max_tokens = 1)   # decodes the system prompt
#' file <- tempfile(fileext = ".state")
#' context_save(ctx, file)
#' # Later, or in another R session: the prompt's prefix is not decoded again.
#' ctx2 <- context_create(model, n_ctx = 256, n_threads = 1)
#' context_load(ctx2, file)
#' generate(ctx2, paste0(system_prompt, "Hello?"), max_tokens = 4, temperature = 0)
#'
#' session <- chat_session(model, system = "Be brief.", n_ctx = 256, n_threads = 1,
#'                         max_tokens = 8, temperature = 0)
#' chat(session, "Hello!")
#' chat_save(session, file)
#' again <- chat_load(model, file)
#' chat(again, "And then?")
#' chat_history(again)
#' unlink(file)
#' @export
context_save <- function(context, file) {
  require_handle(context, "context")
  file <- check_path(file)
  .Call(c_r_context_save, context, file, "")
  invisible(file)
}

#' @rdname context_save
#' @export
context_load <- function(context, file) {
  require_handle(context, "context")
  file <- check_path(file)
  .Call(c_r_context_load, context, file)
  invisible(context)
}

#' @rdname context_save
#' @export
chat_save <- function(session, file) {
  check_session(session)
  file <- check_path(file)
  # A reply is kept with its generation's details; the text is what counts
  # (with a message's tool calls, tool result fields and reasoning).
  messages <- lapply(session$messages, function(m) {
    m$role <- as.character(unclass(m$role))
    m$content <- as.character(unclass(m$content))
    if (!is.null(m$images)) m$images <- lapply(m$images, saved_image)
    m
  })
  saved <- list(format = chat_format, version = 1L, n_ctx = session$n_ctx,
                template = session$template, overflow = session$overflow,
                markers = session$markers, settings = session$settings, messages = messages,
                thinking = session$thinking,
                variables = if (length(session$variables) > 0) session$variables,
                dropped = session$dropped, prompt_tokens = session$prompt_tokens)
  json <- jsonlite::toJSON(saved, auto_unbox = TRUE, null = "null", na = "null", digits = NA)
  .Call(c_r_context_save, session$context, file, enc2utf8(as.character(json)))
  invisible(file)
}

#' @rdname context_save
#' @export
chat_load <- function(model, file, n_threads = 0L, tools = NULL) {
  require_handle(model)
  file <- check_path(file)
  n_threads <- check_count(n_threads, min = 0)
  saved <- read_chat_file(.Call(c_r_state_text, file), file)
  session <- do.call(chat_session, c(list(model, n_ctx = saved$n_ctx, n_threads = n_threads,
                                          template = saved$template, overflow = saved$overflow,
                                          tools = tools, thinking = saved$thinking,
                                          variables = saved$variables, markers = saved$markers),
                                     saved$settings))
  # The saved conversation is not trusted: it is checked as chat() checks
  # its messages (template markers in system and user text, as the
  # session's `markers` says), and a tool's result must not hold
  # special-token text, as chat() withholds such a result.
  for (m in saved$messages) {
    if (m$role == "tool") check_plain_text(model, m$content, "the saved conversation")
  }
  if (length(conversation_images(saved$messages)) > 0 && is.na(model_media_marker(model))) {
    stop(sprintf("'%s' holds a conversation with images: load its model with the projector ",
                 file), "(model_load(mmproj = ))", call. = FALSE)
  }
  if (length(saved$messages) > 0) {
    session_tokens(session, saved$messages, session$tools, "auto",
                   rep("the saved conversation", length(saved$messages)))
  }
  context_load(session$context, file)
  session$messages <- saved$messages
  session$dropped <- saved$dropped
  session$prompt_tokens <- saved$prompt_tokens
  session
}

chat_format <- "tormaven chat session"

# An image of a message as a chat file keeps it: its bytes in base64, and
# the width and height of RGB pixels.
saved_image <- function(bytes) {
  list(bytes = jsonlite::base64_enc(bytes), size = attr(bytes, "size"))
}

# An image read back from a chat file, as a raw vector (with its size for
# pixels); `bad` stops with what is wrong. Its bytes are checked as any
# image's when the conversation next goes to the model.
loaded_image <- function(image, bad) {
  if (!is.list(image) || !is.character(image$bytes) || length(image$bytes) != 1L ||
      is.na(image$bytes) || !nzchar(image$bytes)) {
    bad("an image without its bytes")
  }
  bytes <- tryCatch(jsonlite::base64_dec(image$bytes), error = function(e) NULL)
  if (!is.raw(bytes) || length(bytes) == 0L) bad("an image whose bytes are not base64")
  size <- image$size
  if (!is.null(size)) {
    size <- unlist(size)
    if (!is.numeric(size) || length(size) != 2L || anyNA(size) || any(size < 1) ||
        any(size != trunc(size)) || any(size > .Machine$integer.max) ||
        prod(size) * 3 != length(bytes)) {
      bad("an image whose size does not match its pixels")
    }
    attr(bytes, "size") <- as.integer(size)
  }
  bytes
}

# The conversation and settings of a chat file, checked: the file may come
# from anywhere, so nothing in it is trusted beyond plain values.
read_chat_file <- function(text, file) {
  bad <- function(what) {
    stop(sprintf("'%s' is not a chat session saved by chat_save(): %s", file, what), call. = FALSE)
  }
  if (!nzchar(text)) bad("it holds no conversation (saved by context_save()?)")
  saved <- tryCatch(jsonlite::fromJSON(text, simplifyVector = FALSE), error = function(e) NULL)
  if (!is.list(saved) || !identical(saved$format, chat_format)) bad("it holds no conversation")
  if (!identical(saved$version, 1L)) bad(sprintf("version %s is not known", format(saved$version)))
  is_string <- function(x) is.character(x) && length(x) == 1 && !is.na(x)
  is_count <- function(x) is.numeric(x) && length(x) == 1 && !is.na(x) && x >= 0 && x == trunc(x)
  if (!is_count(saved$n_ctx) || saved$n_ctx < 1) bad("no context size")
  if (!is.null(saved$template) && !is_string(saved$template)) bad("a template that is not text")
  if (!is_string(saved$overflow) || !saved$overflow %in% c("error", "drop_oldest")) bad("no overflow rule")
  # Files saved before sessions had a marker rule take the default.
  markers <- if (is.null(saved$markers)) "refuse" else saved$markers
  if (!is_string(markers) || !markers %in% c("refuse", "neutralise", "allow")) bad("no marker rule")
  messages <- saved$messages
  ok <- is.list(messages) && all(vapply(messages, function(m) {
    is.list(m) && is_string(m$role) && is_string(m$content)
  }, logical(1)))
  if (!ok) bad("messages that are not role and content texts")
  # Tool calls, tool result fields and reasoning as a conversation takes them.
  checked <- tryCatch(check_messages(messages), error = function(e) {
    bad(paste("messages that are not a conversation:", conditionMessage(e)))
  })
  # A user message's images, as the session keeps them.
  for (i in seq_along(messages)) {
    images <- messages[[i]]$images
    if (is.null(images)) next
    if (!identical(checked[[i]]$role, "user") || !is.list(images) || length(images) == 0L) {
      bad("images that are not a user message's")
    }
    checked[[i]]$images <- lapply(images, function(image) loaded_image(image, bad))
  }
  messages <- checked
  thinking <- if (is.null(saved$thinking)) TRUE else saved$thinking
  if (!(is.logical(thinking) && length(thinking) == 1 && !is.na(thinking))) bad("a thinking switch that is not TRUE or FALSE")
  variables <- if (is.null(saved$variables)) list() else saved$variables
  if (!is.list(variables) || (length(variables) > 0 && is.null(names(variables)))) bad("unnamed template variables")
  settings <- saved$settings
  if (is.null(settings)) settings <- list()
  if (!is.list(settings) || (length(settings) > 0 && is.null(names(settings)))) bad("unnamed settings")
  # JSON arrays come back as lists; a schema stays one.
  for (name in setdiff(names(settings), "json_schema")) {
    value <- settings[[name]]
    if (is.list(value)) {
      value <- unlist(value, use.names = FALSE)
      settings[name] <- list(if (is.null(value)) character() else value)
    }
  }
  list(n_ctx = as.integer(saved$n_ctx), template = saved$template, overflow = saved$overflow,
       markers = markers, settings = settings,
       messages = messages, thinking = thinking, variables = variables,
       dropped = if (is_count(saved$dropped)) as.integer(saved$dropped) else 0L,
       prompt_tokens = if (is_count(saved$prompt_tokens)) as.integer(saved$prompt_tokens) else NA_integer_)
}
