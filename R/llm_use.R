#' Choose the model for the llm_*() verbs
#'
#' `llm_use()` sets, once for the R session, the model that [llm_sentiment()],
#' [llm_classify()] and the other verbs use when they are not given one,
#' the settings they run with and where they keep their on-disk cache. Each
#' call changes only what it is given; `.force = TRUE` first puts everything
#' back to the defaults. Called with no arguments it shows the current
#' choice. `llm_cache_clear()` deletes what the verbs stored in the cache
#' folder.
#'
#' The verbs work through one context of the session's model, made when
#' first needed and kept (so the instruction shared by the rows stays in its
#' cache from one call to the next); it is made again, larger, when a call
#' needs more room. A verb given a model of its own (`model = `) makes a
#' context for that call; one given a context uses it as it is.
#'
#' Settings (in `...`, by name):
#' * generation: `temperature` (default 0: greedy, the same answers every
#'   run), `top_k`, `top_p`, `seed` (default 0), `repeat_penalty` (default:
#'   none for answers from a fixed set or a schema, 1.1 for free text) and
#'   `repeat_last_n`, as in [generate()];
#' * context: `n_ctx` (the context size and the largest prompt plus answer a
#'   row may need; default: room for `n_seq_max` rows, at most 8192 tokens,
#'   while a row may use up to the model's training context), `n_seq_max`
#'   (rows decoded side by side, default 16) and `n_threads` (default 0: all
#'   cores), as in [context_create()].
#'
#' The cache: with `.cache` set, each answer is stored in that folder under a
#' key made of the model file's SHA-256 hash, the whole prompt (template,
#' instruction and row text), the answer's grammar and the settings, so a
#' second run over rows already done reads them back instead of asking the
#' model. The model file is hashed once per file version: the hash is kept
#' (in memory and in the cache folder) with the file's path, size and
#' modification and change times, and computed again only when one of those
#' changes. Answers drawn at a temperature above 0 without a fixed `seed` are
#' not cached.
#'
#' @param model A model handle from [model_load()], a context handle from
#'   [context_create()], or the path or URL of a model file (loaded with
#'   [resolve_model()] and [model_load()]); `NULL` keeps the current one.
#' @param ... Settings, by name (see above).
#' @param .silent Do not print the choice.
#' @param .cache A folder for the on-disk cache; `TRUE` for the package's own
#'   (`file.path(tools::R_user_dir("tormaven", "cache"), "llm")`); `""` or
#'   `FALSE` to turn caching off; `NULL` keeps the current choice (off when
#'   never set).
#' @param .force Reset the model, settings and cache choice to the defaults
#'   before applying the arguments.
#' @param path The cache folder to clear.
#' @return `llm_use()`: the session's choice, a list of class
#'   "tormaven_llm_session", invisibly. `llm_cache_clear()`: the paths
#'   deleted, invisibly.
#' @seealso [llm_sentiment()] and the other verbs.
#' @examplesIf tormaven::backend_available()
#' llm_use(model_load(tiny_model_path()), n_threads = 1, .cache = tempfile())
#' llm_use(temperature = 0, seed = 1)
#' llm_vec_sentiment(c("Great phone!", "It broke."))
#' llm_cache_clear()
#' llm_use(.force = TRUE, .silent = TRUE)
#' @export
llm_use <- function(model = NULL, ..., .silent = FALSE, .cache = NULL, .force = FALSE) {
  check_flag(.silent)
  check_flag(.force)
  settings <- llm_check_settings(list(...))
  if (is.character(model)) {
    check_string(model, "model")
    model <- model_load(resolve_model(model))
  }
  if (!is.null(model)) llm_check_model(model)
  cache <- if (is.null(.cache)) NULL else llm_cache_folder(.cache)

  if (.force) {
    llm_state$model <- NULL
    llm_state$settings <- list()
    llm_state$cache <- ""
    llm_state$context <- NULL
  }
  if (!is.null(model)) {
    llm_state$model <- model
    llm_state$context <- NULL
  }
  if (length(settings) > 0) {
    llm_state$settings[names(settings)] <- settings
    # Context settings take effect with the next context.
    if (any(names(settings) %in% llm_context_settings)) llm_state$context <- NULL
  }
  if (!is.null(cache)) llm_state$cache <- cache
  session <- structure(list(model = llm_state$model, settings = llm_state$settings,
                            cache = llm_state$cache), class = "tormaven_llm_session")
  if (!.silent) print(session)
  invisible(session)
}

#' @export
print.tormaven_llm_session <- function(x, ...) {
  what <- if (is.null(x$model)) {
    "none (give `model =` to a verb, or call llm_use(model))"
  } else if (inherits(x$model, "tormaven_context")) {
    paste("a context of", llm_model_name(context_model(x$model)))
  } else {
    llm_model_name(x$model)
  }
  cat("<tormaven_llm_session>\n")
  cat(sprintf("  model:    %s\n", what))
  if (length(x$settings) > 0) {
    cat(sprintf("  settings: %s\n", paste(names(x$settings), vapply(x$settings, format, ""),
                                          sep = " = ", collapse = ", ")))
  }
  cat(sprintf("  cache:    %s\n", if (nzchar(x$cache)) x$cache else "off"))
  invisible(x)
}

# ---- session state ------------------------------------------------------

llm_state <- new.env(parent = emptyenv())
llm_state$model <- NULL
llm_state$context <- NULL
llm_state$settings <- list()
llm_state$cache <- ""
# Per model file version (see llm_model_stamp()): its hash, its special
# tokens' texts.
llm_state$hashes <- list()
llm_state$specials <- list()

llm_generation_settings <- c("temperature", "top_k", "top_p", "seed", "repeat_penalty",
                             "repeat_last_n")
llm_context_settings <- c("n_ctx", "n_seq_max", "n_threads")

llm_check_settings <- function(settings) {
  known <- c(llm_generation_settings, llm_context_settings)
  given <- names(settings)
  if (length(settings) > 0 && (is.null(given) || any(!nzchar(given)))) {
    stop("settings must be named (", paste(known, collapse = ", "), ")", call. = FALSE)
  }
  unknown <- setdiff(given, known)
  if (length(unknown) > 0) {
    stop(sprintf("unknown setting%s %s; known: %s", if (length(unknown) > 1) "s" else "",
                 paste0("`", unknown, "`", collapse = ", "), paste(known, collapse = ", ")),
         call. = FALSE)
  }
  for (name in given) {
    value <- settings[[name]]
    settings[[name]] <- switch(name,
      top_p = , temperature = , repeat_penalty = check_number(value, name),
      n_ctx = , n_seq_max = check_count(value, name, min = 1),
      n_threads = , top_k = check_count(value, name, min = 0),
      repeat_last_n = check_count(value, name, min = -1),
      seed = check_count(value, name))
  }
  settings
}

llm_check_model <- function(model) {
  if (!inherits(model, c("tormaven_model", "tormaven_context"))) {
    argument_error("model", "a model or context handle (or NULL)", model)
  }
  if (inherits(model, "tormaven_context")) {
    require_handle(model, "context")
    if (is.null(context_model(model))) {
      argument_error("model", "a context made by context_create() in this session", model)
    }
  } else {
    require_handle(model)
  }
  invisible(model)
}

llm_model_name <- function(model) {
  facts <- if (is.null(model)) NULL else handle_facts(model)
  if (is.null(facts)) "a model" else basename(facts[["path"]])
}

# ---- what a call runs on -----------------------------------------------

# The model, settings and context room for a call: `model` as given to a
# verb (NULL for the session's). `limit` is the most tokens one row's prompt
# and answer may take.
llm_target <- function(model) {
  session_model <- is.null(model)
  if (session_model) {
    model <- llm_state$model
    if (is.null(model)) {
      stop("no model for the llm_*() verbs: give `model =` (a model or a context), ",
           "or set one for the session with llm_use()", call. = FALSE)
    }
  }
  llm_check_model(model)
  settings <- llm_state$settings
  if (inherits(model, "tormaven_context")) {
    facts <- handle_facts(model)
    n_ctx <- llm_fact(facts, "n_ctx", 512L)
    return(list(model = context_model(model), context = model, settings = settings,
                limit = n_ctx, n_seq = llm_fact(facts, "n_seq_max", 1L), session = FALSE))
  }
  trained <- llm_fact(handle_facts(model), "n_ctx_train", 4096L)
  limit <- if (is.null(settings$n_ctx)) trained else settings$n_ctx
  list(model = model, context = NULL, settings = settings, limit = limit,
       n_seq = if (is.null(settings$n_seq_max)) 16L else settings$n_seq_max,
       session = session_model || identical(model, llm_state$model))
}

llm_fact <- function(facts, key, default) {
  value <- if (is.null(facts) || !key %in% names(facts)) NA else suppressWarnings(as.integer(facts[[key]]))
  if (is.na(value) || value < 1L) default else value
}

# A context with room for `n_seq` rows of `need` tokens each (at least one
# row): the target's own context, the session's when it is large enough, or
# a new one.
llm_context <- function(target, need) {
  if (!is.null(target$context)) return(target$context)
  settings <- target$settings
  n_ctx <- if (!is.null(settings$n_ctx)) settings$n_ctx else
    max(need, min(8192L, max(512L, need * target$n_seq)))
  if (target$session && !is.null(llm_state$context) && llm_state$context_size >= n_ctx &&
      handle_is_live(llm_state$context)) {
    return(llm_state$context)
  }
  threads <- if (is.null(settings$n_threads)) 0L else settings$n_threads
  context <- context_create(target$model, n_ctx = n_ctx, n_threads = threads,
                            n_seq_max = target$n_seq)
  if (target$session) {
    llm_state$context <- context
    llm_state$context_size <- n_ctx
  }
  context
}
