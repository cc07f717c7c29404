# The piece callback of generate() and generate_parallel(), on the fake
# backend, which hands each prompt's pieces to it one by one: what the
# callback returns, and what leaves it (errors, custom conditions, restarts,
# interrupts) reaches the caller unchanged once the backend has returned
# and everything is released; the caller's calling handlers see its
# warnings and messages; it may generate on another context, not on its
# own. (End to end on the real backend: test-real-stream.R.)

pieces <- sprintf("p%d ", 1:8)
whole <- paste(pieces, collapse = "")

# A context of the full fake whose every prompt gives `pieces`.
piece_context <- function() {
  fresh_fake()
  context <- fake_context()
  fake_script("generate_with", pieces = pieces)
  context
}

# Generates with `callback`, which runs `leave()` at its third piece;
# counts the pieces it sees (after leaving too).
run_leaving <- function(context, leave, calls_env) {
  calls_env$n <- 0L
  generate(context, "Once", seed = 1L, callback = function(piece) {
    calls_env$n <- calls_env$n + 1L
    if (calls_env$n == 3L) leave()
    TRUE
  })
}

test_that("a jump out of the callback reaches the caller unchanged and stops generation", {
  context <- piece_context()
  live_before <- fake_live()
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
    # No piece reaches the callback after the jump, and the result record
    # the backend filled was handed back.
    expect_identical(calls$n, 3L, info = case$label)
    expect_length(new_live(live_before), 0L)
    expect_identical(as.vector(generate(context, "Once", seed = 1L)), whole, info = case$label)
  }
  # An error raised by the callback itself names the call as R code would.
  direct <- list(
    list(call = quote(generate(context, "Once", seed = 1L, callback = function(p) stop("direct"))),
         named = quote(callback(piece))),
    list(call = quote(generate(context, "Once", seed = 1L, stream = TRUE,
                               callback = function(p) stop("direct"))),
         named = quote(callback(piece))),
    list(call = quote(generate_parallel(context, "Once", seed = 1L,
                                        callback = function(p, i) stop("direct"))),
         named = quote(callback(piece, state$index_map[index])))
  )
  for (case in direct) {
    capture.output(got <- tryCatch(eval(case$call), error = identity))
    expect_identical(conditionCall(got), case$named)
  }
})

test_that("the caller's calling handlers see the callback's warnings and messages", {
  context <- piece_context()
  warnings <- character()
  messages <- 0L
  seen <- character()
  out <- withCallingHandlers(
    generate(context, "Once", seed = 1L, callback = function(p) {
      seen <<- c(seen, p)
      warning(sprintf("piece %d", length(seen)))
      message("said")
      TRUE
    }),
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
  expect_identical(seen, pieces)
  expect_identical(as.vector(out), whole)
})

test_that("what the callback returns: only FALSE stops", {
  context <- piece_context()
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
    out <- generate(context, "Once", seed = 1L, callback = function(p) {
      n <<- n + 1L
      if (n == 2L) case$value else TRUE
    })
    label <- deparse(case$value)
    expect_identical(attr(out, "stop_reason") == "callback", case$stops, info = label)
    expect_identical(as.vector(out), if (case$stops) paste(pieces[1:2], collapse = "") else whole,
                     info = label)
  }
})

test_that("generate_parallel(): indexes as the caller numbered the prompts; an error stops all", {
  context <- piece_context()
  prompts <- c(a = "One", b = NA, c = "Two", d = "Three")
  got <- list()
  out <- generate_parallel(context, prompts, seed = 1L, callback = function(piece, index) {
    got[[as.character(index)]] <<- c(got[[as.character(index)]], piece)
    TRUE
  })
  expect_identical(names(got), c("1", "3", "4"))
  expect_true(all(vapply(got, identical, NA, pieces)))
  expect_identical(as.vector(out), c(whole, NA, whole, whole))
  failure <- structure(class = c("prompt_failure", "error", "condition"),
                       list(message = "prompt c failed", call = NULL))
  after <- integer()
  failed <- FALSE
  callback <- function(piece, index) {
    if (failed) after <<- c(after, index)
    if (index == 3L) {
      failed <<- TRUE
      stop(failure)
    }
    TRUE
  }
  expect_identical(tryCatch(generate_parallel(context, prompts, seed = 1L, callback = callback),
                            error = identity),
                   failure)
  expect_identical(after, integer())
  # on_error = "na": the failing prompt alone gives NA, the others their text.
  failed <- FALSE
  expect_warning(mixed <- generate_parallel(context, prompts, seed = 1L, callback = callback,
                                            on_error = "na"),
                 "prompt 'c' failed: prompt c failed")
  expect_identical(as.vector(mixed), c(whole, NA, NA, whole))
})

test_that("a callback may generate on another context, not on its own", {
  context <- piece_context()
  other <- fake_context()
  inner_failure <- simpleError("inner callback failed")
  cases <- list(
    list(label = "generate() on its own context",
         inner = function() generate(context, "Two", seed = 1L),
         error = "This context is generating"),
    list(label = "generate_parallel() on its own context",
         inner = function() generate_parallel(context, "Two", seed = 1L),
         error = "This context is generating"),
    list(label = "an inner callback's error travels through both",
         inner = function() generate(other, "Two", seed = 1L,
                                     callback = function(p) stop(inner_failure)),
         error = inner_failure),
    list(label = "another context",
         inner = function() {
           got <- generate(other, "Two", seed = 1L, callback = function(p) TRUE)
           stopifnot(identical(as.vector(got), whole))
         },
         error = NULL),
    list(label = "an inner error caught inside the callback",
         inner = function() {
           tryCatch(generate(other, "Two", seed = 1L, callback = function(p) stop("inner")),
                    error = function(e) NULL)
         },
         error = NULL)
  )
  live_before <- fake_live()
  for (case in cases) {
    calls <- 0L
    run <- function() {
      generate(context, "Once", seed = 1L, callback = function(p) {
        calls <<- calls + 1L
        if (calls == 2L) case$inner()
        TRUE
      })
    }
    if (is.null(case$error)) {
      expect_identical(as.vector(run()), whole, info = case$label)
    } else if (is.character(case$error)) {
      expect_error(run(), case$error, fixed = TRUE, info = case$label)
    } else {
      expect_identical(tryCatch(run(), error = function(e) e), case$error, info = case$label)
    }
    expect_length(new_live(live_before), 0L)
    expect_identical(as.vector(generate(context, "Once", seed = 1L)), whole, info = case$label)
  }
})

test_that("stream = TRUE prints the pieces and ends its line, also when the callback fails", {
  context <- piece_context()
  printed <- capture.output(out <- generate(context, "Once", seed = 1L, stream = TRUE))
  expect_identical(printed, whole)
  n <- 0L
  printed <- capture.output(got <- tryCatch(
    generate(context, "Once", seed = 1L, stream = TRUE,
             callback = function(p) if ((n <<- n + 1L) == 3L) stop("third") else TRUE),
    error = conditionMessage))
  expect_identical(got, "third")
  expect_identical(printed, paste(pieces[1:3], collapse = ""))
})

test_that("a jump out of the callback keeps nothing of the caller alive afterwards", {
  piece_context()
  # The caller's frame holds the context; once the call that caught the
  # callback's jump has returned, the context must be collectable (a handle
  # kept alive past a backend switch would never be freed).
  for (leave in list(function() stop("boom"),
                     function() invokeRestart("skip"))) {
    seen <- new.env()
    seen$freed <- FALSE
    local({
      ctx <- fake_context()
      reg.finalizer(ctx, function(x) seen$freed <- TRUE)
      withRestarts(tryCatch(run_leaving(ctx, leave, new.env()), error = function(e) NULL),
                   skip = function() NULL)
    })
    invisible(gc())
    expect_true(seen$freed)
  }
})

collect_file_handles()
