# What every .Call routine shares: registration, the backend-loaded test,
# the handle tests, backend-failure errors and argument conversions.

# Every registered routine, in registration order, from the one routine list.
routines <- routine_table()
routines$checks_loaded <- routines$loaded %in% c("first", "extension")

# Routines over extensions meet the extension check before the handle test;
# the fake has none of their extensions, so they are covered by their own test below.
with_handle <- routines[routines$handle != "none" & routines$loaded == "first", ]

# A value that no conversion accepts (a symbol), for arguments that must not
# be looked at.
unconvertible <- as.name("not_a_value")

# Calls routine `name` with `first` as its first argument (if it takes any)
# and `rest` for all the others.
call_routine <- function(name, first = unconvertible, rest = unconvertible) {
  n <- routines$nargs[routines$name == name]
  args <- if (n == 0) list() else c(list(first), rep(list(rest), n - 1))
  do.call(.Call, c(list(getNativeSymbolInfo(name, "tormaven")), args), quote = TRUE)
}

# Expects every routine that takes a handle to refuse each value that
# `values(kind)` gives for the kind of its handle, with that kind's message,
# before any backend call.
expect_handles_refused <- function(values) {
  for (i in seq_len(nrow(with_handle))) {
    name <- with_handle$name[i]
    kind <- with_handle$handle[i]
    expected <- if (kind == "model") invalid_model else invalid_context
    cases <- values(kind)
    for (label in names(cases)) {
      expect_error(call_routine(name, cases[[label]]), expected, fixed = TRUE,
                   label = paste(name, label))
    }
  }
  expect_identical(fake_log(), list())
}

# A copy of `handle` whose address is null, as R restores one from a saved
# workspace.
restored <- function(handle) unserialize(serialize(handle, NULL))

# The contract the package's R code is built on, written out apart from the
# routine list: the first 35 routines, in this order, with these argument
# counts.
contract <- c(
  c_tormaven_api_init = 1L, c_tormaven_api_reset = 0L, c_r_backend_init = 0L,
  c_r_backend_free = 0L, c_r_model_load = 4L, c_r_model_load_safe = 6L,
  c_r_context_create = 5L, c_r_estimate_model_memory = 1L, c_r_check_memory_available = 1L,
  c_r_download_model = 3L, c_r_resolve_model = 1L, c_r_tokenize = 3L, c_r_detokenize = 2L,
  c_r_apply_chat_template = 4L, c_r_generate = 9L, c_r_generate_parallel = 10L,
  c_r_token_get_text = 2L, c_r_token_bos = 1L, c_r_token_eos = 1L, c_r_token_sep = 1L,
  c_r_token_nl = 1L, c_r_token_pad = 1L, c_r_token_eot = 1L, c_r_add_bos_token = 1L,
  c_r_add_eos_token = 1L, c_r_token_fim_pre = 1L, c_r_token_fim_mid = 1L,
  c_r_token_fim_suf = 1L, c_r_token_get_attr = 2L, c_r_token_get_score = 2L,
  c_r_token_is_eog = 2L, c_r_token_is_control = 2L, c_r_tokenize_test = 1L,
  c_r_set_verbosity = 1L, c_r_model_metadata = 1L)

test_that("the first 35 registered routines are the contract's, with its argument counts", {
  registered <- getDLLRegisteredRoutines("tormaven")$.Call
  first <- registered[seq_along(contract)]
  expect_identical(names(first), names(contract))
  expect_identical(vapply(first, function(r) r$numParameters, 0L), contract)
  # Each is the C function r_<name> (c_r_generate: r_generate,
  # c_tormaven_api_init: r_tormaven_api_init), except the two that bear
  # their registered names.
  own <- names(contract) %in% c("c_r_download_model", "c_r_resolve_model")
  fns <- routines$fn[seq_along(contract)]
  expect_identical(fns[own], names(contract)[own])
  expect_identical(fns[!own], sub("^c_(r_)?", "r_", names(contract)[!own]))
})

test_that("the routines are registered with their argument counts, in order", {
  registered <- getDLLRegisteredRoutines("tormaven")$.Call
  expect_identical(names(registered), routines$name)
  expect_identical(unname(vapply(registered, function(r) r$name, "")), routines$name)
  expect_identical(unname(vapply(registered, function(r) r$numParameters, 0L)), routines$nargs)
  # Each is registered as its C function with c_ in front (r_tormaven_api_init
  # as c_tormaven_api_init), except the two that bear their registered names.
  own_name <- routines$name == routines$fn
  expect_identical(routines$name[own_name], c("c_r_download_model", "c_r_resolve_model"))
  expect_identical(routines$name[!own_name],
                   paste0("c_", sub("^r_tormaven_", "tormaven_", routines$fn[!own_name])))
  # Routines can also be named by a string, and looked up dynamically.
  expect_null(.Call("c_r_backend_free", PACKAGE = "tormaven"))
  expect_true(getLoadedDLLs()[["tormaven"]][["dynamicLookup"]])
})

test_that("without a backend every routine stops with the not-loaded error first", {
  states <- list(
    "after reset" = function() backend_unload(),
    "after a failed open" = function() try(backend_load(tempfile()), silent = TRUE),
    "after a library with a missing function" =
      function() try(backend_load(fake_library("missing_one")), silent = TRUE)
  )
  for (state in names(states)) {
    use_fake()
    model <- fake_model()
    gc()
    fake_reset()
    states[[state]]()
    for (name in routines$name[routines$checks_loaded]) {
      label <- paste(name, state)
      # Invalid handle and arguments: the backend-loaded test comes first.
      expect_error(call_routine(name, 1L), not_loaded, fixed = TRUE, label = label)
      expect_error(call_routine(name, NULL), not_loaded, fixed = TRUE, label = label)
      # A live handle does not get past it either.
      expect_error(call_routine(name, model), not_loaded, fixed = TRUE, label = label)
    }
    expect_identical(fake_log(), list(), label = state)
    # A load brings every routine back.
    use_fake()
    expect_identical(call_routine("c_r_token_bos", model), 1L, label = state)
  }
})

test_that("a handle with a null address is refused before any other argument is read", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  dead <- list(
    "restored model" = restored(model),
    "restored context" = restored(context),
    "null pointer with the model class" =
      structure(methods::new("externalptr"), class = "tormaven_model"),
    "null pointer with the context class" =
      structure(methods::new("externalptr"), class = "tormaven_context")
  )
  gc()  # handles dropped earlier are released now, not during the checks
  fake_reset()
  expect_handles_refused(function(kind) dead[grepl(kind, names(dead))])
  # The live handles the dead ones were copied from still work.
  expect_identical(token_bos(model), 1L)
})

test_that("values that are not handles of the right kind are refused without a crash", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  # A live external pointer that is not a handle at all.
  foreign <- getNativeSymbolInfo("fake_log", fake_dll())$address
  not_handles <- list(number = 1, integer = 7L, string = "model", `NULL` = NULL,
                      list = list(model), `a function` = identity, foreign = foreign)
  gc()
  fake_reset()
  expect_handles_refused(function(kind) {
    c(not_handles, list(`the other kind of handle` = if (kind == "model") context else model))
  })
  expect_identical(token_bos(model), 1L)
})

test_that("a backend failure reports the backend's own text, or a stock text when it gave none", {
  fresh_fake()
  cases <- list(
    list(err = "100% failed: %s %d %n", expected = "100% failed: %s %d %n"),
    list(err = "plain failure", expected = "plain failure"),
    list(err = NULL, expected = unknown_error)
  )
  for (case in cases) {
    fake_script("backend_init", code = 7L, err = case$err)
    expect_error(backend_init(), case$expected, fixed = TRUE, label = case$expected)
    fake_script("context_create", code = -1L, err = case$err)
    expect_error(context_create(fake_model()), case$expected, fixed = TRUE,
                 label = case$expected)
  }
  # A message stored on success is not an error.
  fake_script("backend_init", code = 0L, err = "ignored", err_always = 1L)
  expect_null(.Call(tormaven:::c_r_backend_init))
})

test_that("a conversion failure is an R error and leaves R usable", {
  fresh_fake()
  for (i in 1:50) {
    expect_error(.Call(tormaven:::c_r_set_verbosity, c(1L, 2L)),
                 "Expecting a single value: [extent=2].", fixed = TRUE)
  }
  expect_identical(fake_log(), list())
  expect_null(set_verbosity(3L))
  expect_identical(fake_log("set_verbosity")[[1]]$level, 3L)
})

test_that("the first bad argument in argument order is the one reported", {
  fresh_fake()
  good <- list("model.gguf", 0L, TRUE, FALSE, TRUE, 512L)
  bad <- list(
    list(c("a.gguf", "b.gguf"), "Expecting a single string value: [type=character; extent=2]."),
    list(1:2, "Expecting a single value: [extent=2]."),
    list("yes", "Not compatible with requested type: [type=character; target=logical]."),
    list(logical(), "Expecting a single value: [extent=0]."),
    list(c(TRUE, FALSE), "Expecting a single value: [extent=2]."),
    list("512", "Not compatible with requested type: [type=character; target=integer].")
  )
  for (k in seq_along(bad)) {
    # Arguments k to 6 are all bad; the error is argument k's.
    args <- good
    for (j in k:6) args[[j]] <- bad[[j]][[1]]
    expect_error(do.call(.Call, c(list(tormaven:::c_r_model_load_safe), args)),
                 bad[[k]][[2]], fixed = TRUE, label = paste("argument", k))
  }
  expect_identical(fake_log(), list())
})

test_that("handles made from a null pointer the backend reported as success are refused", {
  fresh_fake()
  live_model <- fake_model()
  fake_script("model_load", null_out = 1L)
  fake_script("context_create", null_out = 1L)
  handles <- list(model = model_load("model.gguf"), context = fake_context(live_model))
  expect_null(fake_address(handles$model))
  expect_null(fake_address(handles$context))
  gc()
  fake_reset()
  expect_handles_refused(function(kind) handles[kind])
})

test_that("a routine over an extension the backend lacks stops before reading its arguments", {
  fresh_fake("plain")  # the 37 functions only
  model <- fake_model()
  gc()
  fake_reset()
  for (name in routines$name[routines$loaded == "extension"]) {
    for (first in list(model, NULL, 1L)) {
      expect_error(call_routine(name, first), "The loaded backend does not support",
                   fixed = TRUE, label = name)
    }
  }
  expect_identical(fake_log(), list())
})
