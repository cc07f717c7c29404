# Formatting a conversation with the model's chat template:
# c_r_apply_chat_template(model, template, messages, flag).

chat_call <- function(model, template, messages, flag = TRUE) {
  .Call(tormaven:::c_r_apply_chat_template, model, template, messages, flag)
}

chat_log <- function() {
  calls <- fake_log("apply_chat_template")
  expect_length(calls, 1)
  calls[[1]]
}

test_that("messages as lists reach the backend in order, with template and flag", {
  use_fake()
  model <- fake_model()
  fake_reset()
  fake_script("apply_chat_template", text = "<|user|>hi")
  live_before <- fake_live()
  messages <- list(
    list(role = "system", content = "Be brief."),
    list(role = "user", content = "hi")
  )

  result <- chat_call(model, "{{ messages }}", messages, FALSE)

  expect_identical(result, "<|user|>hi")
  expect_null(attributes(result))
  call <- chat_log()
  expect_identical(call$model, fake_address(model))
  expect_identical(call$template, "{{ messages }}")
  expect_false(call$messages_null)
  expect_identical(call$roles, c("system", "user"))
  expect_identical(call$contents, c("Be brief.", "hi"))
  expect_false(call$add_assistant)
  expect_identical(backend_calls(), c("apply_chat_template", "free_string"))
  free <- fake_log("free_string")[[1]]
  expect_identical(free$ptr, call$out)
  expect_true(free$known)
  expect_length(new_live(live_before), 0)
})

test_that("messages may be named character vectors, mixed with lists", {
  use_fake()
  model <- fake_model()
  fake_reset()
  chat_call(model, NULL, list(c(role = "user", content = "one"),
                              list(role = "assistant", content = "two"),
                              c(content = "three", role = "user")))
  call <- chat_log()
  expect_identical(call$roles, c("user", "assistant", "user"))
  expect_identical(call$contents, c("one", "two", "three"))
})

test_that("how message elements are picked: first role, extras ignored, NA as text", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(label = "two role elements: the first is used",
         message = list(role = "user", role = "system", content = "x"),
         role = "user", content = "x"),
    list(label = "extra elements are ignored",
         message = list(name = "bob", role = "user", time = 1700000000, content = "x",
                        tags = list(1, 2)),
         role = "user", content = "x"),
    list(label = "names are matched exactly",
         message = list(Role = "no", roles = "no", role = "yes", content = "x"),
         role = "yes", content = "x"),
    list(label = "NA role and content pass as the text NA",
         message = list(role = NA_character_, content = NA_character_),
         role = "NA", content = "NA"),
    list(label = "empty texts stay empty",
         message = list(role = "", content = ""), role = "", content = "")
  )
  for (case in cases) {
    fake_reset()
    chat_call(model, NULL, list(case$message))
    call <- chat_log()
    expect_identical(call$roles, case$role, label = case$label)
    expect_identical(call$contents, case$content, label = case$label)
  }
})

test_that("message texts reach the backend as R's bytes", {
  use_fake()
  model <- fake_model()
  utf8 <- enc2utf8("\u00bfQu\u00e9 tal? \u4f60\u597d \U0001F600")
  latin1 <- "r\xe9sum\xe9"
  Encoding(latin1) <- "latin1"
  fake_reset()
  chat_call(model, latin1, list(list(role = utf8, content = latin1)))
  call <- chat_log()
  expect_identical(charToRaw(call$roles), charToRaw(utf8))
  expect_identical(charToRaw(call$contents), charToRaw(latin1))
  expect_identical(charToRaw(call$template), charToRaw(latin1))
})

test_that("no messages still call the backend, with count 0 and a null record array", {
  use_fake()
  model <- fake_model()
  for (messages in list(NULL, list())) {
    fake_reset()
    expect_identical(chat_call(model, NULL, messages), "formatted")
    call <- chat_log()
    expect_true(call$messages_null)
    expect_identical(call$roles, character(0))
    expect_identical(backend_calls(), c("apply_chat_template", "free_string"))
  }
})

test_that("a NULL template is a null pointer, \"\" an empty text", {
  use_fake()
  model <- fake_model()
  cases <- list(list(template = NULL, sent = NULL), list(template = "", sent = ""),
                list(template = NA_character_, sent = "NA"))
  for (case in cases) {
    fake_reset()
    chat_call(model, case$template, list(list(role = "user", content = "x")))
    expect_identical(chat_log()$template, case$sent, label = deparse(case$template))
  }
})

test_that("the template flag: NA and non-zero values count as true", {
  use_fake()
  model <- fake_model()
  cases <- list(list(flag = TRUE, sent = TRUE), list(flag = FALSE, sent = FALSE),
                list(flag = NA, sent = TRUE), list(flag = 3L, sent = TRUE),
                list(flag = 0, sent = FALSE))
  for (case in cases) {
    fake_reset()
    chat_call(model, NULL, list(), case$flag)
    expect_identical(chat_log()$add_assistant, case$sent, label = deparse(case$flag))
  }
})

test_that("many messages, short and long, all reach the backend intact", {
  use_fake()
  model <- fake_model()
  n <- 200
  i <- seq_len(n)
  # Short texts live in a string's inline buffer, long ones (over 15 bytes)
  # on the heap; long texts of growing sizes make the allocator hand out
  # again any storage the routine gave up while reading the messages, so a
  # record left pointing at a moved text would see other bytes.
  roles <- ifelse(i %% 2 == 0, "user", strrep("r", i))
  contents <- ifelse(i %% 2 == 1, paste0("m", i), strrep("c", 8 * i))
  messages <- Map(function(r, c) list(role = r, content = c), roles, contents)
  names(messages) <- NULL
  fake_reset()
  chat_call(model, NULL, messages)
  call <- chat_log()
  expect_identical(call$roles, roles)
  expect_identical(call$contents, contents)
})

test_that("faulty messages are reported with Rcpp's messages, before any backend call", {
  use_fake()
  model <- fake_model()
  ok <- list(role = "user", content = "fine")
  cases <- list(
    list(label = "content of length 2",
         messages = list(list(role = "user", content = c("a", "b"))),
         message = "Expecting a single string value: [type=character; extent=2]."),
    list(label = "role of length 0",
         messages = list(list(role = character(0), content = "a")),
         message = "Expecting a single string value: [type=character; extent=0]."),
    list(label = "numeric content",
         messages = list(list(role = "user", content = 1)),
         message = "Expecting a single string value: [type=double; extent=1]."),
    list(label = "NULL content",
         messages = list(list(role = "user", content = NULL)),
         message = "Expecting a single string value: [type=NULL; extent=0]."),
    list(label = "message without names",
         messages = list(list("user", "a")),
         message = "Object was created without names."),
    list(label = "unnamed character vector",
         messages = list(c("user", "a")),
         message = "Object was created without names."),
    list(label = "missing role",
         messages = list(list(content = "a")),
         message = "Index out of bounds: [index='role']."),
    list(label = "missing content",
         messages = list(list(role = "user")),
         message = "Index out of bounds: [index='content']."),
    list(label = "named vector without content",
         messages = list(c(role = "user", text = "a")),
         message = "Index out of bounds: [index='content']."),
    list(label = "message that as.list cannot convert",
         messages = list(ok, quote(a)),
         message = "Could not convert using R function: as.list."),
    list(label = "messages an external pointer",
         messages = model,
         message = "Could not convert using R function: as.list."),
    list(label = "messages a symbol",
         messages = quote(a),
         message = "Could not convert using R function: as.list."),
    # The first faulty message is the one reported ...
    list(label = "first faulty message wins",
         messages = list(ok, list(content = "a"), list(role = "user")),
         message = "Index out of bounds: [index='role']."),
    # ... and within one message, role before content.
    list(label = "role checked before content",
         messages = list(list(role = 1, content = c("a", "b"))),
         message = "Expecting a single string value: [type=double; extent=1]."),
    list(label = "role missing and content bad",
         messages = list(list(content = c("a", "b"))),
         message = "Index out of bounds: [index='role']."),
    # The template is checked only once all messages are sound.
    list(label = "bad message and bad template",
         messages = list(list(role = "user")), template = 1,
         message = "Index out of bounds: [index='content']."),
    list(label = "bad template",
         messages = list(ok), template = c("a", "b"),
         message = "Expecting a single string value: [type=character; extent=2]."),
    list(label = "template as a number",
         messages = list(ok), template = 5L,
         message = "Expecting a single string value: [type=integer; extent=1].")
  )
  for (case in cases) {
    fake_reset()
    expect_error(chat_call(model, case$template, case$messages), case$message, fixed = TRUE,
                 label = case$label)
    expect_length(backend_calls(), 0)
  }
})

test_that("the flag is converted after the messages list but before the messages", {
  use_fake()
  model <- fake_model()
  cases <- list(
    list(label = "flag of length 0", messages = list(), flag = logical(0),
         message = "Expecting a single value: [extent=0]."),
    list(label = "flag of length 2", messages = list(), flag = c(TRUE, TRUE),
         message = "Expecting a single value: [extent=2]."),
    list(label = "flag as a string", messages = list(), flag = "TRUE",
         message = "Not compatible with requested type: [type=character; target=logical]."),
    list(label = "flag as a list", messages = list(), flag = list(TRUE),
         message = "Not compatible with requested type: [type=list; target=logical]."),
    list(label = "messages list fails before the flag", messages = quote(a), flag = "TRUE",
         message = "Could not convert using R function: as.list."),
    list(label = "flag fails before a faulty message", messages = list(list(role = "u")),
         flag = "TRUE",
         message = "Not compatible with requested type: [type=character; target=logical]."),
    list(label = "flag fails before a faulty template", messages = list(), flag = NULL,
         template = 1, message = "Expecting a single value: [extent=0].")
  )
  for (case in cases) {
    fake_reset()
    expect_error(chat_call(model, case$template, case$messages, case$flag), case$message,
                 fixed = TRUE, label = case$label)
    expect_length(backend_calls(), 0)
  }
})

collect_file_handles()
