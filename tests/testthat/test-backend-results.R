# The rules every routine follows for what a fallible backend call gives back,
# one table keyed by routine: a failure reports the backend's own text (a
# percent sign unchanged) or the stock text, and releases nothing; a required
# text that is missing is an error; a text result is copied byte for byte,
# marked native, and handed back once with its own pointer.

# Valid arguments of each kind of the routine list, so that a call reaches
# the backend.
valid_arguments <- function(name, model, context) {
  kinds <- routine_table()
  values <- list(model = model, context = context, str = "x", int = 1L, dbl = 0.5, lgl = TRUE,
                 ids = 1:2, tmpl = NULL, messages = list(list(role = "user", content = "x")),
                 prompts = c("a", "b"), fn = NULL)
  values[kinds$args[[match(name, kinds$name)]]]
}

call_valid <- function(name, model, context) {
  do.call(.Call, c(list(getNativeSymbolInfo(name, "tormaven")),
                   valid_arguments(name, model, context)))
}

# Routine, the backend function it calls, and the error for a missing text
# (for routines whose result is one backend text).
results <- list(
  list(routine = "c_r_backend_init", fn = "backend_init"),
  list(routine = "c_r_model_load", fn = "model_load"),
  list(routine = "c_r_model_load_safe", fn = "model_load_safe"),
  list(routine = "c_r_context_create", fn = "context_create"),
  list(routine = "c_r_download_model", fn = "download_model"),
  list(routine = "c_r_resolve_model", fn = "resolve_model", null = "Failed to resolve model path"),
  list(routine = "c_r_tokenize", fn = "tokenize"),
  list(routine = "c_r_detokenize", fn = "detokenize",
       null = "Unexpected NULL string for: detokenize result"),
  list(routine = "c_r_apply_chat_template", fn = "apply_chat_template",
       null = "Unexpected NULL string for: chat template result"),
  list(routine = "c_r_generate", fn = "generate", null = "Unexpected NULL string for: generate result"),
  list(routine = "c_r_generate_parallel", fn = "generate_parallel"),
  list(routine = "c_r_token_get_text", fn = "token_get_text",
       null = "Unexpected NULL string for: token text"),
  list(routine = "c_r_model_metadata", fn = "model_metadata")
)

test_that("a backend failure gives its own text or the stock one, and nothing is released", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  live_before <- fake_live()
  failures <- list(
    list(script = list(code = 3L, err = "failed at 100%: %s %d %n"),
         message = "failed at 100%: %s %d %n"),
    list(script = list(code = -1L), message = unknown_error))
  for (row in results) {
    for (failure in failures) {
      fake_reset()
      do.call(fake_script, c(list(row$fn), failure$script))
      expect_error(call_valid(row$routine, model, context), failure$message, fixed = TRUE,
                   label = row$routine)
      expect_identical(backend_calls(), row$fn, label = row$routine)
      expect_length(new_live(live_before), 0)
    }
  }
})

test_that("success without the text a routine returns is an error, and nothing is released", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  for (row in Filter(function(row) !is.null(row$null), results)) {
    fake_reset()
    fake_script(row$fn, text = NA_character_)
    expect_error(call_valid(row$routine, model, context), row$null, fixed = TRUE,
                 label = row$routine)
    expect_identical(backend_calls(), row$fn, label = row$routine)
  }
})

test_that("a text result is copied byte for byte, marked native, and released once", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  live_before <- fake_live()
  texts <- list(plain = "caf\u00e9 100% %s", empty = "",
                long = strrep("\u65e5\u672c", 5000))
  for (row in Filter(function(row) !is.null(row$null), results)) {
    for (label in names(texts)) {
      what <- paste(row$routine, label)
      fake_reset()
      fake_script(row$fn, text = texts[[label]])
      out <- call_valid(row$routine, model, context)
      expect_identical(charToRaw(out), charToRaw(texts[[label]]), label = what)
      expect_identical(Encoding(out), "unknown", label = what)
      expect_null(attributes(out), label = what)
      expect_identical(backend_calls(), c(row$fn, "free_string"), label = what)
      freed <- fake_log("free_string")[[1]]
      expect_identical(freed$ptr, fake_log(row$fn)[[1]]$out, label = what)
      expect_true(freed$known, label = what)
      expect_length(new_live(live_before), 0)
    }
  }
})

test_that("a backend message longer than R's error buffer reaches R whole", {
  fresh_fake()
  model <- fake_model()
  long <- paste0(strrep("0123456789%s%d ", 2000), "end")   # 30003 bytes
  fake_script("detokenize", code = 1L, err = long)
  error <- tryCatch(.Call(tormaven:::c_r_detokenize, model, 1L), error = identity)
  expect_s3_class(error, "error")
  expect_identical(conditionMessage(error), long)
  # A failure raised through the R function names it, as R's own errors do.
  fake_script("backend_init", code = 1L, err = long)
  error <- tryCatch(backend_init(), error = identity)
  expect_identical(conditionMessage(error), long)
  expect_identical(conditionCall(error), quote(backend_init()))
  # R stays usable.
  fake_reset()
  expect_identical(.Call(tormaven:::c_r_detokenize, model, 1L), "detokenized")
})

collect_file_handles()
