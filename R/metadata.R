#' A model's metadata
#'
#' Returns every metadata pair of the model as a character vector of values
#' named by their keys, in the backend's order; values that look like numbers
#' stay text. Keys and values are marked as UTF-8. The vector has the class
#' "tormaven_metadata", whose print method shows one pair a line, the
#' `general.*` keys first and the others by key, with long values (such as the
#' chat template) shortened; `[[`, `[` or `unclass()` give the plain values.
#'
#' @param model A model handle from [model_load()].
#' @param x A "tormaven_metadata" vector.
#' @param width Longest value shown, in characters.
#' @param ... Ignored.
#' @return `model_metadata()`: a named character vector of class
#'   "tormaven_metadata". `format()`: a character vector of lines.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' meta <- model_metadata(model)
#' meta
#' meta[["general.architecture"]]
#' cat(meta[["tokenizer.chat_template"]])
#' @export
model_metadata <- function(model) {
  meta <- mark_utf8(.Call(c_r_model_metadata, model))
  names(meta) <- mark_utf8(names(meta))
  structure(meta, class = c("tormaven_metadata", "character"))
}

#' @rdname model_metadata
#' @export
format.tormaven_metadata <- function(x, width = 60L, ...) {
  # The model's own description first, then the rest by key.
  x <- x[order(!startsWith(names(x), "general."), names(x))]
  values <- unname(x)
  # One line per pair: line breaks and tabs shown escaped, long values cut.
  values <- gsub("\n", "\\n", gsub("\t", "\\t", values, fixed = TRUE), fixed = TRUE)
  long <- nchar(values, type = "width") > width
  values[long] <- paste0(substr(values[long], 1, width - 3), "...")
  keys <- format(names(x))
  paste(keys, values, sep = "  ")
}

#' @rdname model_metadata
#' @export
print.tormaven_metadata <- function(x, width = 60L, ...) {
  cat(sprintf("<tormaven_metadata> %d pairs\n", length(x)))
  if (length(x) > 0) cat(format(x, width = width), sep = "\n")
  invisible(x)
}
