#' tormaven: language models inside R through a local backend library
#'
#' The package's native library opens a backend library at run time (see
#' [backend_load()] and [install_tormaven()]) and makes careful crossings from
#' R values to the backend's functions and back. Models and contexts are
#' handles that release their backend object when R collects them.
#'
#' A typical session:
#' ```
#' install_tormaven()                 # once: builds and loads the backend
#' model <- model_load(demo_model_path())   # small, trained on the King James Bible
#' ctx <- context_create(model)
#' prompt <- apply_chat_template(model, list(list(role = "user", content = "Hi")))
#' generate(ctx, tokenize(model, prompt, parse_special = TRUE), max_tokens = 16)
#' ```
#'
#' `vignette("getting-started", package = "tormaven")` walks through
#' installing, the small models, a real model from a URL, chat, generation over
#' a data frame column, training, threads and performance.
#'
#' @keywords internal
#' @useDynLib tormaven, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
