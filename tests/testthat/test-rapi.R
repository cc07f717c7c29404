# The R functions over the routines, on the fake backend: argument checks
# that name the argument, NA and names through the vectorised functions,
# UTF-8 in and out, the cache folders, uninstalling and start-up messages.

test_that("wrong arguments stop in R with a message naming the argument", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  msg <- list(list(role = "user", content = "hi"))
  cases <- list(
    list(quote(tokenize(model, 1)), "`text` must be a character vector, not double 1."),
    list(quote(tokenize(model, "a", add_special = NA)), "`add_special` must be TRUE or FALSE, not NA."),
    list(quote(tokenize(model, "a", parse_special = "no")), "`parse_special` must be TRUE or FALSE"),
    list(quote(detokenize(model, "a")), "`tokens` must be a vector of token ids"),
    # NA among token ids is named as NA, with its positions, wherever ids are taken.
    list(quote(detokenize(model, c(1, NA))), "`tokens` must be token ids without NA: NA at position 2."),
    list(quote(detokenize(model, list(1, c(NA, 2, NA)))), "`tokens[[2]]` must be token ids without NA: NA at positions 1, 3."),
    list(quote(generate(context, c(1L, NA))), "`prompt` must be token ids without NA: NA at position 2."),
    list(quote(generate(context, rep(NA_real_, 7))), "`prompt` must be token ids without NA: NA at positions 1, 2, 3, 4, 5, ..."),
    list(quote(detokenize(model, list(1, "x"))), "`tokens[[2]]` must be a vector of token ids"),
    list(quote(token_text(model, 2^40)), "`token` must be a vector of token ids"),
    list(quote(token_score(model, "1")), "`token` must be a vector of token ids"),
    list(quote(model_load(c("a.gguf", "b.gguf"))), "`path` must be a single string (not NA), not character of length 2."),
    list(quote(model_load(NA_character_)), "`path` must be a single string (not NA), not NA."),
    list(quote(model_load("")), "`path` must be a path (not empty)"),
    list(quote(model_load("m.gguf", use_mmap = NA)), "`use_mmap` must be TRUE or FALSE, not NA."),
    list(quote(model_load("m.gguf", n_gpu_layers = 1.5)), "`n_gpu_layers` must be a single whole number, not double 1.5."),
    list(quote(model_load_safe("m.gguf", reserve_mb = NA)), "`reserve_mb` must be a single whole number"),
    list(quote(model_load_safe("m.gguf", check_memory = 1)), "`check_memory` must be TRUE or FALSE"),
    list(quote(context_create(model, n_ctx = NA)), "`n_ctx` must be a single whole number, not NA."),
    list(quote(context_create(model, n_ctx = c(1L, 2L))), "`n_ctx` must be a single whole number, not integer of length 2."),
    list(quote(context_create(model, n_threads = "2")), "`n_threads` must be a single whole number"),
    list(quote(context_create(model, n_batch = 2^31)), "`n_batch` must be a single whole number"),
    list(quote(apply_chat_template(model, "hi")), "`messages` must be a list of messages"),
    list(quote(apply_chat_template(model, list("hi"))), "`messages[[1]]` must be a list or named character vector"),
    list(quote(apply_chat_template(model, list(list(role = "user")))), "`messages[[1]]$content` must be a single string (not NA), not NULL."),
    list(quote(apply_chat_template(model, list(c(role = "user", content = NA)))), "`messages[[1]]$content` must be a single string (not NA), not NA."),
    list(quote(apply_chat_template(model, data.frame(who = "user"))), "`messages` must be a data frame with the columns"),
    list(quote(apply_chat_template(model, msg, template = 1)), "`template` must be a single string"),
    list(quote(apply_chat_template(model, msg, add_assistant = NA)), "`add_assistant` must be TRUE or FALSE"),
    list(quote(estimate_model_memory(NA_character_)), "`path` must be a single string"),
    list(quote(check_memory_available(-1)), "`bytes` must be a single number from 0 to"),
    list(quote(check_memory_available(NA)), "`bytes` must be a single number from 0 to"),
    list(quote(set_verbosity(NA)), "`level` must be a single whole number, not NA."),
    list(quote(backend_load(1)), "`path` must be a single string"),
    list(quote(install_tormaven(force = NA)), "`force` must be TRUE or FALSE"),
    list(quote(uninstall_tormaven(cache = "yes")), "`cache` must be TRUE or FALSE"))
  for (case in cases) {
    label <- deparse(case[[1]])
    fake_reset()
    error <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(error, "tormaven_argument_error")
    expect_true(startsWith(conditionMessage(error), case[[2]]),
                label = paste(label, "gives", conditionMessage(error)))
    # The error names the function the user called, not a helper.
    expect_identical(conditionCall(error)[[1]], case[[1]][[1]], label = label)
    expect_identical(backend_calls(), character(), label = label)
  }
})

test_that("a bad handle is reported before the other arguments, as the routines do", {
  fresh_fake()
  released <- freed_model(fake_model())
  invalid_model <- "Invalid model handle"
  cases <- list(
    quote(tokenize(released, 1)), quote(detokenize(released, "x")),
    quote(token_text(released, "x")), quote(context_create(released, n_ctx = NA)),
    quote(apply_chat_template(released, "x")), quote(tokenize(released, NA_character_)))
  for (case in cases) {
    expect_error(eval(case), invalid_model, fixed = TRUE, label = deparse(case))
  }
  unload_backend()
  expect_error(tokenize(released, 1), "Backend library is not loaded", fixed = TRUE)
  expect_false(backend_available())
})

test_that("NA in gives NA out without a backend call, and names are kept", {
  fresh_fake()
  model <- fake_model()
  # Each case: the call, its value, and how many backend calls it makes
  # (besides handing memory back).
  cases <- list(
    list(quote(tokenize(model, NA_character_)), NA_integer_, 0L),
    list(quote(tokenize(model, "hi", parse_special = TRUE)), c(104L, 105L), 1L),
    list(quote(tokenize(model, c(a = "hi", b = NA), parse_special = TRUE)),
         list(a = c(104L, 105L), b = NA_integer_), 1L),
    list(quote(tokenize(model, c("h", "i"), parse_special = TRUE)), list(104L, 105L), 2L),
    list(quote(tokenize(model, c(only = "h"), parse_special = TRUE)), list(only = 104L), 1L),
    list(quote(tokenize(model, character())), list(), 0L),
    list(quote(detokenize(model, NA)), NA_character_, 0L),
    list(quote(detokenize(model, 1:3)), "detokenized", 1L),
    list(quote(detokenize(model, list(x = 1:2, y = NA_integer_))), c(x = "detokenized", y = NA), 1L),
    list(quote(detokenize(model, list())), character(), 0L),
    list(quote(token_text(model, c(a = 1L, b = NA))), c(a = "piece", b = NA), 1L),
    list(quote(token_text(model, integer())), character(), 0L),
    list(quote(token_attr(model, c(NA, NA))), c(NA_integer_, NA_integer_), 0L),
    list(quote(token_score(model, NA)), NA_real_, 0L),
    list(quote(token_is_eog(model, c(k = NA))), c(k = NA), 0L),
    list(quote(token_is_control(model, 1:3)), rep(FALSE, 3), 3L))
  for (case in cases) {
    label <- deparse(case[[1]])
    fake_reset()
    expect_identical(eval(case[[1]]), case[[2]], label = label)
    calls <- backend_calls()
    expect_identical(sum(!startsWith(calls, "free_")), case[[3]], label = label)
  }
})

test_that("text reaches the backend as UTF-8 and comes back marked UTF-8", {
  fresh_fake()
  model <- fake_model()
  utf8 <- "Gr\u00fc\u00dfe"
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  bytes <- as.integer(charToRaw(enc2utf8(utf8)))
  for (text in list(utf8 = utf8, latin1 = latin1)) {
    fake_reset()
    expect_identical(tokenize(model, text, parse_special = TRUE), bytes)
    expect_identical(fake_log("tokenize")[[1]]$text, enc2native(utf8))
  }
  # Every text handed back is marked UTF-8 (ASCII text carries no mark).
  fake_script("detokenize", text = utf8)
  fake_script("token_get_text", text = utf8)
  fake_script("apply_chat_template", text = utf8)
  results <- list(detokenize = detokenize(model, 1:2),
                  detokenize_list = detokenize(model, list(1:2))[[1]],
                  token_text = token_text(model, 1L),
                  template = apply_chat_template(model, list(list(role = "user", content = latin1))))
  for (name in names(results)) {
    expect_identical(Encoding(results[[name]]), "UTF-8", label = name)
    expect_identical(results[[name]], utf8, label = name)
  }
  # The message content crossed as UTF-8 too.
  content <- fake_log("apply_chat_template")[[1]]
  expect_true(any(vapply(unlist(content), identical, TRUE, enc2native(utf8))))
})

test_that("without the backend's extensions: parse_special = FALSE and the facts say so", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  expect_error(tokenize(model, "hi"),
               "The loaded backend does not support tokenizing with parse_special", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_model_info, model), "does not support model facts", fixed = TRUE)
  expect_error(.Call(tormaven:::c_r_context_info, context), "does not support context facts",
               fixed = TRUE)
  # Printing still works, with what R knows.
  expect_identical(format(model), "<tormaven_model>")
  expect_identical(format(context), "<tormaven_context>")
})

test_that("metadata prints one pair a line, the general keys first, long values cut", {
  fresh_fake()
  model <- fake_model()
  long <- strrep("x", 500)
  meta <- structure(c(tokenizer.chat_template = long, general.name = "tiny", a.b = "line\nbreak"),
                    class = c("tormaven_metadata", "character"))
  lines <- capture.output(print(meta, width = 40))
  expect_identical(lines[1], "<tormaven_metadata> 3 pairs")
  expect_match(lines[2], "^general.name +tiny$")
  expect_match(lines[3], "^a.b +line\\\\nbreak$")
  expect_match(lines[4], "^tokenizer.chat_template +x{37}\\.\\.\\.$")
  # The values themselves stay whole.
  expect_identical(meta[["tokenizer.chat_template"]], long)
})

test_that("caches live under R's per-user cache folder unless a variable names another", {
  root <- tools::R_user_dir("tormaven", "cache")
  cases <- list(
    list(env = c(TORMAVEN_CACHE_DIR = "", TORMAVEN_BUILD_CACHE = ""),
         want = c(models = file.path(root, "models"), build = file.path(root, "build"))),
    list(env = c(TORMAVEN_CACHE_DIR = "/somewhere/models", TORMAVEN_BUILD_CACHE = ""),
         want = c(models = "/somewhere/models", build = file.path(root, "build"))),
    list(env = c(TORMAVEN_CACHE_DIR = "", TORMAVEN_BUILD_CACHE = "/b"),
         want = c(models = file.path(root, "models"), build = "/b")))
  for (case in cases) {
    got <- tormaven:::with_env(case$env, tormaven_cache_dir())
    expect_identical(got, case$want)
  }
})

test_that("clearing a cache named by a variable deletes only tormaven's own entries", {
  dir <- tempfile("cache-")
  models <- file.path(dir, "models")
  build <- file.path(dir, "build")
  cases <- data.frame(
    folder = c(rep(models, 4), rep(build, 6)),
    entry = c("tiny.gguf", "tiny.gguf.part-AbC123", "notes.txt", "keep",
              "npm", "engine-prebuilt-b1", "backend-build-prebuilt", "llama.cpp-b1",
              "backend-tests-x", "my-project"),
    deleted = c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    dir.create(cases$folder[i], recursive = TRUE, showWarnings = FALSE)
    writeLines("x", file.path(cases$folder[i], cases$entry[i]))
  }
  deleted <- tormaven:::with_env(c(TORMAVEN_CACHE_DIR = models, TORMAVEN_BUILD_CACHE = build),
                                 tormaven_cache_clear())
  expect_setequal(basename(deleted), cases$entry[cases$deleted])
  expect_identical(file.exists(file.path(cases$folder, cases$entry)), !cases$deleted)
  unlink(dir, recursive = TRUE)
})

# Runs `lines` in a fresh R process with the environment `env` (a named
# character vector) on top of the package's library path.
run_child_env <- function(lines, env) {
  script <- tempfile(fileext = ".R")
  writeLines(lines, script)
  on.exit(unlink(script))
  env <- c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), env)
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                     c("--vanilla", shQuote(script)),
                                     env = paste0(names(env), "=", shQuote(env)),
                                     stdout = TRUE, stderr = TRUE))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output)
}

test_that("attaching says why a configured backend did not load, or that it is stale", {
  home <- tempfile("home-")
  dir.create(file.path(home, "lib"), recursive = TRUE)
  installed <- file.path(home, "lib", paste0("libtormaven_backend", .Platform$dynlib.ext))
  file.copy(fake_library("full"), installed)
  stamp <- file.path(home, "backend-sources.md5")
  missing <- file.path(tempdir(), "no-such-backend.so")
  cases <- list(
    list(label = "configured library missing",
         env = c(TORMAVEN_HOME = home, TORMAVEN_BACKEND = missing), stamp = "any",
         message = paste("the backend library", missing, "did not load")),
    list(label = "configured library is not a backend",
         env = c(TORMAVEN_HOME = home, TORMAVEN_BACKEND = stamp), stamp = "any",
         message = "did not load"),
    list(label = "installed backend from other sources",
         env = c(TORMAVEN_HOME = home, TORMAVEN_BACKEND = ""), stamp = "other sources",
         message = "built from other sources than this version of the package; run install_tormaven()"),
    list(label = "installed backend up to date",
         env = c(TORMAVEN_HOME = home, TORMAVEN_BACKEND = ""), stamp = NA, message = NA))
  for (case in cases) {
    writeLines(if (is.na(case$stamp)) tormaven:::backend_sources_digest() else case$stamp, stamp)
    run <- run_child_env(c(
      "withCallingHandlers(library(tormaven),",
      "  packageStartupMessage = function(m) {",
      "    # R's own note that embed() masks stats::embed is not ours.",
      "    if (startsWith(conditionMessage(m), 'tormaven:')) cat('STARTUP:', conditionMessage(m))",
      "  })",
      "cat('\\nloaded:', .Call(tormaven:::c_r_backend_is_loaded), '\\n')"), case$env)
    text <- paste(run$output, collapse = "\n")
    expect_identical(run$status, 0L, label = case$label)
    if (is.na(case$message)) {
      expect_false(grepl("STARTUP:", text), label = case$label)
      expect_match(text, "loaded: TRUE", fixed = TRUE, label = case$label)
    } else {
      expect_match(text, paste("STARTUP: tormaven:"), fixed = TRUE, label = case$label)
      expect_match(text, case$message, fixed = TRUE, label = case$label)
    }
  }
  # Loading without attaching says nothing.
  run <- run_child_env("invisible(loadNamespace('tormaven')); cat('ok')",
                       c(TORMAVEN_HOME = home, TORMAVEN_BACKEND = missing))
  expect_identical(run$output, "ok")
  unlink(home, recursive = TRUE)
})

test_that("uninstalling deletes what install_tormaven() put in home, and nothing else", {
  home <- tempfile("home-")
  ours <- c("lib/libtormaven_backend.so", "models/tiny-chat.gguf", "build.log", "backend-sources.md5")
  for (path in file.path(home, ours)) {
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    writeLines("x", path)
  }
  cases <- list(list(label = "only ours", others = character(), home_left = FALSE),
                list(label = "with a file of the user's", others = "mine.txt", home_left = TRUE))
  for (case in cases) {
    for (path in file.path(home, ours)) {
      dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
      writeLines("x", path)
    }
    for (other in case$others) writeLines("x", file.path(home, other))
    run <- run_child_env(sprintf("cat(basename(tormaven::uninstall_tormaven(%s, cache = FALSE)))",
                                 deparse(home)), c(TORMAVEN_BACKEND = ""))
    expect_identical(run$status, 0L, label = case$label)
    expect_false(any(file.exists(file.path(home, ours))), label = case$label)
    expect_identical(dir.exists(home), case$home_left, label = case$label)
    expect_identical(file.exists(file.path(home, case$others)), rep(TRUE, length(case$others)))
  }
  unlink(home, recursive = TRUE)
})
