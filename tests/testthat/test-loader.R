# Opening the backend library and filling the function table from it:
# c_tormaven_api_init / c_tormaven_api_reset and their R wrappers.

# Is the table usable? A model made on the loaded backend answers token_bos.
backend_answers <- function() {
  model <- model_load("model.gguf")
  token_bos(model)
}

test_that("a path that is not one string is refused before the table is touched", {
  fresh_fake()
  cases <- list(
    "NULL" = list(NULL, "Expected character string for library path"),
    "a number" = list(1, "Expected character string for library path"),
    "a logical" = list(TRUE, "Expected character string for library path"),
    "two strings" = list(c(fake_library("full"), fake_library("full")),
                         "Expected character string for library path"),
    "no strings" = list(character(), "Expected character string for library path"),
    "a list holding the path" = list(list(fake_library("full")),
                                     "Expected character string for library path"),
    "an empty string" = list("", "Invalid library path")
  )
  for (label in names(cases)) {
    expect_error(.Call(tormaven:::c_tormaven_api_init, cases[[label]][[1]]),
                 cases[[label]][[2]], fixed = TRUE, label = label)
    # backend_load() refuses these in R, naming its argument.
    expect_error(backend_load(cases[[label]][[1]]), "`path` must be a", fixed = TRUE,
                 label = label)
    # These checks come before any lookup, so the loaded backend stays usable.
    expect_identical(backend_answers(), 1L, label = label)
  }
})

test_that("a library that cannot be opened is reported with the system's text", {
  fresh_fake()
  model <- fake_model()
  missing <- file.path(tempdir(), "no_such_backend.so")
  not_a_library <- tempfile(fileext = ".so")
  writeLines("not a shared library", not_a_library)
  # NA_character_ reaches the loader as the two letters NA: a file name.
  cases <- list(missing = missing, `not a library` = not_a_library, `NA` = NA_character_)
  for (label in names(cases)) {
    path <- cases[[label]]
    error <- expect_error(.Call(tormaven:::c_tormaven_api_init, path), label = label)
    message <- conditionMessage(error)
    expect_true(startsWith(message, "Failed to open library: "), label = label)
    # The system's description names the file it could not open.
    expect_match(message, if (is.na(path)) "NA" else path, fixed = TRUE, label = label)
    expect_false(grepl("unknown error", message, fixed = TRUE), label = label)
    # A failed load leaves nothing callable behind, even after a good load.
    expect_error(token_bos(model), not_loaded, fixed = TRUE, label = label)
    expect_error(.Call(tormaven:::c_r_backend_init), not_loaded, fixed = TRUE, label = label)
    use_fake()
  }
  unlink(not_a_library)
})

test_that("a library missing one function is refused, closed again and leaves the table empty", {
  fresh_fake()
  model <- fake_model()
  path <- fake_library("missing_one")
  expect_error(backend_load(path),
               "Failed to initialize tormaven API: unable to load required symbols", fixed = TRUE)
  expect_false(library_is_mapped(path))
  # Routines that worked a moment ago now stop at the backend-loaded test
  # instead of calling into the closed library.
  expect_error(token_bos(model), not_loaded, fixed = TRUE)
  expect_error(token_fim_suf(model), not_loaded, fixed = TRUE)
  expect_error(model_load("model.gguf"), not_loaded, fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_backend_init), not_loaded, fixed = TRUE)
  expect_null(.Call(tormaven:::c_r_backend_free))
  # A later good load restores everything, the old handle included.
  use_fake()
  expect_identical(token_bos(model), 1L)
  expect_identical(fake_log("token_bos")[[1]]$model, fake_address(model))
})

test_that("functions exported only under the underscore name are found; the plain name wins", {
  fresh_fake()
  path <- fake_library("underscore")
  expect_null(.Call(tormaven:::c_tormaven_api_init, path))
  # Drive and read the underscore library's own state.
  dll <- dyn.load(path)
  call_fake <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)
  call_fake("fake_reset")
  local({
    model <- model_load("model.gguf")
    expect_identical(token_sep(model), 3L)
    expect_identical(unclass(model_metadata(model)), c(general.name = "fake"))
    expect_null(set_verbosity(4L))
    # Both names exist for token_bos: the plain one answers 1, the other 777.
    expect_identical(token_bos(model), 1L)
    calls <- call_fake("fake_log")
    fns <- vapply(calls, function(call) call$fn, "")
    expect_identical(fns[fns != "free_string_array"],
                     c("model_load", "token_sep", "model_metadata", "set_verbosity", "token_bos"))
    expect_identical(calls[[which(fns == "set_verbosity")]]$level, 4L)
  })
  gc()  # the model goes back to the library that made it
  expect_identical(call_fake("fake_live"), character())
  use_fake()
})

test_that("loading the same library twice succeeds and keeps a full table", {
  fresh_fake()
  path <- fake_library("full")
  expect_null(.Call(tormaven:::c_tormaven_api_init, path))
  expect_null(.Call(tormaven:::c_tormaven_api_init, path))
  expect_null(backend_load(path))
  model <- fake_model()
  expect_identical(token_bos(model), 1L)
  expect_identical(token_fim_suf(model), 9L)
  expect_null(set_verbosity(1L))
  expect_identical(fake_fns(), c("model_load", "token_bos", "token_fim_suf", "set_verbosity"))
})

test_that("reset forgets the backend and a new load brings it back", {
  fresh_fake()
  model <- fake_model()
  expect_null(.Call(tormaven:::c_tormaven_api_reset))
  expect_null(.Call(tormaven:::c_tormaven_api_reset))
  expect_error(token_bos(model), not_loaded, fixed = TRUE)
  expect_error(backend_init(), not_loaded, fixed = TRUE)
  expect_null(backend_unload())
  # The library stays mapped: reset closes nothing.
  expect_true(library_is_mapped(fake_library("full")))
  expect_identical(fake_fns(), "model_load")
  expect_null(.Call(tormaven:::c_tormaven_api_init, fake_library("full")))
  expect_identical(token_bos(model), 1L)
  expect_null(backend_init())
})

test_that("a host program that exports the backend functions needs no library file", {
  skip_on_os("windows")
  fake <- fake_library("full")
  child <- run_child(c(
    "fake <- commandArgs(TRUE)[1]",
    "dyn.load(fake, local = FALSE)",
    "suppressPackageStartupMessages(library(tormaven))",
    "cat('load:', is.null(.Call(tormaven:::c_tormaven_api_init, '/no/such/file.so')), '\\n')",
    "model <- model_load('model.gguf')",
    "cat('token_bos:', token_bos(model), '\\n')",
    "dll <- getLoadedDLLs()[[sub('[.][^.]*$', '', basename(fake))]]",
    "fns <- vapply(.Call(getNativeSymbolInfo('fake_log', dll)), function(r) r$fn, '')",
    "cat('calls:', fns, '\\n')"
  ), fake)
  expect_identical(child$status, 0L)
  expect_identical(trimws(child$output),
                   c("load: TRUE", "token_bos: 1", "calls: model_load token_bos"))
})
