# What generate() and generate_parallel() give the user, from the native
# side's list of fields (text, stop_reason, n_prompt_tokens,
# n_generated_tokens, grammar_complete, logprobs; one element per prompt):
# the texts, marked UTF-8, with the other fields as attributes. A backend
# without the generation extension reports the texts only.

# The list as the user sees it: grammar_complete only when a grammar was
# used (with a warning for texts cut short), n_drafted and n_accepted only
# with speculative decoding, logprobs only when asked for (a data frame for
# one prompt, else a list of them).
# `max_tokens` is the request's: a text that the full context ended before
# it (when positive) is reported with a warning.
generation_result <- function(out, single = FALSE, speculative = FALSE, max_tokens = 0L) {
  text <- mark_utf8(out$text)
  if (is.null(out$stop_reason)) return(text)
  reasons <- out$stop_reason
  result <- structure(text, n_prompt_tokens = out$n_prompt_tokens,
                      n_generated_tokens = out$n_generated_tokens, stop_reason = reasons,
                      class = "tormaven_generation")
  complete <- out$grammar_complete
  grammar_cut <- FALSE
  if (!is.null(complete) && any(!is.na(complete))) {
    attr(result, "grammar_complete") <- complete
    short <- which(!is.na(complete) & !complete & reasons %in% c("max_tokens", "context_full"))
    if (length(short) > 0L) {
      warning(sprintf(paste0(
        "generation stopped (%s) before the grammar was complete%s; the text does not follow ",
        "it to the end. Allow more tokens (max_tokens) or bound the output in the grammar or schema."),
        paste(unique(reasons[short]), collapse = ", "),
        if (single) "" else sprintf(" for prompt%s %s", if (length(short) > 1) "s" else "",
                                    paste(short, collapse = ", "))), call. = FALSE)
    }
    grammar_cut <- seq_along(reasons) %in% short
  }
  if (speculative && !is.null(out$n_drafted)) {
    attr(result, "n_drafted") <- out$n_drafted
    attr(result, "n_accepted") <- out$n_accepted
  }
  warn_context_full(result, max_tokens, single, already = grammar_cut)
  if (!is.null(out$logprobs) && any(!vapply(out$logprobs, is.null, NA))) {
    frames <- lapply(out$logprobs, logprob_frame)
    attr(result, "logprobs") <- if (single) frames[[1]] else frames
  }
  result
}

# A text the full context ended before `max_tokens` tokens is shorter than
# asked for: a warning says so, except for texts a warning about their
# grammar already named. No limit (0) or a count beyond the integer range
# (see cap_count()) asks for as many as the context holds.
warn_context_full <- function(result, max_tokens, single, already = FALSE) {
  full <- which(attr(result, "stop_reason") %in% "context_full" & !already)
  if (max_tokens <= 0L || max_tokens == .Machine$integer.max || length(full) == 0L) {
    return(invisible())
  }
  warning(sprintf(paste0(
    "the context is full after %s generated tokens%s, short of max_tokens = %d; the text is ",
    "cut there. Use context_shift = TRUE to generate past the context's end, or a larger n_ctx."),
    paste(attr(result, "n_generated_tokens")[full], collapse = ", "),
    if (single) "" else sprintf(" for prompt%s %s", if (length(full) > 1) "s" else "",
                                paste(full, collapse = ", ")),
    max_tokens), call. = FALSE)
  invisible()
}

# One prompt's list(id, logprob, text, n_top) (the token, then its n_top
# alternatives, per generated token) as a data frame, one row per token.
logprob_frame <- function(lp) {
  if (is.null(lp)) return(NULL)
  per <- lp[[4]] + 1L
  n <- length(lp[[1]]) %/% per
  layout <- function(v) matrix(v, nrow = n, ncol = per, byrow = TRUE)
  ids <- layout(lp[[1]])
  values <- layout(lp[[2]])
  texts <- layout(mark_utf8(lp[[3]]))
  top <- seq_len(per)[-1]
  frame <- data.frame(id = ids[, 1], text = texts[, 1], logprob = values[, 1],
                      stringsAsFactors = FALSE)
  frame$top_id <- ids[, top, drop = FALSE]
  frame$top_text <- texts[, top, drop = FALSE]
  frame$top_logprob <- values[, top, drop = FALSE]
  frame
}

# The fields of `results` (one element per prompt) placed at positions `at`
# of `n` prompts; the others get NA (NULL in list fields).
results_at <- function(results, at, n) {
  lapply(results, function(values) {
    out <- if (is.list(values)) vector("list", n) else rep(values[NA_integer_], n)
    out[at] <- values
    out
  })
}

#' @export
print.tormaven_generation <- function(x, ...) {
  text <- as.character(unclass(x))
  names(text) <- names(x)
  attributes(text) <- attributes(text)["names"]
  print(text, ...)
  reasons <- attr(x, "stop_reason")
  line <- sprintf("<%s: %s prompt + %s generated tokens>", ifelse(is.na(reasons), "NA", reasons),
                  attr(x, "n_prompt_tokens"), attr(x, "n_generated_tokens"))
  if (length(line) > 1L) line <- paste0(format(seq_along(line)), " ", line)
  cat(line, sep = "\n")
  invisible(x)
}

#' @export
`[.tormaven_generation` <- function(x, i) {
  if (missing(i)) return(x)
  keep <- c("n_prompt_tokens", "n_generated_tokens", "stop_reason", "grammar_complete", "logprobs")
  if (is.data.frame(attr(x, "logprobs"))) attr(x, "logprobs") <- list(attr(x, "logprobs"))
  parts <- lapply(stats::setNames(keep, keep), function(a) attr(x, a)[i])
  parts <- parts[!vapply(keep, function(a) is.null(attr(x, a)), NA)]
  text <- unclass(x)
  for (a in keep) attr(text, a) <- NULL
  do.call(structure, c(list(text[i], class = "tormaven_generation"), parts))
}
