# Training, saving and perplexity end to end on the real backend, with the
# tiny model (tied output: its layers and norms train) and, where a model
# whose numbers are not astronomical serves better, the demonstration model.

# A short text the tiny model learns within a few steps: 4 windows of 256
# tokens in all, so an epoch is 16 optimizer steps of 64 tokens.
fox <- rep("The quick brown fox jumps over the lazy dog.", 90)

test_that("a few training steps lower the loss, and the handle holds the trained model", {
  use_real_backend()
  model <- model_load(real_model_path())
  expect_no_match(format(model)[2], "trained", fixed = TRUE)
  before <- perplexity(model, fox, context_length = 128, n_threads = 1)
  curve <- finetune(model, fox, epochs = 2, learning_rate = 1e-3, batch = 64, validation = 0.25,
                    progress = FALSE, n_threads = 1)
  expect_s3_class(curve, "tormaven_training")
  expect_identical(curve$complete, c(TRUE, TRUE))
  expect_identical(curve$steps, c(12L, 12L))
  expect_lt(curve$train_loss[2], curve$train_loss[1])
  expect_lt(curve$validation_loss[2], curve$validation_loss[1])
  after <- perplexity(model, fox, context_length = 128, n_threads = 1)
  expect_lt(after, before / 1000)
  expect_match(format(model)[1], "tiny-chat.gguf")
  expect_match(format(model)[2], "(trained since it was loaded; model_save() writes it)", fixed = TRUE)
  expect_match(format(model)[4], "all F32")
})

test_that("a saved model loads back with the same outputs and metadata", {
  use_real_backend()
  model <- model_load(real_model_path())
  finetune(model, fox, epochs = 1, learning_rate = 1e-3, batch = 64, validation = 0,
           progress = FALSE, n_threads = 1)
  dir <- withr::local_tempdir()
  logits <- function(m) {
    ctx <- context_create(m, n_ctx = 128, n_threads = 1)
    out <- generate(ctx, "The quick", max_tokens = 6, temperature = 0, logprobs = 3)
    attr(out, "logprobs")
  }
  trained <- logits(model)
  for (type in c("f32", "f16", "q8_0")) {
    path <- file.path(dir, paste0(type, ".gguf"))
    expect_identical(model_save(model, path, type = type), path)
    loaded <- model_load(path)
    meta <- model_metadata(loaded)
    expect_identical(meta[["general.name"]], "tormaven tiny chat", label = type)
    expect_identical(meta[["tokenizer.chat_template"]],
                     model_metadata(model_load(real_model_path()))[["tokenizer.chat_template"]])
    expect_identical(meta[["llama.context_length"]], "512", label = type)
    if (type == "f32") {
      expect_identical(logits(loaded), trained)
    } else {
      # Rounded weights: the same greedy tokens, log-probabilities close.
      again <- logits(loaded)
      expect_identical(again$token, trained$token, label = type)
      expect_equal(again$logprob, trained$logprob, tolerance = 0.05, label = type)
    }
  }
  # A file is written whole or not at all: nothing is left beside it.
  expect_setequal(list.files(dir), c("f32.gguf", "f16.gguf", "q8_0.gguf"))
  expect_error(model_save(model, file.path(dir, "no-such-folder", "m.gguf")),
               "failed to save the model", fixed = TRUE)
})

test_that("models and texts that cannot be trained are errors saying why", {
  use_real_backend()
  dir <- withr::local_tempdir()
  model <- model_load(real_model_path())
  quantized <- file.path(dir, "q8.gguf")
  model_save(model, quantized, type = "q8_0")
  expect_error(finetune(model_load(quantized), fox, progress = FALSE),
               "the model's weights are quantized (token_embd.weight (q8_0)): training needs F32, F16 or BF16 weights",
               fixed = TRUE)
  bert <- file.path(dirname(real_model_path()), "tiny-bert.gguf")
  expect_error(finetune(model_load(bert), fox, progress = FALSE),
               "the model's architecture 'bert' cannot be trained here", fixed = TRUE)
  expect_error(finetune(model, "Too short.", progress = FALSE),
               "the texts give 5 tokens, fewer than one training window of 256 tokens",
               fixed = TRUE)
  expect_error(finetune(model, fox[1:20], validation = 0.5, progress = FALSE),
               "none left for training after the validation share", fixed = TRUE)
  expect_error(finetune(model, fox, validation = "Short.", progress = FALSE),
               "the validation texts give 3 tokens, fewer than one window of 256", fixed = TRUE)
  expect_error(finetune(model, fox, checkpoint = file.path(dir, "none", "c.gguf"), progress = FALSE),
               "cannot write the checkpoint", fixed = TRUE)
  expect_error(perplexity(model, "Too short.", context_length = 128),
               "the text gives 5 tokens; perplexity with a context of 128 needs at least 256", fixed = TRUE)
  # The model is the one it was.
  expect_match(format(model)[4], "F16")
})

test_that("a checkpoint holds the weights of the last complete epoch", {
  use_real_backend()
  dir <- withr::local_tempdir()
  model <- model_load(real_model_path())
  checkpoint <- file.path(dir, "checkpoint.gguf")
  finetune(model, fox, epochs = 1, learning_rate = 1e-3, batch = 64, validation = 0,
           checkpoint = checkpoint, progress = FALSE, n_threads = 1)
  expect_equal(perplexity(model_load(checkpoint), fox, context_length = 128, n_threads = 1),
               perplexity(model, fox, context_length = 128, n_threads = 1))
})

test_that("Ctrl-C stops training after a complete step and keeps a usable model", {
  use_real_backend()
  skip_on_os("windows")
  child <- interrupt_child(
    setup = c(sprintf("fox <- rep(%s, 400)", deparse(fox[1])),
              "curve <- NULL"),
    work = paste("curve <- finetune(model, fox, epochs = 50, learning_rate = 1e-3, batch = 64,",
                 "validation = 0, progress = FALSE, n_threads = 1)"),
    after = paste("ctx <- context_create(model, n_ctx = 128, n_threads = 1);",
                  "paste(nrow(curve), tail(curve$complete, 1), grepl('F32', format(model)[4]),",
                  "nchar(generate(ctx, 'The quick', max_tokens = 4, temperature = 0)) > 0)"))
  result <- interrupt_after(child, delay = 4)
  expect_identical(result$outcome, "finished", info = paste(result$errors, collapse = "\n"))
  fields <- strsplit(trimws(result$after), " ")[[1]]
  expect_identical(fields[2:4], c("FALSE", "TRUE", "TRUE"))
  expect_lt(as.integer(fields[1]), 50)
  expect_true(any(grepl("Training stopped in epoch", result$errors)))
})

test_that("perplexity() gives the numbers of llama.cpp's perplexity tool", {
  use_real_backend()
  tools <- reference_tools()
  text <- c(fox[1:60], "Sphinx of black quartz, judge my vow.", fox[1:40])
  file <- withr::local_tempfile(fileext = ".txt")
  writeLines(text, file)
  for (case in list(list(real_model_path(), 128L), list(demo_model_path(), 256L))) {
    ours <- perplexity(model_load(case[[1]]), text, context_length = case[[2]], n_threads = 1)
    out <- system2(file.path(tools, "llama-perplexity"),
                   c("-m", shQuote(case[[1]]), "-f", shQuote(file), "-c", case[[2]], "-b", case[[2]],
                     "-t", "1"), stdout = TRUE, stderr = TRUE)
    final <- regmatches(out, regexec("Final estimate: PPL = ([0-9.e+]+) \\+/- ([0-9.e+]+)", out))
    final <- as.numeric(unlist(Filter(length, final))[2:3])
    expect_equal(as.numeric(ours), final[1], tolerance = 1e-4, label = basename(case[[1]]))
    expect_equal(as.numeric(ours) * attr(ours, "nll_error"), final[2], tolerance = 1e-3,
                 label = basename(case[[1]]))
    expect_identical(attr(ours, "chunks"), as.double(length(tokenize(model_load(case[[1]]),
                                                              paste(text, collapse = "\n"))) %/% case[[2]]))
  }
})

release_real_handles()
