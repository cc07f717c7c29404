#' Summarise, translate, or run your own prompt over a column or a vector
#'
#' `llm_summarize()` writes a short summary of each text, `llm_translate()`
#' translates it into `language`, and `llm_custom()` answers your own
#' `prompt` about it; each adds the answers as a new column named by
#' `pred_name`. The `llm_vec_*()` functions take and return character
#' vectors. Rows, batches, errors, prompts and the model work as in
#' [llm_classify()].
#'
#' An answer is the model's text, without leading and trailing white space,
#' up to `max_tokens` tokens (a longer one ends there). With `valid_resps`,
#' `llm_custom()` is a classification: the model can only write one of them
#' and the result is a factor with them as levels (or their values, as the
#' labels of [llm_classify()]), and `confidence` works as there.
#'
#' @inheritParams llm_classify
#' @param max_words The summary's length in words, as asked in the prompt.
#' @param language The language to translate into.
#' @param max_tokens The longest answer, in tokens.
#' @param prompt The instruction: for `llm_summarize()` with `{max_words}`
#'   and `{additional_prompt}` replaced, for `llm_translate()` with
#'   `{language}` and `{additional_prompt}`; for `llm_custom()` your own.
#' @param ... For the data-frame functions: the further arguments of the
#'   vector function (`model`, `max_tokens`, `on_error`, `prompt`, and for
#'   `llm_custom()` `confidence`).
#' @param valid_resps `NULL` (or `""`) for free text, else the answers the
#'   model may give (as `labels` in [llm_classify()]).
#' @return The data frame with the new column, or a character vector (a
#'   factor with `valid_resps`) as long as `x`, with its names.
#' @examplesIf tormaven::backend_available()
#' llm_use(model_load(tiny_model_path()), n_threads = 1, .silent = TRUE)
#' reviews <- data.frame(review = c("Great screen and sound.", "Too slow, and noisy."))
#' llm_summarize(reviews, review, max_words = 5, max_tokens = 12)
#' llm_vec_translate("Good morning", "French", max_tokens = 8)
#' llm_vec_custom(c("I loved it", "Never again"), "Would this customer buy again?",
#'                valid_resps = c("yes", "no", "maybe"))
#' @export
llm_summarize <- function(.data, col, max_words = 10, pred_name = ".summary", additional_prompt = "",
                          ...) {
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    llm_vec_summarize(x, max_words, additional_prompt, ...)
  })
}

#' @rdname llm_summarize
#' @export
llm_vec_summarize <- function(x, max_words = 10, additional_prompt = "", preview = FALSE, model = NULL,
                              max_tokens = 4 * max_words + 16, on_error = c("stop", "na"),
                              prompt = paste("You summarize texts. Write a summary of the text in at most",
                                             "{max_words} words, without explanation. {additional_prompt}")) {
  max_words <- check_count(max_words, "max_words", min = 1)
  llm_vec_write(x, "summarize", llm_fill(prompt, max_words = max_words,
                                         additional_prompt = additional_prompt),
                max_tokens, preview, model, on_error)
}

#' @rdname llm_summarize
#' @export
llm_translate <- function(.data, col, language, pred_name = ".translation", additional_prompt = "",
                          ...) {
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    llm_vec_translate(x, language, additional_prompt, ...)
  })
}

#' @rdname llm_summarize
#' @export
llm_vec_translate <- function(x, language, additional_prompt = "", preview = FALSE, model = NULL,
                              max_tokens = 256L, on_error = c("stop", "na"),
                              prompt = paste("You translate texts. Translate the text into {language}.",
                                             "Write only the translation, without explanation.",
                                             "{additional_prompt}")) {
  check_string(language, "language")
  llm_vec_write(x, "translate", llm_fill(prompt, language = language,
                                         additional_prompt = additional_prompt),
                max_tokens, preview, model, on_error)
}

#' @rdname llm_summarize
#' @export
llm_custom <- function(.data, col, prompt = "", pred_name = ".pred", valid_resps = "", ...) {
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    llm_vec_custom(x, prompt, valid_resps, ...)
  })
}

#' @rdname llm_summarize
#' @export
llm_vec_custom <- function(x, prompt = "", valid_resps = NULL, preview = FALSE, model = NULL,
                           max_tokens = 256L, confidence = FALSE, on_error = c("stop", "na")) {
  instruction <- llm_fill(prompt)
  if (is.null(valid_resps) || identical(valid_resps, "")) {
    if (!isFALSE(confidence)) {
      stop("`confidence` needs `valid_resps`: it is the probability of one of them", call. = FALSE)
    }
    return(llm_vec_write(x, "custom", instruction, max_tokens, preview, model, on_error))
  }
  llm_vec_choice(x, llm_labels(valid_resps, "valid_resps"), "custom", instruction, preview, model,
                 confidence, on_error)
}

# A free-text task over a vector.
llm_vec_write <- function(x, name, instruction, max_tokens, preview, model, on_error) {
  x <- llm_text(x)
  check_flag(preview, "preview")
  on_error <- match.arg(on_error, c("stop", "na"))
  max_tokens <- check_count(max_tokens, "max_tokens", min = 1)
  task <- llm_task(name, instruction, max_tokens = max_tokens)
  if (preview) return(llm_preview(x, task, model))
  out <- llm_answers(x, task, model, FALSE, on_error)$text
  names(out) <- names(x)
  out
}
