#' LoRA adapters
#'
#' A LoRA adapter is a small file of weight updates made for one base model
#' (by fine-tuning it): applied with a scale, it changes how the model
#' writes without a copy of the model. `model_load(path, lora = )` loads
#' adapters with a model; every context made from the model then applies
#' them. `context_set_lora()` sets the adapters one context applies from
#' now on, replacing those it had: adapters not loaded yet are loaded (and
#' kept with the model), scale 0 or leaving an adapter out turns it off, and
#' `NULL` removes them all. Changing a context's adapters empties its cache,
#' since its keys and values were computed with other weights.
#'
#' Adapters are given as files with their scales: a named numeric vector or
#' list (`c("style.gguf" = 1, "topic.gguf" = 0.5)`), or a character vector
#' of files (scale 1 each). An adapter made for another base model (another
#' architecture, other layer sizes or tensors) is refused with the engine's
#' reason. The adapters in use are shown when a model or context is printed.
#'
#' @param context A context handle from [context_create()].
#' @param lora Adapter files with their scales, as above; `NULL` or an empty
#'   vector for none.
#' @return `context_set_lora()`: `context`, invisibly.
#' @seealso [model_load()]
#' @examplesIf tormaven::backend_available()
#' adapter <- tiny_model_path("lora")   # made for the small model
#' model <- model_load(tiny_model_path(), lora = setNames(0.5, adapter))
#' ctx <- context_create(model, n_ctx = 64, n_threads = 1)
#' generate(ctx, "Once upon", max_tokens = 4, temperature = 0)
#' context_set_lora(ctx, NULL)   # the base model alone
#' generate(ctx, "Once upon", max_tokens = 4, temperature = 0)
#' ctx
#' @export
context_set_lora <- function(context, lora) {
  require_handle(context, "context")
  adapters <- check_lora(lora)
  .Call(c_r_context_set_lora, context, adapters$paths, adapters$scales)
  invisible(context)
}

# The adapters of `lora` as paths (absolute, UTF-8) and scales.
check_lora <- function(lora, arg = "lora") {
  if (is.null(lora) || length(lora) == 0) return(list(paths = character(), scales = numeric()))
  if (is.character(lora)) {
    paths <- unname(lora)
    scales <- rep(1, length(lora))
  } else if ((is.numeric(lora) || is.list(lora)) && !is.null(names(lora))) {
    single <- vapply(lora, function(x) is.numeric(x) && length(x) == 1, logical(1))
    if (!all(single)) argument_error(arg, "adapter files named with one scale each", lora)
    paths <- names(lora)
    scales <- as.double(unlist(lora, use.names = FALSE))
  } else {
    argument_error(arg, "adapter files with their scales, such as c(\"adapter.gguf\" = 1)", lora)
  }
  if (anyNA(paths) || any(!nzchar(paths))) argument_error(arg, "named by adapter files", lora)
  if (any(!is.finite(scales))) argument_error(arg, "finite scales", lora)
  missing <- !file.exists(path.expand(paths))
  if (any(missing)) {
    stop(sprintf("`%s`: no such adapter file: %s", arg, paste(paths[missing], collapse = ", ")),
         call. = FALSE)
  }
  list(paths = enc2utf8(normalizePath(path.expand(paths))), scales = scales)
}

# The model with its adapters set, when there are any.
with_lora <- function(model, adapters) {
  if (length(adapters$paths) > 0) .Call(c_r_model_set_lora, model, adapters$paths, adapters$scales)
  model
}

# The backend's adapter lines ("scale<TAB>path" each) as one line.
format_lora <- function(lines) {
  if (is.na(lines) || !nzchar(lines)) return(NA_character_)
  parts <- strsplit(strsplit(lines, "\n", fixed = TRUE)[[1]], "\t", fixed = TRUE)
  paste(vapply(parts, function(p) sprintf("%s (scale %s)", basename(p[2]), format(as.numeric(p[1]))), ""),
        collapse = ", ")
}
