# What leaves a piece callback through the real backend with the tiny model:
# errors, custom conditions, restarts and interrupts reach the caller
# unchanged once generation has stopped, the caller's calling handlers see
# the callback's warnings and messages, and the context then generates what
# a fresh one does.

greedy <- list(max_tokens = 12L, temperature = 0)

# The greedy text of `prompt` on a fresh context of the tiny model.
fresh_text <- function(prompt = "Once upon a time") {
  ctx <- context_create(real_model(), n_ctx = 512L, n_threads = 1L)
  as.vector(do.call(generate, c(list(ctx, prompt), greedy)))
}

# Generates greedily with `callback`, which runs `leave()` at its third
# piece; counts the pieces it sees (after leaving too).
run_leaving <- function(context, leave, calls_env) {
  calls_env$n <- 0L
  do.call(generate, c(list(context, "Once upon a time"), greedy, list(callback = function(piece) {
    calls_env$n <- calls_env$n + 1L
    if (calls_env$n == 3L) leave()
    TRUE
  })))
}

test_that("a jump out of the callback reaches the caller unchanged and stops generation", {
  use_real_backend()
  context <- real_context()
  expected <- fresh_text()
  custom <- structure(class = c("my_failure", "error", "condition"),
                      list(message = "custom failure", call = NULL, data = 1:3))
  signal <- structure(class = c("my_signal", "condition"), list(message = "note", call = NULL))
  cases <- list(
    list(label = "stop() with a message",
         leave = function() stop("the callback failed"),
         catch = function(expr) tryCatch(expr, error = function(e) e),
         check = function(got) {
           expect_s3_class(got, "simpleError")
           expect_identical(conditionMessage(got), "the callback failed")
           expect_identical(conditionCall(got), quote(leave()))
         }),
    list(label = "a custom error class",
         leave = function() stop(custom),
         catch = function(expr) tryCatch(expr, my_failure = function(e) e),
         check = function(got) expect_identical(got, custom)),
    list(label = "a condition that is not an error, caught by class",
         leave = function() signalCondition(signal),
         catch = function(expr) tryCatch(expr, my_signal = function(s) s),
         check = function(got) expect_identical(got, signal)),
    list(label = "a warning caught by an exiting handler",
         leave = function() warning("careful"),
         catch = function(expr) tryCatch(expr, warning = function(w) conditionMessage(w)),
         check = function(got) expect_identical(got, "careful")),
    list(label = "a restart of the caller's",
         leave = function() invokeRestart("give_up", "restarted"),
         catch = function(expr) withRestarts(expr, give_up = function(x) x),
         check = function(got) expect_identical(got, "restarted")),
    list(label = "try()",
         leave = function() stop("tried"),
         catch = function(expr) try(expr, silent = TRUE),
         check = function(got) {
           expect_s3_class(got, "try-error")
           expect_identical(as.vector(got), "Error in leave() : tried\n")
         })
  )
  for (case in cases) {
    calls <- new.env()
    got <- case$catch(run_leaving(context, case$leave, calls))
    case$check(got)
    # No piece reaches the callback after the jump.
    expect_identical(calls$n, 3L, info = case$label)
    expect_identical(as.vector(do.call(generate, c(list(context, "Once upon a time"), greedy))),
                     expected, info = case$label)
  }
  # An error raised by the callback itself names the call as R code would.
  direct <- list(
    list(call = quote(generate(context, "Once", max_tokens = 3L,
                               callback = function(p) stop("direct"))),
         named = quote(callback(piece))),
    list(call = quote(generate(context, "Once", max_tokens = 3L, stream = TRUE,
                               callback = function(p) stop("direct"))),
         named = quote(callback(piece))),
    list(call = quote(generate_parallel(context, "Once", max_tokens = 3L,
                                        callback = function(p, i) stop("direct"))),
         named = quote(callback(piece, state$index_map[index])))
  )
  for (case in direct) {
    capture.output(got <- tryCatch(eval(case$call), error = identity))
    expect_identical(conditionCall(got), case$named)
  }
})

test_that("the caller's calling handlers see the callback's warnings and messages", {
  use_real_backend()
  context <- real_context()
  warnings <- character()
  messages <- 0L
  pieces <- character()
  out <- withCallingHandlers(
    do.call(generate, c(list(context, "Once upon a time"), greedy, list(callback = function(p) {
      pieces <<- c(pieces, p)
      warning(sprintf("piece %d", length(pieces)))
      message("said")
      TRUE
    }))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      messages <<- messages + 1L
      invokeRestart("muffleMessage")
    })
  expect_identical(warnings, sprintf("piece %d", seq_along(pieces)))
  expect_identical(messages, length(pieces))
  expect_identical(as.vector(out), paste(pieces, collapse = ""))
  expect_identical(as.vector(out), fresh_text())
})

test_that("what the callback returns: only FALSE stops", {
  use_real_backend()
  context <- real_context()
  full <- fresh_text()
  cases <- list(
    list(value = FALSE, stops = TRUE),
    list(value = structure(FALSE, note = "kept"), stops = TRUE),
    list(value = TRUE, stops = FALSE),
    list(value = NA, stops = FALSE),
    list(value = c(FALSE, FALSE), stops = FALSE),
    list(value = 0, stops = FALSE),
    list(value = "FALSE", stops = FALSE),
    list(value = NULL, stops = FALSE)
  )
  for (case in cases) {
    n <- 0L
    out <- do.call(generate, c(list(context, "Once upon a time"), greedy,
                               list(callback = function(p) {
                                 n <<- n + 1L
                                 if (n == 2L) case$value else TRUE
                               })))
    label <- deparse(case$value)
    expect_identical(attr(out, "stop_reason") == "callback", case$stops, info = label)
    if (!case$stops) expect_identical(as.vector(out), full, info = label)
  }
})

test_that("generate_parallel(): a callback error in one prompt stops all of them", {
  use_real_backend()
  context <- context_create(real_model(), n_ctx = 512L, n_threads = 1L, n_seq_max = 4L)
  prompts <- c(a = "One", b = "Two", c = "Three")
  plain <- generate_parallel(context, prompts, max_tokens = 8L, temperature = 0)
  failure <- structure(class = c("prompt_failure", "error", "condition"),
                       list(message = "prompt b failed", call = NULL))
  for (parallel in c(TRUE, FALSE)) {
    after <- integer()
    failed <- FALSE
    callback <- function(piece, index) {
      if (failed) after <<- c(after, index)
      if (index == 2L) {
        failed <<- TRUE
        stop(failure)
      }
      TRUE
    }
    got <- tryCatch(generate_parallel(context, prompts, max_tokens = 8L, temperature = 0,
                                      parallel = parallel, callback = callback),
                    error = function(e) e)
    expect_identical(got, failure, info = paste("parallel", parallel))
    expect_identical(after, integer(), info = paste("parallel", parallel))
    # on_error = "na": the failing prompt alone gives NA; the others their text.
    failed <- FALSE
    expect_warning(mixed <- generate_parallel(context, prompts, max_tokens = 8L, temperature = 0,
                                              parallel = parallel, callback = callback,
                                              on_error = "na"),
                   "prompt 'b' failed: prompt b failed")
    expect_identical(as.vector(mixed), c(plain[["a"]], NA, plain[["c"]]))
    expect_identical(as.vector(generate_parallel(context, prompts, max_tokens = 8L,
                                                 temperature = 0)),
                     as.vector(plain))
  }
})

test_that("a callback may generate on another context, not on its own", {
  use_real_backend()
  context <- real_context()
  other <- context_create(real_model(), n_ctx = 512L, n_threads = 1L)
  expected <- fresh_text()
  inner_expected <- fresh_text("Two")
  inner_failure <- simpleError("inner callback failed")
  cases <- list(
    list(label = "generate() on its own context",
         inner = function() generate(context, "Two", max_tokens = 2L),
         error = "This context is generating"),
    list(label = "generate_parallel() on its own context",
         inner = function() generate_parallel(context, "Two", max_tokens = 2L),
         error = "This context is generating"),
    list(label = "an inner callback's error travels through both",
         inner = function() generate(other, "Two", max_tokens = 2L,
                                     callback = function(p) stop(inner_failure)),
         error = inner_failure),
    list(label = "another context",
         inner = function() {
           got <- do.call(generate, c(list(other, "Two"), greedy, list(callback = function(p) TRUE)))
           stopifnot(identical(as.vector(got), inner_expected))
         },
         error = NULL),
    list(label = "an inner error caught inside the callback",
         inner = function() {
           tryCatch(generate(other, "Two", callback = function(p) stop("inner")),
                    error = function(e) NULL)
         },
         error = NULL)
  )
  for (case in cases) {
    calls <- 0L
    run <- function() {
      do.call(generate, c(list(context, "Once upon a time"), greedy, list(callback = function(p) {
        calls <<- calls + 1L
        if (calls == 2L) case$inner()
        TRUE
      })))
    }
    if (is.null(case$error)) {
      expect_identical(as.vector(run()), expected, info = case$label)
    } else if (is.character(case$error)) {
      expect_error(run(), case$error, fixed = TRUE, info = case$label)
    } else {
      expect_identical(tryCatch(run(), error = function(e) e), case$error, info = case$label)
    }
    expect_identical(as.vector(do.call(generate, c(list(context, "Once upon a time"), greedy))),
                     expected, info = case$label)
    expect_identical(as.vector(do.call(generate, c(list(other, "Two"), greedy))),
                     inner_expected, info = case$label)
  }
})

test_that("stream = TRUE ends its line also when the callback fails", {
  use_real_backend()
  context <- real_context()
  n <- 0L
  printed <- capture.output(got <- tryCatch(
    generate(context, "Once upon a time", max_tokens = 12L, temperature = 0, stream = TRUE,
             callback = function(p) if ((n <<- n + 1L) == 3L) stop("third") else TRUE),
    error = conditionMessage))
  expect_identical(got, "third")
  expect_length(printed, 1L)
  expect_true(startsWith(fresh_text(), printed))
})

test_that("SIGINT while the callback runs R code gives R's interrupt; the context works", {
  skip_on_os("windows")
  use_real_backend()
  sleeping <- tempfile("sleeping-")
  on.exit(unlink(sleeping))
  child <- interrupt_child(
    setup = paste("ctx <- context_create(model, n_ctx = 512L, n_threads = 1L); n <- 0L"),
    work = paste("generate(ctx, 'Once upon a time', max_tokens = 40L, temperature = 0,",
                 "callback = function(p) { n <<- n + 1L; if (n == 2L) {",
                 sprintf("file.create(%s);", deparse(sleeping)), "Sys.sleep(30) }; TRUE })"),
    after = paste("fresh <- context_create(model, n_ctx = 512L, n_threads = 1L);",
                  "g <- function(c) as.vector(generate(c, 'Once upon a time', max_tokens = 12L,",
                  "temperature = 0)); paste(n, identical(g(ctx), g(fresh)))"))
  got <- interrupt_after(child, delay = 0.2, until = function() file.exists(sleeping))
  info <- paste(c(got$output, got$errors), collapse = "\n")
  expect_identical(got$outcome, "interrupt", info = info)
  expect_lt(got$latency, 5)
  # The callback was not called again after the interrupt.
  expect_identical(trimws(got$after), "2 TRUE", info = info)
})

test_that("a jump out of the callback keeps nothing of the caller alive afterwards", {
  use_real_backend()
  # The caller's frame holds the context; once the call that caught the
  # callback's jump has returned, the context must be collectable (a handle
  # kept alive past a backend switch would never be freed).
  for (leave in list(function() stop("boom"),
                     function() invokeRestart("skip"))) {
    seen <- new.env()
    seen$freed <- FALSE
    local({
      ctx <- context_create(real_model(), n_ctx = 128L, n_threads = 1L)
      reg.finalizer(ctx, function(x) seen$freed <- TRUE)
      withRestarts(tryCatch(run_leaving(ctx, leave, new.env()), error = function(e) NULL),
                   skip = function() NULL)
    })
    invisible(gc())
    expect_true(seen$freed)
  }
})

release_real_handles()
