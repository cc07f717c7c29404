# Conversations encoded for the backend's chat templates: messages of a role
# and a content alone are checked and encoded for all messages at once
# (check_messages(), messages_json()), and must give what the checks and
# jsonlite give message by message.

# The request's messages as jsonlite encodes them, one message_json() each.
general_json <- function(checked) {
  jsonlite::toJSON(lapply(checked, tormaven:::message_json), auto_unbox = TRUE, null = "null",
                   na = "null", digits = NA)
}

# A value, or the message of the error it raised.
outcome <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))

test_that("plain messages are checked and encoded as message by message, texts intact", {
  texts <- tricky_texts()
  conversation <- c(
    list(list(role = "system", content = "Be brief.")),
    lapply(seq_along(texts), function(i) list(role = if (i %% 2 == 1) "user" else "assistant",
                                              content = texts[[i]])),
    # Named character vectors, a role with tricky text, a reply's attributes.
    list(c(role = "user", content = "vector"), list(role = texts[["quote"]], content = "x"),
         list(role = "user", content = structure("reply", stop_reason = "eos"))))
  fast <- tormaven:::plain_conversation(conversation)
  expect_false(is.null(fast))
  expect_identical(fast, tormaven:::check_each_message(conversation))
  encoded <- tormaven:::messages_json(fast)
  expect_identical(jsonlite::parse_json(encoded), jsonlite::parse_json(general_json(fast)))
  # The texts themselves, decoded, are the R texts (as UTF-8).
  decoded <- jsonlite::parse_json(encoded)
  expect_identical(vapply(decoded, `[[`, "", "content")[seq_along(texts) + 1L], enc2utf8(unname(texts)))
  expect_identical(decoded[[length(decoded) - 1L]]$role, texts[["quote"]])
  # A chat session hands its user messages on as given: a text with a class
  # (such as glue's) is its text (jsonlite has no method for the class).
  classed <- list(list(role = "user", content = structure("hi", class = "glue")))
  expect_identical(jsonlite::parse_json(tormaven:::messages_json(classed)), list(list(role = "user", content = "hi")))
  # One text at a time too: each encoded text is one JSON string.
  for (name in names(texts)) {
    expect_identical(jsonlite::parse_json(tormaven:::json_strings(texts[[name]])), enc2utf8(texts[[name]]),
                     info = name)
  }
})

test_that("messages with more than a role and a content keep the general path, in order", {
  bytes <- "caf\xe9"
  Encoding(bytes) <- "bytes"
  conversation <- list(
    list(role = "user", content = "Weather in \"Paris\"?"),
    list(role = "assistant", tool_calls = list(list(name = "get_weather", arguments = list(city = "Paris"),
                                                    id = "c1"))),
    list(role = "tool", content = "Sunny\n", tool_call_id = "c1", name = "get_weather"),
    list(role = "assistant", content = "It is sunny.", reasoning = "The tool said \"Sunny\"."),
    list(role = "user", content = "not UTF-8: caf\xe9"),
    list(role = "assistant", content = "ok"))
  checked <- tormaven:::check_messages(conversation)
  expect_null(tormaven:::plain_conversation(conversation))
  expect_identical(jsonlite::parse_json(tormaven:::messages_json(checked)),
                   jsonlite::parse_json(general_json(checked)))
  # A text marked as bytes: jsonlite's own error, as before.
  marked <- list(list(role = "user", content = bytes))
  expect_identical(outcome(tormaven:::messages_json(marked)), outcome(general_json(marked)))
  expect_match(outcome(tormaven:::messages_json(marked)), "^error: ")
})

test_that("faulty or unusual messages give what the message by message checks give", {
  cases <- list(
    na_content = list(list(role = "user", content = "a"), list(role = "assistant", content = NA_character_)),
    na_role = list(list(role = NA_character_, content = "x")),
    number = list(list(role = "user", content = 1)),
    two_texts = list(list(role = "user", content = c("a", "b"))),
    no_content = list(list(role = "user", text = "x")),
    unnamed = list(list("user", "x")),
    na_name = list(structure(list("user", "x"), names = c(NA, "content"))),
    null_message = list(NULL),
    factor = list(list(role = factor("user"), content = "x")),
    vector_na = list(c(role = "user", content = NA)),
    swapped = list(list(content = "x", role = "user")),
    duplicate_role = list(list(role = "user", role = "system", content = "x")),
    extra = list(list(role = "user", content = "x", time = 1)),
    data_frame = data.frame(role = c("user", "assistant"), content = c("a", "b")),
    not_a_list = "hello",
    empty = list())
  for (name in names(cases)) {
    expect_identical(outcome(tormaven:::check_messages(cases[[name]])),
                     outcome(tormaven:::check_each_message(cases[[name]])), info = name)
  }
  expect_identical(outcome(tormaven:::check_messages(cases$na_content)),
                   "error: `messages[[2]]$content` must be a single string (not NA), not NA.")
  expect_identical(tormaven:::check_messages(cases$swapped), list(list(role = "user", content = "x")))
  expect_identical(tormaven:::messages_json(list()), "[]")
})
