#' Train or fine-tune a model on texts
#'
#' `finetune()` trains all weights of a model on a character vector of texts
#' through the engine's own optimizer (AdamW), on this machine's processor,
#' and returns the training curve. The model handle then holds the trained
#' model: generation from contexts made afterwards uses the new weights
#' (contexts made before keep the weights they were made with), and
#' [model_save()] writes it to a file.
#'
#' How it trains: each text is tokenized with the model's special tokens
#' (and an end-of-text token after it), the texts are joined, and the joined
#' tokens are cut into windows of `context_length` tokens, each predicting
#' the token after every position. An epoch visits every training window
#' once, in an order shuffled by `seed`; the optimizer takes a step every
#' `batch` tokens. The learning rate falls from its first to its last value
#' along a half cosine over the whole run (a single value keeps it fixed).
#' The model is trained as a copy in F32: F16 and BF16 weights are converted
#' (the trained model keeps F32 weights until saved in another type);
#' quantized weights cannot be trained. The engine's training leaves the
#' token embeddings as they are, so a model whose output layer shares them
#' trains everything but that matrix.
#'
#' Press Ctrl-C (Esc in RStudio) to stop: training ends after the current
#' optimizer step, the model keeps the weights of the last complete step,
#' and `finetune()` returns the curve so far (its last row has `complete`
#' `FALSE`) with a message instead of signalling the interrupt.
#'
#' Models that cannot be trained are errors saying why: quantized weights
#' (train the unquantized model instead), or an architecture other than
#' llama (the engine's training is supported here for that one).
#'
#' @param model A model handle from [model_load()].
#' @param texts The training texts: a character vector (no `NA`, no empty
#'   strings). Each text is a document: a book chapter, an article, a
#'   conversation already formatted with the chat template.
#' @param epochs Passes over the training texts.
#' @param learning_rate The optimizer's learning rate: one number, or two
#'   (the first and the last step's). 1e-5 suits fine-tuning a pretrained
#'   model; training from random weights wants about 1e-3.
#' @param context_length Tokens per training window: a multiple of 256 (the
#'   engine trains on contexts of whole blocks of 256 tokens).
#' @param batch Tokens per optimizer step: a divisor of `context_length`.
#'   Smaller batches take more steps and need less memory.
#' @param validation The held-out data whose loss and perplexity are
#'   measured after every epoch: a share of the windows (the last ones, as
#'   llama.cpp's finetune splits), from 0 (none) up to below 1, or a
#'   character vector of held-out texts.
#' @param checkpoint `NULL`, or a path the model is saved to (in F32) after
#'   every complete epoch.
#' @param progress Show a progress bar (loss, tokens per second, time left).
#' @param ... Not used; named settings follow it.
#' @param weight_decay AdamW's weight decay, from 0 to 1.
#' @param seed Seed of the window order.
#' @param n_threads Threads used (0: the cores other processes leave free
#'   when training starts; on a busy machine 1 can be much faster than 2).
#' @param x A "tormaven_training" data frame.
#' @return `finetune()`: a data frame of class "tormaven_training", one row
#'   per epoch: `epoch`, `train_loss` and `validation_loss` (mean
#'   cross-entropy per token, in nats), `validation_perplexity` (`exp()` of
#'   the loss), `validation_accuracy` (share of next tokens predicted
#'   exactly), `tokens` (training tokens), `seconds`, `tokens_per_second`,
#'   `steps` and `complete`. `plot()` draws the curves with base graphics and
#'   returns `x` invisibly.
#' @seealso [perplexity()] for the standard measure on any text,
#'   [model_save()], [demo_model_path()] for a model trained this way.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' texts <- rep("The quick brown fox jumps over the lazy dog.", 200)
#' curve <- finetune(model, texts, epochs = 2, learning_rate = 1e-3,
#'                   batch = 64, progress = FALSE)
#' curve
#' plot(curve)
#' ctx <- context_create(model, n_threads = 1)   # a context on the new weights
#' generate(ctx, "The quick brown", max_tokens = 8, temperature = 0)
#' @export
finetune <- function(model, texts, epochs = 1, learning_rate = 1e-5, context_length = 256,
                     batch = context_length, validation = 0.05, checkpoint = NULL,
                     progress = interactive(), ..., weight_decay = 0, seed = 42L, n_threads = 0L) {
  if (...length() > 0) stop("finetune(): unused argument in `...`", call. = FALSE)
  require_handle(model)
  check_texts(texts, "texts")
  epochs <- check_count(epochs, min = 1, max = 1e5)
  if (!is.numeric(learning_rate) || !length(learning_rate) %in% 1:2 ||
      anyNA(learning_rate) || any(!is.finite(learning_rate)) || any(learning_rate <= 0)) {
    argument_error("learning_rate", "one or two positive numbers", learning_rate)
  }
  context_length <- check_count(context_length, min = 256)
  if (context_length %% 256 != 0) {
    argument_error("context_length", "a multiple of 256", context_length)
  }
  batch <- check_count(batch, min = 1, max = context_length)
  if (context_length %% batch != 0) {
    argument_error("batch", sprintf("a divisor of context_length (%d)", context_length), batch)
  }
  share <- 0
  held_out <- character()
  if (is.character(validation)) {
    check_texts(validation, "validation")
    held_out <- validation
  } else {
    share <- check_number(validation, "validation", min = 0, max = 0.99)
  }
  if (!is.null(checkpoint)) checkpoint <- check_path(checkpoint, "checkpoint")
  check_flag(progress)
  weight_decay <- check_number(weight_decay, min = 0, max = 1)
  seed <- check_count(seed)
  n_threads <- check_count(n_threads, min = 0)
  show <- if (progress) training_progress(environment()) else NULL
  out <- .Call(c_r_train, model, as_utf8(texts), as_utf8(held_out), share, epochs,
               context_length, batch, learning_rate[[1]], learning_rate[[length(learning_rate)]],
               weight_decay, seed, n_threads, checkpoint, tempdir(), show)
  curve <- training_curve(out)
  if (isTRUE(out$interrupted)) {
    last <- curve[nrow(curve), ]
    message(sprintf("Training stopped in epoch %d after %d optimizer steps; the model keeps the weights of the last one.",
                    last$epoch, last$steps))
  }
  curve
}

# The data frame finetune() returns, from the routine's columns.
training_curve <- function(out) {
  n <- length(out$train_loss)
  curve <- data.frame(
    epoch = seq_len(n), train_loss = out$train_loss, validation_loss = out$validation_loss,
    validation_perplexity = exp(out$validation_loss),
    validation_accuracy = out$validation_accuracy, tokens = out$tokens, seconds = out$seconds,
    tokens_per_second = out$tokens / out$seconds, steps = out$steps, complete = out$complete)
  class(curve) <- c("tormaven_training", "data.frame")
  curve
}

# Training texts: a non-empty character vector without NA or empty strings.
check_texts <- function(x, arg) {
  if (!is.character(x) || length(x) == 0) argument_error(arg, "a non-empty character vector", x)
  bad <- which(is.na(x) | !nzchar(x))
  if (length(bad) > 0) {
    stop(structure(class = c("tormaven_argument_error", "error", "condition"), list(
      message = sprintf("`%s` must not hold NA or empty texts (element%s %s); drop them, e.g. `%s[nzchar(%s) & !is.na(%s)]`.",
                        arg, if (length(bad) > 1) "s" else "", paste(bad[seq_len(min(5, length(bad)))], collapse = ", "),
                        arg, arg, arg),
      call = user_call())))
  }
  invisible(x)
}

# The function the native library calls with the training's progress
# record: a cli progress bar per phase of each epoch, with the loss, the
# speed and the time left for the whole run.
training_progress <- function(envir) {
  bar <- NULL
  phase <- 0
  epoch_seconds <- NA_real_
  function(p) {
    tryCatch({
      if (p[["phase"]] == 3 || (!is.null(bar) && p[["phase"]] != phase)) {
        cli::cli_progress_done(id = bar, .envir = envir)
        bar <<- NULL
      }
      if (p[["phase"]] == 3) return(TRUE)
      rate <- p[["window"]] / max(p[["seconds"]], 1e-9)
      if (p[["phase"]] == 1 && p[["window"]] > 0) epoch_seconds <<- p[["windows"]] / rate
      rest <- (p[["windows"]] - p[["window"]]) / rate +
        if (p[["phase"]] == 1) (p[["epochs"]] - p[["epoch"]]) * epoch_seconds else 0
      extra <- list(loss = formatC(p[["loss"]], format = "f", digits = 3),
                    speed = formatC(p[["tokens_per_second"]], format = "d", big.mark = ","),
                    left = if (is.finite(rest)) format_seconds(rest) else "?")
      if (is.null(bar)) {
        phase <<- p[["phase"]]
        what <- if (phase == 1) "training" else "validating"
        bar <<- cli::cli_progress_bar(
          total = p[["windows"]], clear = FALSE, .envir = envir, extra = extra,
          format = paste0(sprintf("epoch %d/%d %s ", p[["epoch"]], p[["epochs"]], what),
                          "{cli::pb_bar} {cli::pb_current}/{cli::pb_total} | loss {cli::pb_extra$loss} | ",
                          "{cli::pb_extra$speed} tok/s | {cli::pb_extra$left} left"))
      }
      cli::cli_progress_update(id = bar, set = p[["window"]], extra = extra, .envir = envir)
      TRUE
    }, error = function(e) conditionMessage(e))
  }
}

format_seconds <- function(s) {
  s <- round(s)
  if (s >= 3600) sprintf("%dh %02dm", s %/% 3600, (s %% 3600) %/% 60)
  else if (s >= 60) sprintf("%dm %02ds", s %/% 60, s %% 60)
  else sprintf("%ds", s)
}

#' @rdname finetune
#' @export
print.tormaven_training <- function(x, ...) {
  cat("<tormaven_training>", nrow(x), if (nrow(x) == 1) "epoch\n" else "epochs\n")
  shown <- as.data.frame(unclass(x))[c("epoch", "train_loss", "validation_loss",
                                        "validation_perplexity", "tokens_per_second", "complete")]
  print(shown, digits = 4, row.names = FALSE)
  invisible(x)
}

#' @rdname finetune
#' @export
plot.tormaven_training <- function(x, ...) {
  loss <- c(x$train_loss, x$validation_loss)
  graphics::plot(x$epoch, x$train_loss, type = "b", pch = 19, col = "steelblue",
                 ylim = range(loss[is.finite(loss)]), xlab = "epoch",
                 ylab = "loss (nats per token)", main = "Training curve", xaxt = "n", ...)
  graphics::axis(1, at = x$epoch)
  has_validation <- any(is.finite(x$validation_loss))
  if (has_validation) {
    graphics::lines(x$epoch, x$validation_loss, type = "b", pch = 17, col = "firebrick")
  }
  graphics::legend("topright", bty = "n",
                   legend = c("training", if (has_validation) "validation"),
                   col = c("steelblue", if (has_validation) "firebrick"),
                   pch = c(19, if (has_validation) 17), lty = 1)
  invisible(x)
}

#' Perplexity of a model on texts
#'
#' The standard measure of how well a model predicts a text, computed as
#' llama.cpp's perplexity tool computes it (the same numbers for the same
#' text, model and context): the texts are joined as the lines of one file,
#' tokenized with the model's special tokens, and cut into chunks of
#' `context_length` tokens; each chunk is decoded from a beginning-of-text
#' token in a fresh cache, and the second half of every chunk is scored (so
#' every scored token has at least half a context before it). The
#' perplexity is `exp()` of the mean negative log-likelihood per scored
#' token: lower is better; a model that guessed uniformly over its
#' vocabulary would score its vocabulary size.
#'
#' @param model A model handle from [model_load()].
#' @param texts A character vector (no `NA`), joined with newlines. It must
#'   give at least `2 * context_length` tokens.
#' @param context_length Tokens per chunk; 0 takes the model's training
#'   context, at most 512 (the tool's default).
#' @param n_threads Threads used (0: all usable cores).
#' @return The perplexity, a number, with attributes `nll` (the mean
#'   negative log-likelihood per token, in nats), `nll_error` (its standard
#'   error), `tokens` (tokens of the text), `scored` (tokens scored),
#'   `chunks` and `context_length`.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' text <- paste(rep("The quick brown fox jumps over the lazy dog.", 40), collapse = " ")
#' perplexity(model, text, context_length = 128)   # random weights: about the vocabulary size
#' @export
perplexity <- function(model, texts, context_length = 0L, n_threads = 0L) {
  require_handle(model)
  if (!is.character(texts) || length(texts) == 0 || anyNA(texts)) {
    argument_error("texts", "a character vector without NA", texts)
  }
  context_length <- check_count(context_length, min = 0)
  n_threads <- check_count(n_threads, min = 0)
  r <- .Call(c_r_perplexity, model, as_utf8(paste(texts, collapse = "\n")), context_length, n_threads)
  structure(r$perplexity, nll = r$mean_nll, nll_error = r$nll_error, tokens = r$tokens,
            scored = r$scored, chunks = r$chunks, context_length = r$context_length)
}

#' Save a model to a GGUF file
#'
#' Writes the model's weights and metadata (hyper-parameters, vocabulary,
#' names, chat templates) to a GGUF file that [model_load()] reads back,
#' typically after [finetune()]. The weights are written as `type`: `"f32"`
#' (every tensor in 32-bit floats: exact, for training further), `"f16"`
#' (weight matrices in 16-bit floats, about half the size) or `"q8_0"`
#' (weight matrices quantized to 8 bits, about a quarter of F32, with
#' little loss); norms and other vectors stay F32. The file is written under
#' a temporary name beside `path` and renamed when complete, so it appears
#' whole or not at all.
#'
#' @param model A model handle from [model_load()].
#' @param path Where to write the file, a single string (`~` is expanded).
#' @param type The weights' type: `"f16"`, `"f32"` or `"q8_0"`.
#' @return `path`, invisibly.
#' @examplesIf tormaven::backend_available()
#' model <- model_load(tiny_model_path())
#' path <- tempfile(fileext = ".gguf")
#' model_save(model, path, type = "q8_0")
#' model_load(path)
#' unlink(path)
#' @export
model_save <- function(model, path, type = c("f16", "f32", "q8_0")) {
  require_handle(model)
  path <- check_path(path)
  type <- match.arg(type)
  .Call(c_r_model_save, model, path, type)
  invisible(path)
}
