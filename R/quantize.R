#' Quantize a model file
#'
#' `quantize_model()` writes a copy of a model file with its weights stored
#' in fewer bits (a smaller file that generates faster, at some cost in
#' quality), through the engine's own quantizer (llama.cpp's
#' `llama_model_quantize`). The output is written to a temporary file beside
#' `output` and renamed once complete, so a failed or interrupted run leaves
#' nothing at `output` (an existing file there stays untouched).
#'
#' `type` is a type as llama.cpp's quantize tool names it:
#' `quantize_types()` lists them with the engine's description. `"Q4_K_M"`
#' is the common choice for a good balance, `"Q8_0"` is close to the
#' original, `"F16"` only halves a model of 32-bit weights. Tensors whose
#' rows do not fit a type's blocks are stored in another type (small models
#' have such rows); the importance-matrix types (`IQ1_*`, `IQ2_*`) need an
#' importance matrix, which this function does not take, and fail with the
#' engine's reason.
#'
#' Quantizing reads the whole model and takes a while for large ones:
#' progress is shown per tensor, and Ctrl-C (Esc in RStudio) stops it after
#' the tensor in progress, signalling R's interrupt condition.
#'
#' @param input The model file to quantize, a single string.
#' @param output Where to write the quantized model, a single string.
#' @param type The quantization type, a single string (any case).
#' @param threads Threads used (0: all usable cores).
#' @param show_progress Show a progress bar (from the cli package):
#'   `TRUE` or `FALSE`.
#' @return `quantize_model()`: `output`, invisibly. `quantize_types()`: a
#'   data frame with the columns `type` and `description`.
#' @examplesIf tormaven::backend_available()
#' out <- tempfile(fileext = ".gguf")
#' quantize_model(tiny_model_path(), out, "Q8_0", threads = 1)
#' file.size(c(tiny_model_path(), out))
#' model <- model_load(out)
#' generate(context_create(model, n_ctx = 64, n_threads = 1), "Hello", max_tokens = 4)
#' unlink(out)
#' head(quantize_types())
#' @export
quantize_model <- function(input, output, type = "Q4_K_M", threads = 0L,
                           show_progress = interactive()) {
  input <- check_path(input)
  output <- check_path(output)
  check_string(type)
  threads <- check_count(threads, min = 0)
  check_flag(show_progress)
  if (!file.exists(input)) argument_error("input", "an existing model file", input)
  progress <- if (show_progress) quantize_progress(environment()) else NULL
  .Call(c_r_quantize_model, input, output, type, threads, progress)
  invisible(output)
}

#' @rdname quantize_model
#' @export
quantize_types <- function() {
  lines <- strsplit(.Call(c_r_quantize_types), "\n", fixed = TRUE)[[1]]
  parts <- strsplit(lines, "\t", fixed = TRUE)
  data.frame(type = vapply(parts, `[`, "", 1),
             description = vapply(parts, function(p) if (length(p) > 1) p[2] else "", ""),
             stringsAsFactors = FALSE)
}

# The function the native library calls with the tensors done and their
# count: a cli progress bar belonging to the calling function's frame.
quantize_progress <- function(envir) {
  bar <- NULL
  function(done, total) {
    tryCatch({
      if (is.null(bar)) {
        bar <<- cli::cli_progress_bar("quantizing", total = total, clear = FALSE,
                                      format = "quantizing {cli::pb_bar} {cli::pb_current}/{cli::pb_total} tensors {cli::pb_eta}",
                                      .envir = envir)
      }
      cli::cli_progress_update(id = bar, set = done, .envir = envir)
      TRUE
    }, error = function(e) conditionMessage(e))
  }
}
