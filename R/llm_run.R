# How the llm_*() verbs ask the model about each row: the prompts, the rows
# that cannot be sent, duplicates, the cache, the batches through
# generate_parallel(), the early end of answers from a fixed set of labels,
# and the labels' probabilities.
#
# A task (llm_task()) is what a verb asks of every row: the instruction
# (the system message), and what the answer may be: one of `labels`, text
# that follows `grammar`, or free text, with at most `max_tokens` tokens.

llm_task <- function(name, instruction, labels = NULL, grammar = NULL, max_tokens = 256L) {
  if (!is.null(labels)) {
    grammar <- labels_grammar(labels)
    # Every token has at least one byte: the longest label fits.
    max_tokens <- max(nchar(labels, type = "bytes")) + 1L
  }
  list(name = name, instruction = instruction, labels = labels, grammar = grammar,
       max_tokens = as.integer(max_tokens))
}

# A grammar whose sentences are exactly the labels.
labels_grammar <- function(labels) {
  paste("root ::=", paste(gbnf_literal(labels), collapse = " | "))
}

# A GBNF string literal of each text.
gbnf_literal <- function(x) {
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  x <- gsub("\n", "\\n", x, fixed = TRUE)
  x <- gsub("\r", "\\r", x, fixed = TRUE)
  x <- gsub("\t", "\\t", x, fixed = TRUE)
  paste0("\"", x, "\"")
}

# The answer to `task` for each element of `x` (a character vector or a
# factor): list(text = one answer per element, NA where there is none;
# probabilities = NULL, or with `confidence` for a labels task a matrix with
# one row per element and one column per label).
llm_answers <- function(x, task, model, confidence = FALSE, on_error = "stop") {
  target <- llm_target(model)
  n <- length(x)
  labels <- task$labels
  out <- list(text = rep(NA_character_, n),
              probabilities = if (confidence) matrix(NA_real_, n, length(labels),
                                                     dimnames = list(NULL, labels)))
  todo <- which(!is.na(x))
  if (length(todo) == 0L) return(out)
  rows <- unique(x[todo])
  row_of <- match(x, rows)
  prompts <- llm_prompts(target$model, task$instruction, rows)
  ok <- llm_sendable(target, task, rows, prompts, row_of, names(x), on_error)

  settings <- llm_settings(target, task)
  cache <- llm_cache_open(target$model, task, settings, confidence)
  found <- llm_cache_get(cache, prompts[ok], length(labels))
  answers <- rep(NA_character_, length(rows))
  probs <- matrix(NA_real_, length(rows), length(labels))
  answers[ok] <- found$text
  if (confidence) probs[ok, ] <- found$probabilities
  run <- which(ok)[is.na(found$text)]
  cut <- rep(FALSE, length(rows))
  if (length(run) > 0L) {
    need <- max(attr(ok, "need")[run])
    context <- llm_context(target, need)
    step <- max(1L, target$n_seq)
    # cli shows the bar once the call has taken a couple of seconds.
    bar <- if (isTRUE(getOption("tormaven.progress", interactive()))) {
      cli::cli_progress_bar(sprintf("llm_%s", task$name), total = length(run))
    }
    for (start in seq(1L, length(run), by = step)) {
      at <- run[start:min(length(run), start + step - 1L)]
      got <- llm_batch(context, prompts[at], task, settings, confidence)
      answers[at] <- got$text
      if (!is.null(got$cut)) cut[at] <- got$cut
      if (confidence) probs[at, ] <- got$probabilities
      llm_cache_put(cache, prompts[at], got)
      if (!is.null(bar)) cli::cli_progress_update(id = bar, inc = length(at))
    }
    if (!is.null(bar)) cli::cli_progress_done(id = bar)
  }
  if (any(cut)) {
    rows_cut <- which(row_of %in% which(cut))
    several <- length(rows_cut) > 1L
    warning(sprintf(paste(
      "the answer%s for row%s %s reached max_tokens (%d) before %s complete and %s NA;",
      "allow more tokens or bound the answer (maxLength, maxItems, enum in the schema)"),
      if (several) "s" else "", if (several) "s" else "", llm_where(rows_cut, names(x)),
      task$max_tokens, if (several) "they were" else "it was", if (several) "are" else "is"),
      call. = FALSE)
  }
  out$text <- answers[row_of]
  if (confidence) out$probabilities[] <- probs[row_of, , drop = FALSE]
  out
}

# The prompt of each row: the model's chat template over the instruction as
# the system message and the row as the user's message, with the assistant's
# turn opened. The template is applied once, around a marker that the rows
# then replace; a template that does not keep the marker whole is applied
# row by row. A template without a system role gets the instruction at the
# start of the user's message.
llm_prompts <- function(model, instruction, rows) {
  render <- function(text) {
    messages <- list(list(role = "system", content = instruction), list(role = "user", content = text))
    tryCatch(apply_chat_template(model, messages), error = function(e) {
      apply_chat_template(model, list(list(role = "user", content = paste0(instruction, "\n\n", text))))
    })
  }
  marker <- "TORMAVENROWTEXT7F3A"
  around <- render(marker)
  at <- gregexpr(marker, around, fixed = TRUE)[[1]]
  prompts <- if (length(at) == 1L && at > 0L) {
    paste0(substr(around, 1L, at - 1L), rows,
           substr(around, at + nchar(marker), nchar(around)))
  } else {
    vapply(rows, render, "", USE.NAMES = FALSE)
  }
  # generate_parallel() adds the model's BOS token itself: a template that
  # writes it as text would give two.
  bos <- token_bos(model)
  if (bos >= 0L && add_bos_token(model)) {
    bos_text <- token_text(model, bos)
    starts <- startsWith(prompts, bos_text)
    prompts[starts] <- substr(prompts[starts], nchar(bos_text) + 1L, nchar(prompts[starts]))
  }
  enc2utf8(prompts)
}

# Which rows can be sent: not longer than the target allows with the answer's
# budget, and without the text of the model's special tokens (the prompt is
# tokenized with special tokens parsed, for the template's markers, so such
# text would change its structure). The others stop the call, or with
# on_error = "na" give NA with a warning; either way the message names them
# by their position (and name) in the input. The result has the attribute
# "need": each row's prompt tokens plus the answer's budget.
#
# A row's prompt length is the template's and instruction's tokens plus the
# row's own; joining them can move a token or two at the seams, so rows
# near the limit are measured again as whole prompts.
llm_sendable <- function(target, task, rows, prompts, row_of, input_names, on_error) {
  model <- target$model
  as_list <- function(ids) if (is.list(ids)) ids else list(ids)
  special <- llm_has_special(model, rows)
  frame <- length(tokenize(model, llm_prompts(model, task$instruction, ""), add_special = TRUE,
                           parse_special = TRUE))
  need <- frame + lengths(as_list(tokenize(model, rows, add_special = FALSE))) + task$max_tokens
  near <- which(need > target$limit - 8L)
  if (length(near) > 0L) {
    need[near] <- lengths(as_list(tokenize(model, prompts[near], add_special = TRUE,
                                           parse_special = TRUE))) + task$max_tokens
  }
  long <- need > target$limit
  ok <- !(special | long)
  if (!all(ok)) {
    which_rows <- function(bad) which(row_of %in% which(bad))
    rows_word <- function(bad, one, several) {
      i <- which_rows(bad)
      sprintf("%s %s %s", if (length(i) > 1L) "rows" else "row", llm_where(i, input_names),
              if (length(i) > 1L) several else one)
    }
    problems <- c(
      if (any(long)) sprintf(paste(
        "%s: up to %d tokens with the instruction and the answer's budget of %d, but a row may",
        "take %d (set a larger n_ctx with llm_use(), up to the model's training context, or",
        "shorten the text)"),
        rows_word(long, "is too long", "are too long"), max(need[long]), task$max_tokens,
        target$limit),
      if (any(special)) sprintf(paste(
        "%s the text of the model's special tokens (such as \"%s\"), which would change the",
        "prompt's structure"),
        rows_word(special, "holds", "hold"), llm_special_example(model)))
    if (on_error == "stop") {
      stop(paste0(paste(problems, collapse = "; "), ". Use on_error = \"na\" to give NA for them."),
           call. = FALSE)
    }
    warning(paste0(paste(problems, collapse = "; "), "; they give NA."), call. = FALSE)
  }
  structure(ok, need = need)
}

# Whether each text holds the text of a token that tokenizing with special
# tokens parsed reads as that token (control and unknown tokens). Only texts
# that contain one of those tokens' texts can tokenize differently; for
# them the two tokenizations are compared.
llm_has_special <- function(model, texts) {
  found <- rep(FALSE, length(texts))
  specials <- llm_special_texts(model)
  if (length(specials) == 0L) return(found)
  firsts <- unique(substr(specials, 1L, 1L))
  maybe <- which(Reduce(`|`, lapply(firsts, grepl, texts, fixed = TRUE)))
  for (i in maybe) {
    if (!any(vapply(specials, grepl, NA, texts[i], fixed = TRUE))) next
    plain <- tokenize(model, texts[i], add_special = FALSE, parse_special = FALSE)
    found[i] <- !identical(plain, tokenize(model, texts[i], add_special = FALSE, parse_special = TRUE))
  }
  found
}

# The texts of the model's control and unknown tokens, read once per model
# file.
llm_special_texts <- function(model) {
  stamp <- llm_model_stamp(model)
  known <- llm_state$specials[[stamp$key]]
  if (!is.null(known)) return(known)
  n_vocab <- suppressWarnings(as.integer(handle_facts(model)[["n_vocab"]]))
  ids <- seq_len(if (is.na(n_vocab)) 0L else n_vocab) - 1L
  special <- ids[bitwAnd(token_attr(model, ids), 9L) > 0L]
  texts <- unique(token_text(model, special))
  texts <- texts[!is.na(texts) & nzchar(texts)]
  llm_state$specials[[stamp$key]] <- texts
  texts
}

# Input positions for a message: "3, 5 ('b')", the first ten and a count.
llm_where <- function(i, input_names) {
  label <- as.character(i)
  if (!is.null(input_names)) {
    named <- !is.na(input_names[i]) & nzchar(input_names[i])
    label[named] <- sprintf("%d ('%s')", i[named], input_names[i][named])
  }
  if (length(label) > 10L) label <- c(label[1:10], sprintf("and %d more", length(label) - 10L))
  paste(label, collapse = ", ")
}

llm_special_example <- function(model) {
  eos <- token_eos(model)
  if (eos >= 0L) token_text(model, eos) else "</s>"
}

# The generation settings of a call: greedy and seeded by default, no
# repetition penalty for answers from a set or a schema (the labels appear in
# the instruction), the session's settings over these.
llm_settings <- function(target, task) {
  settings <- list(temperature = 0, top_k = 40L, top_p = 0.95, seed = 0L,
                   repeat_penalty = if (is.null(task$grammar)) 1.1 else 1, repeat_last_n = 64L)
  given <- target$settings[intersect(names(target$settings), llm_generation_settings)]
  settings[names(given)] <- given
  settings
}

# One batch of prompts through generate_parallel(). For labels, an answer
# ends as soon as its text is the beginning of only one label (the grammar
# allows nothing else from there), and with `confidence` each label's
# probability is then found by a pass that writes that label for every row.
llm_batch <- function(context, prompts, task, settings, confidence) {
  run <- function(grammar, callback = NULL, logprobs = 0L) {
    do.call(generate_parallel, c(list(context, prompts, max_tokens = task$max_tokens),
                                 settings, list(parse_special = TRUE, grammar = grammar,
                                                callback = callback, logprobs = logprobs)))
  }
  labels <- task$labels
  if (is.null(labels)) {
    # Answers cut short are reported by llm_answers(), by input row.
    text <- withCallingHandlers(run(task$grammar), warning = function(w) {
      if (startsWith(conditionMessage(w), "generation stopped")) invokeRestart("muffleWarning")
    })
    complete <- attr(text, "grammar_complete")
    text <- trimws(as.vector(text))
    if (is.null(task$grammar) || is.null(complete)) return(list(text = text))
    cut <- !complete %in% TRUE
    text[cut] <- NA_character_
    return(list(text = text, cut = cut))
  }
  seen <- new.env(parent = emptyenv())
  seen$text <- rep("", length(prompts))
  decided <- function(piece, i) {
    seen$text[i] <- paste0(seen$text[i], piece)
    sum(startsWith(labels, seen$text[i])) > 1L
  }
  run(task$grammar, decided)
  # The label each answer began; a whole label that begins others too only
  # when generation ended there.
  text <- vapply(seen$text, function(t) {
    hit <- labels[startsWith(labels, t)]
    if (length(hit) == 1L) hit else if (t %in% labels) t else NA_character_
  }, "", USE.NAMES = FALSE)
  list(text = text, probabilities = if (confidence) llm_label_probabilities(run, labels, length(prompts)))
}

# Each label's probability for each prompt: the probability the model gives
# the label's tokens one after another (the product of each token's
# probability given the prompt and the tokens before it, before any grammar
# or temperature), for the tokens a greedy decode constrained to that label
# writes; then divided by their sum over the labels, so each row's
# probabilities add up to 1 and say how the model shares its belief among
# the labels.
llm_label_probabilities <- function(run, labels, n) {
  logp <- matrix(NA_real_, n, length(labels))
  for (j in seq_along(labels)) {
    label <- labels[j]
    written <- new.env(parent = emptyenv())
    written$text <- rep("", n)
    whole <- function(piece, i) {
      written$text[i] <- paste0(written$text[i], piece)
      written$text[i] != label
    }
    out <- run(labels_grammar(label), whole, logprobs = 1L)
    logp[, j] <- vapply(attr(out, "logprobs"), function(lp) sum(lp$logprob), 0)
  }
  top <- apply(logp, 1L, max)
  shares <- exp(logp - top)
  shares <- shares / rowSums(shares)
  shares[!is.finite(top), ] <- NA_real_
  shares
}
