#' Classify text, or find its sentiment, over a column or a vector
#'
#' `llm_classify()` labels each row of a data frame's column with one of
#' `labels`; `llm_sentiment()` does the same with sentiments. The result is
#' the data frame with a new column named by `pred_name`. `llm_vec_classify()`
#' and `llm_vec_sentiment()` take and return vectors. Names and arguments are
#' those of the mall package (`llm_use()` chooses the model once, see
#' [llm_use()]), so code written for it runs here with the model in the R
#' process.
#'
#' The answer is one of the labels by construction: a grammar allows the
#' model to write nothing else, and the result is a factor whose levels are
#' exactly the labels (given as formulas, `c("positive" ~ 1, "negative" ~
#' 0)`, the labels are the left sides and each row gets the right side's
#' value instead). An answer ends as soon as its first tokens say which label
#' it is.
#'
#' How the rows are run: `NA` rows give `NA` without asking the model; a text
#' that appears several times is asked about once; the rows go through
#' [generate_parallel()] in batches of the context's `n_seq_max` rows, and
#' the instruction, the same for every row, is decoded once and shared by
#' all of them. The instruction is the system message, the row's text the
#' user's message, formatted with the model's chat template. A progress bar
#' shows on long columns (in interactive sessions, or with
#' `options(tormaven.progress = TRUE)`); Ctrl-C stops the call within a
#' fraction of a second and it returns nothing. By default the model answers greedily (the same
#' answers every run); see [llm_use()] for settings and the on-disk cache.
#'
#' Rows are never cut to fit: a row whose prompt and answer would not fit
#' (see `n_ctx` in [llm_use()]), or whose text holds the text of one of the
#' model's special tokens (such as `"</s>"`, which would change the prompt's
#' structure), stops the call with an error naming it, or with
#' `on_error = "na"` gives `NA` and a warning naming it.
#'
#' Confidence: with `confidence = TRUE` the model's probability of each label
#' is computed for every row: the probability of a label that takes several
#' tokens is the product of its tokens' probabilities, each given the prompt
#' and the tokens before it (the model's own distribution, before the
#' grammar and the temperature), for the tokens that a greedy decode
#' constrained to that label writes; the labels' probabilities are then
#' divided by their sum, so each row's add up to 1 and say how the model
#' shares its belief among the labels. The confidence of a row is the
#' probability of the label it got. This asks the model once more per label
#' (only for the label's own tokens: the prompt stays in the context's
#' cache). The vector functions give the confidence as the attribute
#' `"confidence"` and all labels' probabilities as the attribute
#' `"probabilities"` (a matrix, one column per label); the data-frame
#' functions add the column `paste0(pred_name, "_confidence")`.
#'
#' The prompt: `prompt` is the instruction, with `{labels}` (or `{options}`)
#' replaced by the labels separated by commas and `{additional_prompt}` by
#' `additional_prompt`. `preview = TRUE` shows the whole prompt of the first
#' row, template included, without running the model.
#'
#' @param .data A data frame.
#' @param col The column with the texts: its name, bare (`review`) or as a
#'   string (`"review"`), or its position.
#' @param labels The labels: a character vector (at least two, distinct, not
#'   empty), or formulas `label ~ value`.
#' @param options The sentiments to choose from, as `labels`.
#' @param pred_name The name of the new column.
#' @param additional_prompt Text added to the instruction.
#' @param x A character vector (or a factor) with the texts; names are kept.
#' @param preview Return the prompt of the first element instead of running
#'   the model.
#' @param model A model handle from [model_load()] or a context handle from
#'   [context_create()]; `NULL` for the one set with [llm_use()].
#' @param confidence Compute each label's probability (see above).
#' @param on_error `"stop"`: rows that cannot be sent stop the call with an
#'   error naming them. `"na"`: they give `NA` and a warning naming them.
#' @param prompt The instruction (see above).
#' @param ... For the data-frame functions: the further arguments of the
#'   vector function (`model`, `confidence`, `on_error`, `prompt`).
#' @return The data-frame functions: `.data` with the new column. The vector
#'   functions: a factor with the labels as levels (or the formulas' values),
#'   as long as `x`, with its names; with `preview = TRUE`, the prompt text.
#' @seealso [llm_use()], [llm_extract()], [llm_summarize()], [llm_verify()],
#'   [llm_custom()].
#' @examplesIf tormaven::backend_available()
#' llm_use(model_load(tiny_model_path()), n_threads = 1, .silent = TRUE)
#' reviews <- data.frame(review = c("Great screen and sound.", "Too slow, and noisy.", NA))
#' llm_sentiment(reviews, review)
#' llm_classify(reviews, "review", c("appliance", "computer"), pred_name = "kind")
#' out <- llm_vec_classify(c(a = "Call me now!", b = "Whenever."), c("urgent", "not urgent"),
#'                         confidence = TRUE)
#' out
#' attr(out, "probabilities")
#' llm_vec_sentiment("Lovely.", c("positive" ~ 1, "negative" ~ -1))
#' cat(llm_vec_sentiment("Lovely.", preview = TRUE))
#' @export
llm_classify <- function(.data, col, labels, pred_name = ".classify", additional_prompt = "", ...) {
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    llm_vec_classify(x, labels, additional_prompt, ...)
  })
}

#' @rdname llm_classify
#' @export
llm_vec_classify <- function(x, labels, additional_prompt = "", preview = FALSE, model = NULL,
                             confidence = FALSE, on_error = c("stop", "na"),
                             prompt = paste("You sort texts into categories. Answer with the one category",
                                            "the text belongs to, exactly one of: {labels}. Write only",
                                            "the category, without explanation. {additional_prompt}")) {
  choice <- llm_labels(labels, "labels")
  llm_vec_choice(x, choice, "classify",
                 llm_fill(prompt, labels = choice$labels, additional_prompt = additional_prompt),
                 preview, model, confidence, on_error)
}

#' @rdname llm_classify
#' @export
llm_sentiment <- function(.data, col, options = c("positive", "negative", "neutral"),
                          pred_name = ".sentiment", additional_prompt = "", ...) {
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    llm_vec_sentiment(x, options, additional_prompt, ...)
  })
}

#' @rdname llm_classify
#' @export
llm_vec_sentiment <- function(x, options = c("positive", "negative", "neutral"),
                              additional_prompt = "", preview = FALSE, model = NULL,
                              confidence = FALSE, on_error = c("stop", "na"),
                              prompt = paste("You judge the sentiment of texts. Answer with exactly one",
                                             "of: {options}. Write only the answer, without explanation.",
                                             "{additional_prompt}")) {
  choice <- llm_labels(options, "options")
  llm_vec_choice(x, choice, "sentiment",
                 llm_fill(prompt, options = choice$labels, additional_prompt = additional_prompt),
                 preview, model, confidence, on_error)
}

#' Check a statement against each text
#'
#' `llm_verify()` asks, for each row of a column, whether `what` is true of
#' its text, and adds the answer as a new column; `llm_vec_verify()` does the
#' same for a vector. The model can only answer "yes" or "no" (a grammar
#' allows nothing else), which become `yes_no[1]` and `yes_no[2]`: `TRUE`
#' and `FALSE` by default, so the result is logical. Everything else (rows,
#' batches, errors, confidence, prompts, the model) works as in
#' [llm_classify()], with the labels "yes" and "no".
#'
#' @inheritParams llm_classify
#' @param what The statement or question to check against each text.
#' @param yes_no The two values for "yes" and "no", in that order (mall's
#'   `factor(c(1, 0))` works too).
#' @param prompt The instruction, with `{what}` and `{additional_prompt}`
#'   replaced.
#' @return The data frame with the new column, or a vector like `yes_no`
#'   (logical by default) as long as `x`.
#' @examplesIf tormaven::backend_available()
#' llm_use(model_load(tiny_model_path()), n_threads = 1, .silent = TRUE)
#' llm_vec_verify(c("I loved it", "Never again"), "the customer is happy")
#' reviews <- data.frame(review = c("Great screen and sound.", "Too slow, and noisy."))
#' llm_verify(reviews, review, "the text is about a computer", confidence = TRUE)
#' @export
llm_verify <- function(.data, col, what, yes_no = c(TRUE, FALSE), pred_name = ".verify",
                       additional_prompt = "", ...) {
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    llm_vec_verify(x, what, yes_no, additional_prompt, ...)
  })
}

#' @rdname llm_verify
#' @export
llm_vec_verify <- function(x, what, yes_no = c(TRUE, FALSE), additional_prompt = "", preview = FALSE,
                           model = NULL, confidence = FALSE, on_error = c("stop", "na"),
                           prompt = paste("You check statements against texts. Is this true of the text:",
                                          "{what}? Answer with exactly one of: yes, no. Write only the",
                                          "answer. {additional_prompt}")) {
  check_string(what, "what")
  if (!is.atomic(yes_no) || length(yes_no) != 2L) {
    argument_error("yes_no", "a vector of two values (for yes, then no)", yes_no)
  }
  choice <- list(labels = c("yes", "no"), values = yes_no)
  llm_vec_choice(x, choice, "verify",
                 llm_fill(prompt, what = what, additional_prompt = additional_prompt),
                 preview, model, confidence, on_error)
}

# ---- shared -------------------------------------------------------------

# A labels task over a vector: the factor of labels (or their values).
llm_vec_choice <- function(x, choice, name, instruction, preview, model, confidence, on_error) {
  x <- llm_text(x)
  check_flag(preview, "preview")
  check_flag(confidence, "confidence")
  on_error <- match.arg(on_error, c("stop", "na"))
  task <- llm_task(name, instruction, labels = choice$labels)
  if (preview) return(llm_preview(x, task, model))
  got <- llm_answers(x, task, model, confidence, on_error)
  at <- match(got$text, choice$labels)
  out <- if (is.null(choice$values)) factor(got$text, levels = choice$labels) else choice$values[at]
  names(out) <- names(x)
  if (confidence) {
    p <- got$probabilities
    rownames(p) <- names(x)
    attr(out, "confidence") <- p[cbind(seq_along(at), at)]
    attr(out, "probabilities") <- p
  }
  out
}

# The texts of `x` as UTF-8 strings with their names: a character vector, a
# factor, or a vector of NA.
llm_text <- function(x, arg = "x") {
  if (is.factor(x)) x <- stats::setNames(as.character(x), names(x))
  if (is.logical(x) && all(is.na(x))) x <- stats::setNames(as.character(x), names(x))
  if (!is.character(x) || !is.null(dim(x))) argument_error(arg, "a character vector or a factor", x)
  stats::setNames(enc2utf8(as.vector(x)), names(x))
}

# list(labels, values): labels as strings, and the values they stand for
# (NULL for the labels themselves); labels given as formulas `label ~ value`.
llm_labels <- function(x, arg) {
  values <- NULL
  if (inherits(x, "formula")) x <- list(x)
  if (is.list(x) && length(x) > 0L && all(vapply(x, inherits, NA, "formula"))) {
    side <- function(f, k) eval(f[[k]], environment(f))
    if (any(lengths(x) != 3L)) argument_error(arg, "formulas `label ~ value`", x)
    lhs <- lapply(x, side, 2L)
    rhs <- lapply(x, side, 3L)
    if (!all(vapply(lhs, function(v) is.atomic(v) && length(v) == 1L, NA)) ||
        !all(vapply(rhs, function(v) is.atomic(v) && length(v) == 1L, NA))) {
      argument_error(arg, "formulas `label ~ value` with one value on each side", x)
    }
    values <- do.call(c, rhs)
    x <- vapply(lhs, as.character, "")
  }
  if (is.factor(x)) x <- as.character(x)
  if (!is.atomic(x) || length(x) < 2L || anyNA(x) || any(!nzchar(as.character(x))) ||
      anyDuplicated(as.character(x))) {
    argument_error(arg, "at least two distinct, non-empty labels (or formulas `label ~ value`)", x)
  }
  list(labels = enc2utf8(as.character(x)), values = values)
}

# The instruction with {name} replaced by each value (vectors joined with
# ", "); nothing in it is evaluated.
llm_fill <- function(prompt, ...) {
  check_string(prompt, "prompt")
  values <- list(...)
  for (name in names(values)) {
    value <- values[[name]]
    if (name == "additional_prompt") check_string(value, "additional_prompt")
    prompt <- gsub(paste0("{", name, "}"), paste(value, collapse = ", "), prompt, fixed = TRUE)
  }
  enc2utf8(trimws(prompt))
}

# The whole prompt of the first element, as the model would read it.
llm_preview <- function(x, task, model) {
  target <- llm_target(model)
  first <- if (length(x) > 0L && !is.na(x[[1]])) x[[1]] else ""
  llm_prompts(target$model, task$instruction, first)
}

# `.data` with the column `pred_name` (or several) from `fun` applied to
# the column chosen by `col` (an expression: a column's name, bare or as a
# string, or its position), evaluated in `env` when it is not a name.
# `fun` gives a vector, or a list of class "tormaven_llm_columns" of columns
# to add by their names.
llm_add_column <- function(.data, col, env, pred_name, fun) {
  if (!is.data.frame(.data)) argument_error(".data", "a data frame", .data)
  check_string(pred_name, "pred_name")
  name <- llm_column(.data, col, env)
  values <- fun(.data[[name]])
  if (!inherits(values, "tormaven_llm_columns") && NROW(values) != nrow(.data)) {
    stop("a data-frame verb adds a column: for `preview`, use the llm_vec_*() function",
         call. = FALSE)
  }
  if (inherits(values, "tormaven_llm_columns")) {
    for (field in names(values)) .data[[field]] <- llm_column_value(values[[field]])
    return(.data)
  }
  confidence <- attr(values, "confidence")
  attr(values, "confidence") <- NULL
  attr(values, "probabilities") <- NULL
  .data[[pred_name]] <- llm_column_value(values)
  if (!is.null(confidence)) .data[[paste0(pred_name, "_confidence")]] <- confidence
  .data
}

llm_column_value <- function(v) if (is.list(v) && !is.data.frame(v)) I(v) else v

llm_column <- function(.data, col, env) {
  if (missing(col) || identical(col, quote(expr = ))) {
    stop("`col` is missing: name the column with the texts", call. = FALSE)
  }
  if (is.symbol(col) && as.character(col) %in% names(.data)) return(as.character(col))
  value <- tryCatch(eval(col, env), error = function(e) NULL)
  if (is.character(value) && length(value) == 1L && value %in% names(.data)) return(value)
  if (is.numeric(value) && length(value) == 1L && !is.na(value) && value >= 1 &&
      value <= ncol(.data) && value == trunc(value)) {
    return(names(.data)[value])
  }
  stop(sprintf("`col` must name a column of `.data` (bare, as a string, or by position): %s is not one",
               paste(deparse(col), collapse = " ")), call. = FALSE)
}
