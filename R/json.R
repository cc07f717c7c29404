# JSON texts for the backend's requests, built by pasting encoded fields.
# jsonlite encodes any R value, at a cost of tens of microseconds per value
# (its encoder dispatches on every element of a list); plain texts and flags,
# such as a long conversation's, are encoded here in one pass over all of
# them instead.

# The JSON text of an R value, as jsonlite writes it with the options the
# requests use.
json_value <- function(x) {
  if (identical(x, TRUE)) return("true")
  if (identical(x, FALSE)) return("false")
  as.character(jsonlite::toJSON(x, auto_unbox = TRUE, null = "null", na = "null", digits = NA))
}

# JSON string literals of a character vector of valid UTF-8 texts (see
# json_encodable()), one per element. JSON requires escapes for the quote,
# the backslash and the control characters; everything else, UTF-8
# included, stands as it is. The escapes are ASCII bytes that never occur
# inside a UTF-8 sequence, so the replacements work on bytes.
json_strings <- function(x) {
  x <- enc2utf8(x)
  x <- gsub("\\", "\\\\", x, fixed = TRUE, useBytes = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE, useBytes = TRUE)
  if (any(grepl("[\\x01-\\x1f]", x, perl = TRUE, useBytes = TRUE))) {
    x <- gsub("\n", "\\n", x, fixed = TRUE, useBytes = TRUE)
    x <- gsub("\r", "\\r", x, fixed = TRUE, useBytes = TRUE)
    x <- gsub("\t", "\\t", x, fixed = TRUE, useBytes = TRUE)
    rest <- intersect(as.integer(charToRaw(paste(x, collapse = ""))), 1:31)
    for (code in rest) {
      x <- gsub(rawToChar(as.raw(code)), sprintf("\\u%04x", code), x, fixed = TRUE, useBytes = TRUE)
    }
  }
  # useBytes leaves the results unmarked: they are UTF-8 whatever the locale.
  Encoding(x) <- "UTF-8"
  paste0("\"", x, "\"")
}

# Whether each element of a character vector can go through json_strings():
# not NA, and valid UTF-8 once converted (jsonlite's own checks and
# messages stay with the rest).
json_encodable <- function(x) {
  x <- enc2utf8(x)
  !is.na(x) & Encoding(x) != "bytes" & validUTF8(x)
}

# A JSON object from a named character vector of encoded fields (the names
# are the request's own keys, plain ASCII) and a named list of further
# fields that jsonlite encodes.
json_object <- function(fields, rest = list()) {
  text <- paste0("\"", names(fields), "\":", fields, collapse = ",")
  if (length(rest) > 0) {
    more <- json_value(rest)
    text <- paste0(text, ",", substr(more, 2L, nchar(more) - 1L))
  }
  paste0("{", text, "}")
}
