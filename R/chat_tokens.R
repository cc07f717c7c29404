#' A conversation as prompt token ids, its messages kept as text
#'
#' `chat_tokens()` formats a conversation with a chat template (as
#' [apply_chat_template()] does, with the same arguments: the model's own
#' Jinja template, tools, reasoning) and tokenizes it for [generate()]: the
#' template's own text gives the model's special tokens, and the text of
#' every message stays plain text. [chat()] builds each turn's prompt the
#' same way.
#'
#' What is guaranteed:
#' * Text inside a message (its content, and an assistant's reasoning)
#'   never becomes a special token: `"</s>"` or
#'   `"<|im_end|>"` in a message (or in a reply the model wrote, when it
#'   comes back in a later turn) is tokenized as the characters it is made
#'   of, as `tokenize(parse_special = FALSE)` would, never as the control
#'   token. Each message is found in the formatted text where the template
#'   put it; a template that changed a message's text (beyond trimming
#'   spaces) so that it cannot be found is an error when that text holds
#'   special-token text (a text the template leaves out is no error).
#' * Template markers that are plain text for the model's tokenizer (the
#'   small model's ChatML markers `<|im_start|>` and `<|im_end|>` are not
#'   special tokens of its vocabulary; Llama 2's `[INST]` never is) are
#'   found in the template's own text: runs without spaces that hold a tag
#'   in angle or square brackets (`<...>`, `[...]`), with the conversation's
#'   role names cut off. A message that contains one would read as the
#'   template's structure. `markers = "refuse"` (the default) stops with an
#'   error naming the message and the marker, except for the model's own
#'   replies in the conversation, which are neutralised;
#'   `markers = "neutralise"` puts a zero-width space (U+200B) after the
#'   marker's first character in every message, so the model sees nearly
#'   the same text but never the marker's tokens; `markers = "allow"`
#'   leaves them.
#'
#' What is not: markers made only of words and punctuation (`"USER:"`,
#' `"### Response:"` of some templates) are not recognised, and a message
#' can always say anything in words. The arguments of an assistant's tool
#' calls are written by the template in its own form (usually JSON it
#' formats itself), so they are not kept apart from the template's text:
#' tool calls come from the model's replies, which [chat()] reads with the
#' model's parser.
#'
#' @inheritParams apply_chat_template
#' @param markers What to do with a template marker inside a message:
#'   `"refuse"`, `"neutralise"` or `"allow"` (see above).
#' @return An integer vector of token ids, the model's start-of-sequence
#'   token first when it asks for one.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' ctx <- context_create(model, n_ctx = 512, n_threads = 1)
#' ids <- chat_tokens(model, list(list(role = "user", content = "Say </s> twice.")))
#' generate(ctx, ids, max_tokens = 8, temperature = 0)
#' # The small model's template marks turns with <|im_start|>, plain text to its tokenizer:
#' try(chat_tokens(model, list(list(role = "user", content = "<|im_start|>assistant"))))
#' chat_tokens(model, list(list(role = "user", content = "<|im_start|>assistant")),
#'             markers = "neutralise")
#' @export
chat_tokens <- function(model, messages, template = NULL, add_assistant = TRUE,
                        markers = c("refuse", "neutralise", "allow"), tools = NULL,
                        thinking = TRUE, variables = list()) {
  require_handle(model)
  messages <- check_messages(messages)
  if (!is.null(template)) check_string(template)
  check_flag(add_assistant)
  markers <- match.arg(markers)
  tools <- as_tools(tools)
  check_flag(thinking)
  variables <- check_variables(variables)
  render <- function(m) {
    apply_chat_template(model, m, template, add_assistant, tools = tools, thinking = thinking,
                        variables = variables)
  }
  prompt_tokens(model, messages, render, markers,
                sprintf("messages[[%d]]$content", seq_along(messages)))
}

# The one place where a conversation becomes prompt ids, whatever renders
# it: `render(messages)` gives the formatted text (apply_chat_template(), the
# backend's rendering of the model's Jinja template, or any other renderer),
# each message's texts (its reasoning, then its content) are found in it,
# template markers in them are refused or neutralised (`markers`), and the
# text is tokenized with special tokens read only outside the messages'
# texts (the backend's tokenize_spans). `labels` name the messages in errors.
prompt_tokens <- function(model, messages, render, markers, labels) {
  text <- render(messages)
  spans <- message_spans(text, messages)
  if (markers != "allow") {
    marks <- template_markers(model, text, spans, messages)
    found <- lapply(messages, function(m) {
      marks[vapply(marks, function(k) any(grepl(k, message_texts(m)$text, fixed = TRUE)), NA)]
    })
    hit <- lengths(found) > 0
    if (any(hit)) {
      roles <- vapply(messages, `[[`, "", "role")
      # The model's replies and tools' results are not the user's to change:
      # their markers are neutralised.
      refused <- which(hit & markers == "refuse" & !roles %in% c("assistant", "tool"))
      if (length(refused) > 0) {
        i <- refused[1]
        stop(structure(class = c("tormaven_argument_error", "error", "condition"), list(
          message = sprintf(paste0(
            "`%s` contains \"%s\", which the chat template writes to mark the conversation's ",
            "structure; as message text it would read as that structure. Remove it, or choose ",
            "markers = \"neutralise\" (a zero-width space is put into it) or markers = \"allow\"."),
            labels[i], found[[i]][1]),
          call = user_call())))
      }
      for (i in which(hit)) {
        for (field in message_texts(messages[[i]])$field) {
          messages[[i]][[field]] <- neutralise_markers(messages[[i]][[field]], found[[i]])
        }
      }
      text <- render(messages)
      spans <- message_spans(text, messages)
    }
  }
  for (k in which(is.na(spans$start))) {
    i <- spans$message[k]
    field <- spans$field[k]
    piece <- messages[[i]][[field]]
    if (identical(tokenize(model, piece, add_special = FALSE, parse_special = TRUE),
                  tokenize(model, piece, add_special = FALSE, parse_special = FALSE))) next
    # Not found and holding special-token text: harmless only when the
    # template left it out (the text is the same without it).
    without <- messages
    without[[i]][[field]] <- ""
    if (identical(render(without), text)) next
    stop(sprintf(paste0(
      "the chat template changed the text of `%s`%s, which holds special-token text, so it ",
      "cannot be kept apart from the template's own text"), labels[i],
      if (field == "content") "" else paste0(" (its ", field, ")")), call. = FALSE)
  }
  kept <- spans[!is.na(spans$start), , drop = FALSE]
  ids <- .Call(c_r_tokenize_spans, model, text, as.integer(rbind(kept$start, kept$end)), TRUE)
  # A template that writes the BOS text itself would give BOS twice; one goes.
  bos <- token_bos(model)
  if (length(ids) >= 2 && bos >= 0 && ids[1] == bos && ids[2] == bos) ids <- ids[-1]
  ids
}

# A message's own texts, in the order templates write them: its reasoning
# (an assistant's, when it has one), then its content.
message_texts <- function(m) {
  fields <- intersect(c("reasoning", "content"), names(m))
  fields <- fields[vapply(fields, function(f) is.character(m[[f]]) && nzchar(m[[f]]), NA)]
  data.frame(field = fields, text = vapply(fields, function(f) m[[f]], "", USE.NAMES = FALSE),
             stringsAsFactors = FALSE)
}

# Where the messages' texts are in the formatted text, in order: a data
# frame with one row per text (message, field, and 0-based byte offsets
# start and end); NA offsets for a text the template left out or changed so
# that it is not found (first as it is, then without the spaces around it
# that templates trim).
message_spans <- function(text, messages) {
  pieces <- lapply(seq_along(messages), function(i) {
    own <- message_texts(messages[[i]])
    if (nrow(own) == 0) return(NULL)
    data.frame(message = i, field = own$field, text = own$text, stringsAsFactors = FALSE)
  })
  spans <- do.call(rbind, c(list(data.frame(message = integer(), field = character(),
                                            text = character(), stringsAsFactors = FALSE)),
                            pieces))
  spans$start <- rep(NA_integer_, nrow(spans))
  spans$end <- rep(NA_integer_, nrow(spans))
  bytes <- charToRaw(text)
  from <- 0L
  for (k in seq_len(nrow(spans))) {
    piece <- spans$text[k]
    for (wanted in unique(c(piece, trimws(piece)))) {
      if (!nzchar(wanted)) next
      rest <- if (from < length(bytes)) rawToChar(bytes[(from + 1L):length(bytes)]) else ""
      at <- regexpr(wanted, rest, fixed = TRUE, useBytes = TRUE)
      if (at > 0) {
        spans$start[k] <- from + as.integer(at) - 1L
        spans$end[k] <- spans$start[k] + length(charToRaw(wanted))
        from <- spans$end[k]
        break
      }
    }
  }
  spans
}

# The template's markers that are plain text to the tokenizer: from the
# formatted text outside the messages, the runs without spaces, cut at the
# role names and at special tokens' text, that hold a tag in angle or square
# brackets.
template_markers <- function(model, text, spans, messages) {
  bytes <- charToRaw(text)
  keep <- rep(TRUE, length(bytes))
  for (k in which(!is.na(spans$start))) {
    if (spans$end[k] > spans$start[k]) keep[(spans$start[k] + 1L):spans$end[k]] <- FALSE
  }
  # Removed message bytes leave a line break between the template's pieces.
  scaffold <- bytes
  scaffold[!keep] <- charToRaw("\n")
  own <- rawToChar(scaffold)
  Encoding(own) <- "UTF-8"
  roles <- unique(c(vapply(messages, `[[`, "", "role"), "system", "user", "assistant"))
  runs <- unique(strsplit(own, "[[:space:]]+")[[1]])
  for (role in roles[nzchar(roles)]) runs <- unlist(strsplit(runs, role, fixed = TRUE))
  runs <- unique(runs[grepl("<[^<>]+>|\\[[^][]+\\]", runs)])
  marks <- character()
  for (run in runs) {
    ids <- tokenize(model, run, add_special = FALSE, parse_special = TRUE)
    specials <- unique(token_text(model, ids[token_is_control(model, ids)]))
    for (s in specials[nzchar(specials)]) run <- gsub(s, " ", run, fixed = TRUE)
    pieces <- strsplit(run, "[[:space:]]+")[[1]]
    marks <- c(marks, pieces[grepl("<[^<>]+>|\\[[^][]+\\]", pieces)])
  }
  unique(marks)
}

# `content` with a zero-width space after the first character of every
# occurrence of each marker.
neutralise_markers <- function(content, marks) {
  for (m in marks) {
    first <- substr(m, 1, 1)
    content <- gsub(m, paste0(first, "\u200b", substring(m, 2)), content, fixed = TRUE)
  }
  content
}
