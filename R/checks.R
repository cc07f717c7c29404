# Argument checks shared by the R functions. Each stops with an error of
# class "tormaven_argument_error" whose message names the argument, says what
# was expected and what was given, before anything reaches the backend.

# A short description of a value for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) == 1 && is.atomic(x) && is.na(x)) return("NA")
  if (is.atomic(x) && length(x) == 1) {
    value <- if (is.character(x)) encodeString(x, quote = "\"") else format(x)
    return(paste0(typeof(x), " ", value))
  }
  paste0(if (is.object(x)) paste0("an object of class \"", class(x)[1], "\"") else typeof(x),
         " of length ", length(x))
}

argument_error <- function(arg, expected, x, call = user_call()) {
  message <- sprintf("`%s` must be %s, not %s.", arg, expected, describe_value(x))
  stop(structure(class = c("tormaven_argument_error", "error", "condition"),
                 list(message = message, call = call)))
}

# The call the user made: the outermost call of a function of this package
# on the stack (the checks run inside helpers and lapply()).
user_call <- function() {
  ns <- environment(user_call)
  for (i in seq_len(sys.nframe())) {
    if (identical(environment(sys.function(i)), ns)) return(sys.call(i))
  }
  NULL
}

# TRUE or FALSE.
check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) argument_error(arg, "TRUE or FALSE", x)
  invisible(x)
}

# One string, not NA.
check_string <- function(x, arg = deparse(substitute(x))) {
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    argument_error(arg, "a single string (not NA)", x)
  }
  invisible(x)
}

# A character vector (NA elements allowed; the caller decides what they mean).
check_character <- function(x, arg = deparse(substitute(x))) {
  if (!is.character(x)) argument_error(arg, "a character vector", x)
  invisible(x)
}

# One whole number from `min` to `max`, returned as an integer.
check_count <- function(x, arg = deparse(substitute(x)), min = -.Machine$integer.max,
                        max = .Machine$integer.max) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x == trunc(x) && x >= min && x <= max
  if (!ok) {
    range <- if (min > -.Machine$integer.max || max < .Machine$integer.max) {
      sprintf(" from %s to %s", format(min), format(max))
    } else ""
    argument_error(arg, paste0("a single whole number", range), x)
  }
  as.integer(x)
}

# One number (not NA or NaN) from `min` to `max`, returned as a double.
check_number <- function(x, arg = deparse(substitute(x)), min = -Inf, max = Inf) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x >= min && x <= max
  if (!ok) {
    range <- if (is.finite(min) || is.finite(max)) sprintf(" from %s to %s", format(min), format(max)) else ""
    argument_error(arg, paste0("a single number", range), x)
  }
  as.double(x)
}

# A vector of token ids: integer or double values within 32-bit integers;
# doubles are truncated. NA is allowed only where the caller gives NA back
# for it (`na_ok`); elsewhere it is named as NA, with its positions (the
# routines would pass R's NA on as the id -2147483648).
check_ids <- function(x, arg = deparse(substitute(x)), na_ok = TRUE) {
  # Integers are all in range: only doubles need the (slower) range test.
  ok <- is.integer(x) || (is.logical(x) && all(is.na(x))) ||
    (is.double(x) && all(is.na(x) | abs(x) <= .Machine$integer.max))
  if (!ok) argument_error(arg, "a vector of token ids (whole numbers)", x)
  if (!na_ok && anyNA(x)) {
    at <- which(is.na(x))
    shown <- paste(utils::head(at, 5), collapse = ", ")
    if (length(at) > 5) shown <- paste0(shown, ", ...")
    stop(structure(class = c("tormaven_argument_error", "error", "condition"), list(
      message = sprintf("`%s` must be token ids without NA: NA at position%s %s.", arg,
                        if (length(at) > 1) "s" else "", shown),
      call = user_call())))
  }
  invisible(x)
}

# A path given by the user: one string, with "~" expanded, in UTF-8, as the
# backend takes file names (on Windows it opens them through the system's
# wide-character calls; a name in the native encoding would be read in the
# wrong code page, and in a C locale an accented letter would become
# "<U+00E9>").
check_path <- function(x, arg = deparse(substitute(x))) {
  check_string(x, arg)
  if (!nzchar(x)) argument_error(arg, "a path (not empty)", x)
  # path.expand() translates to the native encoding, warning where it
  # cannot: only a path that starts with "~" needs it.
  if (startsWith(x, "~")) x <- path.expand(x)
  enc2utf8(x)
}

# Texts that come back from the backend are UTF-8: mark them so, whatever
# the session's locale. A text that is not valid UTF-8 (a lone byte token)
# keeps the native mark.
mark_utf8 <- function(x) {
  valid <- !is.na(x) & validUTF8(x)
  Encoding(x[valid]) <- "UTF-8"
  x
}

# Text handed to the backend: UTF-8 bytes, whatever encoding R declared.
as_utf8 <- function(x) enc2utf8(x)

# A URL or path handed on as it is when it is not text, so the routine
# gives its own message for that.
utf8_if_text <- function(x) if (is.character(x)) enc2utf8(x) else x

# The routines test that a backend is loaded and then the handle, before any
# other argument. The R functions that check other arguments first run these
# two tests the same way, with the same messages. `kind`: "model" or
# "context".
require_handle <- function(x, kind = "model") {
  .Call(c_r_require_handle, x, kind)
  invisible(x)
}
