# Quantizing on the real backend: the tiny model to several types, the
# output written whole or not at all, Ctrl-C during a larger model's run.

test_that("quantize_model() writes a smaller model that loads and generates", {
  use_real_backend()
  source_size <- file.size(real_model_path())
  dir <- tempfile("quantized-")
  dir.create(dir)
  for (type in c("Q8_0", "q4_k_m", "Q4_0", "F16", "COPY")) {
    out <- file.path(dir, paste0(type, ".gguf"))
    expect_identical(quantize_model(real_model_path(), out, type, threads = 1, show_progress = FALSE),
                     enc2utf8(out))
    size <- file.size(out)
    if (type %in% c("F16", "COPY")) expect_equal(size, source_size, tolerance = 0.05, info = type)
    else expect_lt(size, 0.75 * source_size, label = type)
    model <- model_load(out)
    text <- generate(context_create(model, n_ctx = 64, n_threads = 1), "Hello", max_tokens = 3,
                     temperature = 0)
    expect_identical(attr(text, "n_generated_tokens"), 3L, info = type)
  }
  expect_identical(list.files(dir), paste0(c("COPY", "F16", "Q4_0", "Q8_0", "q4_k_m"), ".gguf"))
  # Progress: one report per tensor and a last one with everything done.
  seen <- list()
  relay <- function(done, total) {
    seen[[length(seen) + 1]] <<- c(done, total)
    TRUE
  }
  .Call(tormaven:::c_r_quantize_model, real_model_path(), file.path(dir, "p.gguf"), "Q8_0", 1L, relay)
  seen <- do.call(rbind, seen)
  expect_identical(seen[nrow(seen), ], rep(seen[1, 2], 2))
  expect_true(all(diff(seen[, 1]) >= 0))
  # A progress function that fails stops the work and leaves nothing.
  expect_error(.Call(tormaven:::c_r_quantize_model, real_model_path(), file.path(dir, "stop.gguf"),
                     "Q8_0", 1L, function(done, total) if (done >= 3) "enough" else TRUE),
               "enough")
  expect_false(file.exists(file.path(dir, "stop.gguf")))
  expect_identical(list.files(dir, pattern = "part-"), character())
  unlink(dir, recursive = TRUE)
  release_real_handles()
})

test_that("quantize_model() refuses what it cannot do, leaving any old output untouched", {
  use_real_backend()
  out <- tempfile(fileext = ".gguf")
  writeLines("old", out)
  cases <- list(
    list(args = list(real_model_path(), out, "Q9_K"), message = "unknown quantization type 'Q9_K' \\(known: Q4_0"),
    list(args = list(tempfile(), out), message = "`input` must be an existing model file"),
    list(args = list(test_path("helper-real.R"), out), message = "not a GGUF|GGUF"),
    list(args = list(real_model_path(), file.path(tempfile(), "x.gguf")), message = "cannot write"),
    list(args = list(real_model_path(), out, "Q8_0", threads = -1), message = "`threads`"))
  for (case in cases) {
    expect_error(do.call(quantize_model, c(case$args, show_progress = FALSE)), case$message,
                 info = case$message)
  }
  expect_identical(readLines(out), "old")
  types <- quantize_types()
  expect_true(all(c("Q4_K_M", "Q8_0", "F16", "COPY") %in% types$type))
  expect_match(types$description[types$type == "Q4_K_M"], "Q4_K - Medium")
  unlink(out)
})

test_that("Ctrl-C stops quantizing promptly and leaves no file", {
  skip_on_os("windows")
  use_real_backend()
  skip_if_not_installed("processx")
  large <- large_model_path()
  dir <- tempfile("quantize-interrupt-")
  dir.create(dir)
  out <- file.path(dir, "q.gguf")
  child <- interrupt_child(setup = sprintf("out <- %s", deparse(out)),
                           work = sprintf("quantize_model(%s, out, 'Q4_K_M', threads = 1, show_progress = FALSE)",
                                          deparse(large)),
                           after = "length(list.files(dirname(out)))", model = FALSE)
  got <- interrupt_after(child, delay = 1,
                         until = function() length(list.files(dir, pattern = "part-")) > 0)
  info <- paste(c(got$output, got$errors), collapse = "\n")
  expect_identical(got$outcome, "interrupt", info = info)
  # One tensor of the large model is the longest wait; generous bound.
  expect_lt(got$latency, 10)
  expect_identical(got$after, "0 ")
  unlink(dir, recursive = TRUE)
})
