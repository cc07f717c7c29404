# Starting and stopping the backend, its verbosity, loading models, creating
# contexts, and the handles these make and their finalizers.

# A null external pointer carrying `handle`'s attributes: what a handle is
# expected to look like apart from its address.
null_like <- function(handle) {
  null <- methods::new("externalptr")
  attributes(null) <- attributes(handle)
  null
}

test_that("backend_init calls the backend and reports its failure", {
  fresh_fake()
  expect_null(.Call(tormaven:::c_r_backend_init))
  expect_identical(fake_fns(), "backend_init")
  fake_script("backend_init", code = 1L, err = "cannot start: 50% done")
  expect_error(backend_init(), "cannot start: 50% done", fixed = TRUE)
  fake_script("backend_init", code = 1L)
  expect_error(backend_init(), unknown_error, fixed = TRUE)
  expect_identical(fake_fns(), rep("backend_init", 3))
})

test_that("backend_free never fails and calls the backend only when one is loaded", {
  fresh_fake()
  model <- fake_model()
  expect_null(.Call(tormaven:::c_r_backend_free))
  expect_null(backend_free())
  # Live handles are left alone.
  expect_identical(fake_fns(), c("model_load", "backend_free", "backend_free"))
  expect_identical(token_bos(model), 1L)
  backend_unload()
  fake_reset()
  expect_null(.Call(tormaven:::c_r_backend_free))
  expect_null(.Call(tormaven:::c_r_backend_free))
  expect_identical(fake_log(), list())
  use_fake()
})

test_that("backend_free before any backend was ever loaded returns NULL", {
  child <- run_child(c(
    "suppressPackageStartupMessages(library(tormaven))",
    "r1 <- .Call(tormaven:::c_r_backend_free)",
    "r2 <- .Call(tormaven:::c_r_backend_free)",
    "cat('results:', is.null(r1), is.null(r2), '\\n')"
  ))
  expect_identical(child$status, 0L)
  expect_identical(trimws(child$output), "results: TRUE TRUE")
})

test_that("set_verbosity passes the level on as a 32-bit integer", {
  fresh_fake()
  cases <- list(
    list(-5L, -5L), list(0L, 0L), list(4L, 4L), list(2.9, 2L), list(-2.9, -2L),
    list(TRUE, 1L), list(.Machine$integer.max, .Machine$integer.max),
    list(NA, NA_integer_), list(NA_integer_, NA_integer_), list(NA_real_, NA_integer_)
  )
  for (case in cases) {
    fake_reset()
    label <- deparse(case[[1]])
    expect_null(.Call(tormaven:::c_r_set_verbosity, case[[1]]), label = label)
    expect_identical(fake_log("set_verbosity")[[1]]$level, case[[2]], label = label)
  }
  fake_reset()
  expect_error(.Call(tormaven:::c_r_set_verbosity, 1:2), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_set_verbosity, integer()), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_set_verbosity, "3"),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
  expect_identical(fake_log(), list())
})

test_that("model_load and model_load_safe hand their converted arguments on in order", {
  fresh_fake()
  utf8 <- "mod\u00e8le.gguf"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  cases <- list(
    list(args = list("model.gguf", 0L, TRUE, FALSE),
         logged = list("model.gguf", 0L, TRUE, FALSE)),
    list(args = list(utf8, 99.9, 0L, 2L), logged = list(utf8, 99L, FALSE, TRUE)),
    list(args = list(latin1, -3L, NA, 0.5), logged = list(latin1, -3L, TRUE, TRUE)),
    list(args = list(NA_character_, NA_integer_, 0, -1),
         logged = list("NA", NA_integer_, FALSE, TRUE))
  )
  for (case in cases) {
    label <- deparse(case$args)
    for (safe in c(FALSE, TRUE)) {
      fake_reset()
      fn <- if (safe) "model_load_safe" else "model_load"
      args <- case$args
      if (safe) args <- c(args, list(0L, -7.5))
      routine <- if (safe) tormaven:::c_r_model_load_safe else tormaven:::c_r_model_load
      model <- do.call(.Call, c(list(routine), args))
      expect_s3_class(model, "tormaven_model")
      # (The model of the previous round may be released meanwhile.)
      log <- fake_log(fn)
      expect_length(log, 1)
      call <- log[[1]]
      expect_identical(call$fn, fn, label = label)
      # The model string's bytes arrive as R holds them.
      expect_identical(charToRaw(call$model), charToRaw(args[[1]]), label = label)
      loaded_as <- c("n_gpu_layers", "use_mmap", "use_mlock")
      expect_identical(call[loaded_as], setNames(case$logged[2:4], loaded_as), label = label)
      if (safe) {
        expect_identical(call[c("check_memory", "reserve_mb")],
                         list(check_memory = FALSE, reserve_mb = -7L))
      }
      expect_identical(fake_address(model), call$out, label = label)
    }
  }
})

test_that("a failed model load makes no handle and releases nothing", {
  fresh_fake()
  for (fn in c("model_load", "model_load_safe")) {
    fake_reset()
    live_before <- fake_live()
    fake_script(fn, code = 2L, err = "no such model: %s")
    load <- if (fn == "model_load") model_load else model_load_safe
    expect_error(load("missing.gguf"), "no such model: %s", fixed = TRUE, label = fn)
    gc()
    expect_identical(fake_fns(), fn, label = fn)
    expect_null(fake_log(fn)[[1]]$out, label = fn)
    expect_identical(setdiff(fake_live(), live_before), character(), label = fn)
  }
})

test_that("a model path of two strings is refused before the backend is called", {
  fresh_fake()
  message <- "Expecting a single string value: [type=character; extent=2]."
  expect_error(.Call(tormaven:::c_r_model_load, c("a.gguf", "b.gguf"), 0L, TRUE, FALSE),
               message, fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_model_load_safe, c("a.gguf", "b.gguf"), 0L, TRUE, FALSE,
                     TRUE, 0L), message, fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_model_load, 1, 0L, TRUE, FALSE),
               "Expecting a single string value: [type=double; extent=1].", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_model_load, character(), 0L, TRUE, FALSE),
               "Expecting a single string value: [type=character; extent=0].", fixed = TRUE)
  # model_load() checks its path in R first (see test-rapi.R).
  expect_error(model_load(1), "`path` must be a single string", fixed = TRUE)
  expect_identical(fake_log(), list())
})

test_that("context_create passes the model pointer and its converted arguments", {
  fresh_fake()
  model <- fake_model()
  fake_reset()
  context <- .Call(tormaven:::c_r_context_create, model, 2048L, 3.9, NA, TRUE)
  expect_s3_class(context, "tormaven_context")
  call <- fake_log("context_create")[[1]]
  expect_identical(call$model, fake_address(model))
  expect_identical(call[c("n_ctx", "n_batch", "n_threads", "n_seq_max")],
                   list(n_ctx = 2048L, n_batch = 3L, n_threads = NA_integer_, n_seq_max = 1L))
  expect_identical(call$out, fake_address(context))
  expect_identical(fake_fns(), "context_create")
})

test_that("context_create converts its arguments in order after the model handle", {
  fresh_fake()
  model <- fake_model()
  restored <- unserialize(serialize(model, NULL))
  fake_reset()
  # The R function checks the handle first too.
  expect_error(context_create(restored, n_ctx = c(1L, 2L)), invalid_model, fixed = TRUE)
  expect_identical(fake_log(), list())
  expect_error(.Call(tormaven:::c_r_context_create, model, 0L, 1:2, "x", 0L),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_context_create, model, 0L, 0L, 0L, "x"),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
  fake_script("context_create", code = 5L, err = "context too large")
  expect_error(context_create(model), "context too large", fixed = TRUE)
  expect_null(fake_log("context_create")[[1]]$out)
  expect_identical(fake_fns(), "context_create")
})

test_that("handles carry their class and nothing else", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  cases <- list(model = list(model, "tormaven_model"), context = list(context, "tormaven_context"))
  for (label in names(cases)) {
    handle <- cases[[label]][[1]]
    expect_identical(typeof(handle), "externalptr", label = label)
    expect_identical(attributes(handle), list(class = cases[[label]][[2]]), label = label)
    # The serialized form holds the tag, the protected value and the
    # attributes but not the address: equal to a bare null pointer with the
    # same class means tag and protected value are NULL.
    bare <- structure(methods::new("externalptr"), class = cases[[label]][[2]])
    expect_identical(serialize(handle, NULL), serialize(bare, NULL), label = label)
  }
})

test_that("handles print their class, and say when they are released", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  expect_output(expect_identical(print(model), model), "<tormaven_model>", fixed = TRUE)
  expect_false(grepl("released", capture.output(print(model))))
  expect_output(print(context), "<tormaven_context>", fixed = TRUE)
  expect_false(grepl("released", capture.output(print(context))))
  expect_output(print(unserialize(serialize(model, NULL))), "<tormaven_model> (released)",
                fixed = TRUE)
  expect_output(print(unserialize(serialize(context, NULL))), "<tormaven_context> (released)",
                fixed = TRUE)
})

test_that("collecting a handle releases its backend object exactly once", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  model_ptr <- fake_address(model)
  context_ptr <- fake_address(context)
  rm(context)
  gc()
  expect_identical(fake_fns(), c("model_load", "context_create", "context_free"))
  expect_identical(fake_log("context_free")[[1]][c("ptr", "known")],
                   list(ptr = context_ptr, known = TRUE))
  rm(model)
  gc()
  gc()
  expect_identical(fake_fns(), c("model_load", "context_create", "context_free", "model_free"))
  expect_identical(fake_log("model_free")[[1]][c("ptr", "known")],
                   list(ptr = model_ptr, known = TRUE))
  expect_false(any(c(model_ptr, context_ptr) %in% fake_live()))
})

test_that("a handle collected after the backend was unloaded makes no backend call", {
  fresh_fake()
  local({
    model <- fake_model()
    context <- fake_context(model)
    NULL
  })
  fake_reset()
  backend_unload()
  gc()
  use_fake()
  expect_identical(fake_log(), list())
})

test_that("a null model or context reported as success gives refused handles that release nothing", {
  fresh_fake()
  fake_script("model_load", null_out = 1L)
  model <- model_load("model.gguf")
  expect_s3_class(model, "tormaven_model")
  expect_null(fake_address(model))
  gc()
  fake_reset()
  checks <- list(
    token_bos = function() token_bos(model),
    context_create = function() context_create(model)
  )
  for (label in names(checks)) {
    expect_error(checks[[label]](), invalid_model, fixed = TRUE, label = label)
  }
  live_model <- fake_model()
  fake_script("context_create", null_out = 1L)
  context <- fake_context(live_model)
  expect_null(fake_address(context))
  fake_reset()
  expect_error(.Call(tormaven:::c_r_generate, context, 1:3, 1L, 1L, 0.5, 0.5, 1L, 0.5, 1L),
               invalid_context, fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_generate_parallel, context, "x", 1L, 1L, 0.5, 0.5, 1L,
                     0.5, 1L, FALSE), invalid_context, fixed = TRUE)
  # Collecting them releases nothing.
  rm(model, context)
  gc()
  expect_identical(fake_log(), list())
})

test_that("handles still live when R exits are released without trouble", {
  fake <- fake_library("full")
  log_file <- tempfile()
  child <- run_child(c(
    "args <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(tormaven))",
    "dll <- dyn.load(args[1])",
    # R runs exit finalizers newest first, so this one, registered before the
    # handles exist, runs after theirs and sees what they released.
    "keeper <- new.env()",
    "invisible(reg.finalizer(keeper, function(e) {",
    "  calls <- .Call(getNativeSymbolInfo('fake_log', dll))",
    "  writeLines(vapply(calls, function(r) paste(r$fn, r$ptr), ''), args[2])",
    "}, onexit = TRUE))",
    "backend_load(args[1])",
    "model <- model_load('model.gguf')",
    "context <- context_create(model)",
    "ptrs <- .Call(getNativeSymbolInfo('fake_live', dll))",
    "cat('live:', length(ptrs), '\\n')"
  ), c(fake, log_file))
  expect_identical(child$status, 0L)
  expect_identical(trimws(child$output), "live: 2")
  calls <- readLines(log_file)
  released <- calls[grepl("_free ", calls)]
  expect_setequal(sub(" .*", "", released), c("model_free", "context_free"))
  unlink(log_file)
})
