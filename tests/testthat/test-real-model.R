# Models, contexts, metadata and memory through the real backend (llama.cpp)
# with the tiny model.

test_that("the tiny model loads, plain and with the memory check, and makes contexts", {
  use_real_backend()
  model <- model_load(real_model_path())
  expect_s3_class(model, "tormaven_model")
  expect_output(print(model), "<tormaven_model>", fixed = TRUE)
  safe <- model_load_safe(real_model_path(), check_memory = TRUE, reserve_mb = 0L)
  expect_s3_class(safe, "tormaven_model")
  unchecked <- model_load_safe(real_model_path(), check_memory = FALSE, reserve_mb = 2e9)
  expect_s3_class(unchecked, "tormaven_model")
  for (args in list(list(), list(n_ctx = 256L, n_batch = 64L, n_threads = 1L, n_seq_max = 2L))) {
    context <- do.call(context_create, c(list(model), args))
    expect_s3_class(context, "tormaven_context")
  }
  # Every model handle works on its own.
  expect_identical(tokenize(safe, "Hello"), tokenize(model, "Hello"))
  expect_identical(tokenize(unchecked, "Hello"), c(1L, 15043L))
})

test_that("model_load_safe refuses a model whose need and reserve exceed the memory", {
  use_real_backend()
  path <- real_model_path()
  estimate <- estimate_model_memory(path)
  reserve <- 2000000000L   # MiB: far beyond any machine
  expected <- sprintf(
    "not enough memory to load '%s': the model needs about %.1f MiB plus a reserve of %.1f MiB (%.1f MiB in all), but only ",
    path, estimate / 2^20, reserve, estimate / 2^20 + reserve)
  expect_error(model_load_safe(path, check_memory = TRUE, reserve_mb = reserve),
               expected, fixed = TRUE)
})

test_that("bad model files give R errors naming the file", {
  use_real_backend()
  dir <- tempfile("bad-models-")
  dir.create(dir)
  text_file <- file.path(dir, "text.gguf")
  writeLines("plain text, not a model", text_file)
  truncated <- file.path(dir, "truncated.gguf")
  writeBin(readBin(real_model_path(), "raw", 100000L), truncated)
  missing <- file.path(dir, "missing.gguf")
  cases <- list(
    list(label = "missing file", path = missing,
         load = paste0("model file '", missing, "' cannot be opened: No such file or directory")),
    list(label = "text file named .gguf", path = text_file,
         load = paste0("'", text_file, "' is not a GGUF model file"),
         estimate = paste0("'", text_file, "' is not a GGUF model file")),
    list(label = "truncated copy of the model", path = truncated,
         load = paste0("failed to load model from '", truncated,
                       "': the file is corrupt, truncated or of an unsupported kind"),
         estimate = paste0("cannot read the GGUF header of '", truncated,
                           "': the file is corrupt or truncated")))
  for (case in cases) {
    expect_error(model_load(case$path), case$load, fixed = TRUE, info = case$label)
    expect_error(model_load_safe(case$path, check_memory = FALSE), case$load, fixed = TRUE,
                 info = case$label)
    expect_error(estimate_model_memory(case$path), case$path, fixed = TRUE, info = case$label)
    if (!is.null(case$estimate)) {
      expect_error(estimate_model_memory(case$path), case$estimate, fixed = TRUE, info = case$label)
      # The memory check reads the header first, so it reports the same fault.
      expect_error(model_load_safe(case$path), case$estimate, fixed = TRUE, info = case$label)
    }
  }
  unlink(dir, recursive = TRUE)
})

test_that("the metadata holds the tiny model's name, architecture and template", {
  use_real_backend()
  meta <- model_metadata(real_model())
  expect_type(meta, "character")
  expect_false(is.null(names(meta)))
  expect_false(anyDuplicated(names(meta)) > 0)
  expect_identical(meta[["general.name"]], "tormaven tiny chat")
  expect_identical(meta[["general.architecture"]], "llama")
  expect_identical(meta[["llama.context_length"]], "512")
  expect_identical(meta[["llama.block_count"]], "2")
  expect_match(meta[["tokenizer.chat_template"]], "<|im_start|>", fixed = TRUE)
  expect_identical(unname(Encoding(meta)), rep("unknown", length(meta)))
})

test_that("the memory estimate exceeds the file size, and the memory check answers both ways", {
  use_real_backend()
  estimate <- estimate_model_memory(real_model_path())
  expect_type(estimate, "double")
  expect_gt(estimate, file.size(real_model_path()))
  # Tensors plus the cache of a 512-token context plus a fixed 64 MiB.
  expect_gt(estimate, 64 * 2^20)
  expect_lt(estimate, 64 * 2^20 + 64 * file.size(real_model_path()))
  expect_true(check_memory_available(1))
  expect_true(check_memory_available(0))
  expect_false(check_memory_available(2^63))
})

test_that("dropping a model before its context, then the context, crashes nothing", {
  use_real_backend()
  model <- model_load(real_model_path())
  context <- context_create(model, n_ctx = 256L, n_threads = 1L)
  ids <- tokenize(model, "Once upon a time")
  rm(model)
  gc()
  # The context keeps the model alive: generation still runs on it.
  text <- generate(context, ids, max_tokens = 4L, temperature = 0)
  expect_type(text, "character")
  expect_true(validUTF8(text))
  rm(context)
  gc()
  # And the backend still serves new handles afterwards.
  again <- model_load(real_model_path())
  expect_identical(tokenize(again, "Once upon a time"), ids)
})

release_real_handles()
