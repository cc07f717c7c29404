# chat_tormaven(): ellmer's entry points, and mall over a data frame column,
# against llama-server on the tiny model (random weights: the tests check
# that each path works end to end, not what the text says).
#
# The tiny model's own template (ChatML) marks turns with text for which its
# vocabulary has no special tokens; llama.cpp's grammar for structured
# answers and tool calls starts by matching the assistant's mark as tokens
# and fails on that model ("Failed to initialize samplers"). So these tests
# serve it with llama.cpp's built-in llama2 template.
tiny_template <- "llama2"

# The tiny model never stops by itself: answers end at max_tokens, which
# ellmer reports with a warning.
without_truncation_warnings <- function(code) {
  withCallingHandlers(code, warning = function(w) {
    if (grepl("truncated", conditionMessage(w))) invokeRestart("muffleWarning")
  })
}

test_that("ellmer's entry points work against the local server", {
  use_real_backend()
  skip_if_not_installed("ellmer")
  server <- local_server(parallel = 2L, n_ctx = 512L, chat_template = tiny_template)
  chat <- function(max_tokens = 12) {
    chat_tormaven(server, system_prompt = "Be brief.",
                  params = ellmer::params(max_tokens = max_tokens, temperature = 0, seed = 1))
  }
  weather <- ellmer::tool(function(city) "sunny", name = "weather",
                          description = "The weather in a city.",
                          arguments = list(city = ellmer::type_string("The city.")))
  cases <- list(
    chat = function() {
      ch <- chat()
      out <- ch$chat("Hello")
      # The turn is kept: a second call sends the history.
      ch$chat("Again")
      list(text = as.character(out), turns = length(ch$get_turns()))
    },
    stream = function() {
      pieces <- coro::collect(chat()$stream("Hello"))
      list(text = paste(unlist(pieces), collapse = ""), pieces = length(pieces))
    },
    structured = function() {
      # The grammar bounds the answer (an enum, a boolean, at most 16 digits).
      data <- chat(max_tokens = 200)$chat_structured("A fact", type = ellmer::type_object(
        flag = ellmer::type_boolean(), kind = ellmer::type_enum(c("a", "b")),
        n = ellmer::type_integer()))
      list(data = data)
    },
    parallel = function() {
      # More prompts than the server's two slots: the rest wait their turn.
      texts <- ellmer::parallel_chat_text(chat(), as.list(paste("Prompt", 1:5)))
      list(texts = texts)
    },
    tools = function() {
      ch <- chat()
      ch$register_tool(weather)
      list(text = as.character(ch$chat("Weather in Paris?")))
    }
  )
  results <- without_truncation_warnings(lapply(cases, function(run) run()))
  expect_type(results$chat$text, "character")
  expect_identical(results$chat$turns, 4L)
  expect_gt(results$stream$pieces, 1L)
  expect_type(results$stream$text, "character")
  expect_type(results$structured$data$flag, "logical")
  expect_true(results$structured$data$kind %in% c("a", "b"))
  expect_true(is.numeric(results$structured$data$n))
  expect_length(results$parallel$texts, 5)
  expect_type(results$parallel$texts, "character")
  expect_type(results$tools$text, "character")
  expect_identical(server_api_key(server), NULL)
})

test_that("a chat started from a model serves it while the chat lives", {
  use_real_backend()
  skip_if_not_installed("ellmer")
  skip_if_not_installed("ps")
  server_home()
  chat <- chat_tormaven(real_model_path(), n_ctx = 256L, parallel = 1L, n_threads = 1L,
                        home = server_home(),
                        params = ellmer::params(max_tokens = 4, temperature = 0))
  expect_s3_class(chat, "Chat")
  expect_type(as.character(without_truncation_warnings(chat$chat("Hi"))), "character")
  pids <- vapply(ps::ps_children(ps::ps_handle()), function(p) {
    if (identical(ps::ps_name(p), "llama-server")) ps::ps_pid(p) else NA_integer_
  }, 1L)
  pid <- pids[!is.na(pids)]
  expect_length(pid, 1)
  rm(chat)
  gc()
  expect_true(pid_gone(pid))
  expect_error(chat_tormaven(local_server(), parallel = 2L), "only when a model is given")
})

test_that("mall's verbs run over a data frame column through chat_tormaven()", {
  use_real_backend()
  skip_if_not_installed("mall")
  server <- local_server(parallel = 2L, n_ctx = 1024L, chat_template = tiny_template)
  chat <- chat_tormaven(server, params = ellmer::params(max_tokens = 6, temperature = 0, seed = 1))
  mall::llm_use(chat, .silent = TRUE, .cache = "")
  reviews <- data.frame(review = c("Great phone, love it.", "Arrived broken.", "It is fine."))
  sentiment <- without_truncation_warnings(mall::llm_sentiment(reviews, review))
  expect_identical(nrow(sentiment), 3L)
  expect_true(".sentiment" %in% names(sentiment))
  # mall keeps answers that are one of the labels and gives NA for others.
  expect_true(all(is.na(sentiment$.sentiment) |
                  sentiment$.sentiment %in% c("positive", "negative", "neutral")))
  classes <- without_truncation_warnings(mall::llm_classify(reviews, review, c("phone", "other")))
  expect_identical(nrow(classes), 3L)
  expect_true(all(is.na(classes$.classify) | classes$.classify %in% c("phone", "other")))
  # The requests reached the local server.
  expect_gte(sum(grepl("print_timing.*total time", server_log(server))), 6L)
})
