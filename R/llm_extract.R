#' Extract fields from each text, typed by a JSON schema
#'
#' `llm_extract()` pulls the fields named by `labels` (or by a JSON schema)
#' out of each row's text; `llm_vec_extract()` does the same for a vector.
#' The model writes a JSON object that a grammar made from the schema
#' allows, so every answer parses, and each field becomes a column of the
#' schema's type: `"string"` character (a factor with `enum`, a `Date` with
#' `format: "date"`), `"integer"` integer, `"number"` double, `"boolean"`
#' logical, anything else a list column. A field that is `null` or left
#' out is `NA`.
#'
#' Without `schema`, each label is a field of type string or null, named by
#' the label's name when `labels` is named, else by the label made into a
#' name (`"product name"` gives `product_name`), and described to the model
#' by the label. With `schema` (an R list or a JSON string describing one
#' object, as in [generate()]), its properties are the fields and `labels`
#' stays empty; bound its strings and arrays (`maxLength`, `maxItems`) to
#' keep answers short.
#'
#' An answer that reaches `max_tokens` before its object is complete gives
#' `NA` in every field, with a warning naming the row. Rows, batches,
#' errors, prompts and the model work as in [llm_classify()].
#'
#' @inheritParams llm_classify
#' @param labels The fields to extract: a character vector, named to give
#'   the columns' names.
#' @param expand_cols `TRUE`: one new column per field, named by the field.
#'   `FALSE`: one new column named `pred_name`: the field's values for one
#'   field, a data-frame column with one column per field for several.
#' @param ... For `llm_extract()`: the further arguments of
#'   `llm_vec_extract()` (`model`, `schema`, `max_tokens`, `on_error`,
#'   `prompt`).
#' @param schema `NULL`, or a JSON schema of one object whose properties
#'   are the fields.
#' @param max_tokens The longest answer, in tokens.
#' @param prompt The instruction, with `{fields}` replaced by the fields (a
#'   name, and its description in parentheses where there is one) and
#'   `{additional_prompt}` by `additional_prompt`.
#' @return `llm_extract()`: `.data` with the new column or columns.
#'   `llm_vec_extract()`: for one field a vector of its type, for several a
#'   data frame with one row per element of `x` and one column per field.
#' @examplesIf tormaven::backend_available()
#' llm_use(model_load(tiny_model_path()), n_threads = 1, .silent = TRUE)
#' orders <- data.frame(text = c("Two red chairs, 40 EUR each.", "One lamp for 15 EUR."))
#' schema <- list(type = "object", required = list("item", "count"),
#'                properties = list(item = list(type = "string", maxLength = 10),
#'                                  count = list(type = "integer", minimum = 0, maximum = 9)))
#' llm_extract(orders, text, schema = schema, expand_cols = TRUE)
#' str(llm_vec_extract(orders$text, schema = schema))
#' @export
llm_extract <- function(.data, col, labels = c(), expand_cols = FALSE, additional_prompt = "",
                        pred_name = ".extract", ...) {
  check_flag(expand_cols, "expand_cols")
  llm_add_column(.data, substitute(col), parent.frame(), pred_name, function(x) {
    out <- llm_vec_extract(x, labels, additional_prompt, ...)
    if (!expand_cols) return(out)
    columns <- if (is.data.frame(out)) as.list(out) else
      stats::setNames(list(out), names(llm_fields(labels, list(...)$schema)$properties))
    structure(columns, class = "tormaven_llm_columns")
  })
}

#' @rdname llm_extract
#' @export
llm_vec_extract <- function(x, labels = c(), additional_prompt = "", preview = FALSE, model = NULL,
                            schema = NULL, max_tokens = 256L, on_error = c("stop", "na"),
                            prompt = paste("You extract information from texts. Answer with a JSON",
                                           "object with these fields: {fields}. Use null for a field",
                                           "the text does not give. {additional_prompt}")) {
  x <- llm_text(x)
  columns <- llm_extract_columns(x, labels, additional_prompt, preview, model, schema, max_tokens,
                                 on_error, prompt)
  if (preview) return(columns)
  llm_extract_shape(columns, names(x))
}

# The fields of each text as a named list of typed columns (the prompt with
# `preview`).
llm_extract_columns <- function(x, labels, additional_prompt, preview, model, schema, max_tokens,
                                on_error, prompt) {
  x <- llm_text(x)
  check_flag(preview, "preview")
  on_error <- match.arg(on_error, c("stop", "na"))
  max_tokens <- check_count(max_tokens, "max_tokens", min = 1)
  fields <- llm_fields(labels, schema)
  task <- llm_task("extract", llm_fill(prompt, fields = fields$prompt,
                                       additional_prompt = additional_prompt),
                   grammar = json_schema_to_grammar(fields$schema), max_tokens = max_tokens)
  if (preview) return(llm_preview(x, task, model))
  answers <- llm_answers(x, task, model, FALSE, on_error)$text
  objects <- lapply(answers, function(a) {
    if (is.na(a)) return(list())
    value <- tryCatch(jsonlite::fromJSON(a, simplifyVector = FALSE), error = function(e) list())
    if (is.list(value)) value else list()
  })
  columns <- lapply(names(fields$properties), function(f) {
    llm_field_column(lapply(objects, `[[`, f), fields$properties[[f]])
  })
  stats::setNames(columns, names(fields$properties))
}

# One field's column (with the texts' names), or a data frame of several.
llm_extract_shape <- function(columns, row_names) {
  if (length(columns) == 1L) {
    out <- columns[[1]]
    names(out) <- row_names
    return(out)
  }
  out <- as.data.frame(lapply(columns, function(v) if (is.list(v)) I(v) else v),
                       stringsAsFactors = FALSE, optional = TRUE)
  if (!is.null(row_names) && !anyDuplicated(row_names) && all(nzchar(row_names))) {
    rownames(out) <- row_names
  }
  out
}

# list(schema, properties, prompt): the object schema of the fields, its
# properties by field name, and their text for the instruction.
llm_fields <- function(labels, schema) {
  if (is.null(schema)) {
    if (is.factor(labels)) labels <- stats::setNames(as.character(labels), names(labels))
    if (!is.character(labels) || length(labels) == 0L || anyNA(labels) || any(!nzchar(labels))) {
      argument_error("labels", "a character vector of the fields to extract (or give `schema`)", labels)
    }
    given <- names(labels)
    field <- llm_field_names(labels)
    if (!is.null(given)) field[nzchar(given)] <- given[nzchar(given)]
    if (anyDuplicated(field)) argument_error("labels", "labels that give distinct field names", labels)
    properties <- stats::setNames(lapply(unname(labels), function(l) {
      list(type = list("string", "null"), description = enc2utf8(l))
    }), field)
    schema <- list(type = "object", properties = properties, required = as.list(field),
                   additionalProperties = FALSE)
  } else {
    if (length(labels) > 0L) {
      stop("give the fields either as `labels` or as the properties of `schema`, not both",
           call. = FALSE)
    }
    if (is.character(schema)) {
      check_string(schema, "schema")
      schema <- tryCatch(jsonlite::fromJSON(schema, simplifyVector = FALSE), error = function(e) {
        stop("`schema` is not valid JSON: ", conditionMessage(e), call. = FALSE)
      })
    }
    properties <- if (is.list(schema)) schema$properties
    if (!is.list(properties) || length(properties) == 0L || is.null(names(properties)) ||
        any(!nzchar(names(properties)))) {
      argument_error("schema", "a JSON schema of an object with named `properties`", schema)
    }
  }
  describe <- vapply(names(properties), function(f) {
    d <- properties[[f]]$description
    if (is.character(d) && length(d) == 1L && !identical(d, f)) sprintf("%s (%s)", f, d) else f
  }, "")
  list(schema = schema, properties = properties, prompt = paste(describe, collapse = ", "))
}

# "Product name!" -> "product_name".
llm_field_names <- function(labels) {
  field <- gsub("^_+|_+$", "", gsub("[^a-z0-9]+", "_", tolower(labels)))
  field[!nzchar(field)] <- paste0("field_", which(!nzchar(field)))
  field
}

# One field's values (NULL where missing) as a column of its schema's type.
llm_field_column <- function(values, property) {
  type <- setdiff(unlist(property$type), "null")
  enum <- unlist(property$enum)
  one <- function(v) !is.null(v) && is.atomic(v) && length(v) == 1L
  scalar <- function(cast, na) vapply(values, function(v) if (one(v)) cast(v) else na, na)
  if (is.character(enum) && (length(type) == 0L || identical(type, "string"))) {
    return(factor(scalar(as.character, NA_character_), levels = unique(enum)))
  }
  if (length(type) != 1L) return(values)
  switch(type,
    string = {
      s <- scalar(as.character, NA_character_)
      if (identical(property$format, "date")) as.Date(s, format = "%Y-%m-%d") else s
    },
    integer = {
      d <- scalar(as.numeric, NA_real_)
      if (all(is.na(d) | abs(d) <= .Machine$integer.max)) as.integer(d) else d
    },
    number = scalar(as.numeric, NA_real_),
    boolean = scalar(as.logical, NA),
    values)
}
