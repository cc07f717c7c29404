# chat() streaming its reply piece by piece through the real backend with the
# tiny model: pieces arrive while the reply is produced, add up to it, and a
# turn whose callback fails or is interrupted leaves the conversation as it
# was.

stream_session <- function() {
  chat_session(real_model(), system = "Sys.", n_ctx = 512L, n_threads = 1L, max_tokens = 12L,
               temperature = 0)
}

test_that("pieces reach the callback and the console while the reply is produced", {
  use_real_backend()
  plain <- chat(stream_session(), "Hello there")
  cases <- list(
    list(label = "callback", stream = FALSE),
    list(label = "callback and console", stream = TRUE)
  )
  for (case in cases) {
    session <- stream_session()
    pieces <- character()
    turns_seen <- integer()
    printed <- capture.output(reply <- chat(session, "Hello there", stream = case$stream,
                                            callback = function(piece) {
                                              pieces <<- c(pieces, piece)
                                              # The reply is not in the history yet.
                                              turns_seen <<- c(turns_seen, nrow(chat_history(session)))
                                              TRUE
                                            }))
    expect_identical(as.vector(reply), as.vector(plain), info = case$label)
    expect_gt(length(pieces), 1L)
    expect_identical(paste(pieces, collapse = ""), as.vector(reply), info = case$label)
    expect_true(all(turns_seen == 1L), info = case$label)
    expect_identical(chat_history(session)$content, c("Sys.", "Hello there", as.vector(reply)))
    expected_output <- if (case$stream) as.vector(reply) else ""
    expect_identical(paste(printed, collapse = "\n"), expected_output, info = case$label)
  }
})

test_that("a callback that says FALSE ends the reply, which is kept", {
  use_real_backend()
  session <- stream_session()
  seen <- character()
  reply <- chat(session, "Hello there", callback = function(p) length(seen <<- c(seen, p)) < 2)
  expect_identical(as.vector(reply), paste(seen, collapse = ""))
  expect_identical(attr(reply, "stop_reason"), "callback")
  expect_identical(chat_history(session)$content, c("Sys.", "Hello there", as.vector(reply)))
})

test_that("a callback error stops the turn and leaves the conversation as it was", {
  use_real_backend()
  session <- stream_session()
  first <- chat(session, "Hello there")
  before <- chat_history(session)
  calls <- 0L
  expect_error(chat(session, "And now?", callback = function(p) {
    calls <<- calls + 1L
    if (calls == 2L) stop("the callback failed")
    TRUE
  }), "the callback failed")
  expect_identical(calls, 2L)
  expect_identical(chat_history(session), before)
  # The next turn replies as a session that never saw the failed one.
  again <- stream_session()
  chat(again, "Hello there")
  expect_identical(chat(session, "And now?"), chat(again, "And now?"))
})

test_that("callback and settings arguments of chat() are checked", {
  use_real_backend()
  session <- stream_session()
  cases <- list(
    list(call = quote(chat(session, "hi", callback = "no")),
         message = "`callback` must be a function or NULL"),
    list(call = quote(chat_session(real_model(), callback = identity)),
         message = "unknown generation setting `callback`"),
    list(call = quote(chat(session, "hi", prompt = "x")),
         message = "unknown generation setting `prompt`")
  )
  for (case in cases) expect_error(eval(case$call), case$message, fixed = TRUE)
  expect_identical(nrow(chat_history(session)), 1L)
})

test_that("SIGINT while a streamed reply's callback runs gives R's interrupt; the session is kept", {
  skip_on_os("windows")
  use_real_backend()
  child <- interrupt_child(
    setup = c("session <- chat_session(model, n_ctx = 16384L, n_threads = 1L, max_tokens = 0L,",
              "                        repeat_last_n = 0L)",
              "invisible(chat(session, 'First', max_tokens = 4L))"),
    work = c("chat(session, 'Second', stream = TRUE,",
             "     callback = function(p) { Sys.sleep(0.001); TRUE })"),
    after = c("h <- chat_history(session)",
              "paste(c(h$role, is.character(chat(session, 'Third', max_tokens = 4L))), collapse = ',')"))
  got <- interrupt_after(child, delay = 1)
  info <- paste(c(got$output, got$errors), collapse = "\n")
  expect_identical(got$outcome, "interrupt", info = info)
  expect_lt(got$latency, 2)
  # Only the first turn is kept, and the session goes on.
  expect_identical(trimws(got$after), "user,assistant,TRUE", info = info)
})

release_real_handles()
