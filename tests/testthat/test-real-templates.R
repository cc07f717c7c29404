# Chat templates as the model wrote them, through the real backend: the
# model's own Jinja template, templates by name and as source, the built-in
# formats as fallback, tools and reasoning in a template (the tiny model with
# Qwen3's template), and hostile templates. The backend's own tests compare
# every template of llama.cpp's templates folder with llama.cpp's rendering.

hi <- list(list(role = "user", content = "Hi"))

weather <- tool(function(city) paste("Sunny in", city), name = "get_weather",
                description = "The weather in a city",
                arguments = list(city = list(type = "string", description = "The city")))

test_that("the model's own template, a template by name, and Jinja source", {
  use_real_backend()
  model <- real_model()
  expect_identical(apply_chat_template(model, hi), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n")
  expect_identical(apply_chat_template(model, hi, add_assistant = FALSE), "<|im_start|>user\nHi<|im_end|>\n")
  # A built-in format's name: the engine's built-in template code.
  expect_match(apply_chat_template(model, hi, template = "llama3"),
               "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>", fixed = TRUE)
  # Jinja source, with the template's variables.
  source <- "{% for m in messages %}[{{ m.role }}|{{ greeting }}] {{ m.content }}\n{% endfor %}"
  expect_identical(apply_chat_template(model, hi, template = source, variables = list(greeting = "hey")),
                   "[user|hey] Hi\n")
  # Text is UTF-8 both ways.
  out <- apply_chat_template(model, list(list(role = "user", content = "Gr\u00fc\u00dfe")))
  expect_identical(Encoding(out), "UTF-8")
  expect_match(out, "Gr\u00fc\u00dfe", fixed = TRUE)
})

test_that("texts reach the template exactly, and a conversation renders as jsonlite's request renders", {
  use_real_backend()
  model <- real_model()
  texts <- tricky_texts()
  roles <- rep_len(c("user", "assistant"), length(texts))
  conversation <- lapply(seq_along(texts), function(i) list(role = roles[[i]], content = texts[[i]]))
  echo <- "{% for m in messages %}<{{ m.role }}>{{ m.content }}|{% endfor %}"
  expect_identical(apply_chat_template(model, conversation, template = echo, add_assistant = FALSE),
                   paste0("<", roles, ">", enc2utf8(unname(texts)), "|", collapse = ""))
  # The model's own template, against the request encoded wholly by jsonlite.
  checked <- tormaven:::check_messages(conversation)
  request <- jsonlite::toJSON(list(messages = lapply(checked, tormaven:::message_json),
                                   add_generation_prompt = TRUE, enable_thinking = TRUE, prompt_only = TRUE),
                              auto_unbox = TRUE, null = "null", na = "null", digits = NA)
  reference <- jsonlite::parse_json(.Call(tormaven:::c_r_chat_render, model, as.character(request)))$prompt
  expect_identical(apply_chat_template(model, conversation), reference)
})

test_that("a model without a template uses the built-in formats, which know roles and contents only", {
  use_real_backend()
  bare <- model_load(file.path(dirname(real_model_path()), "tiny-embed.gguf"))
  expect_error(apply_chat_template(bare, hi), "has no chat template", fixed = TRUE)
  expect_match(apply_chat_template(bare, hi, template = "chatml"), "<|im_start|>user\nHi", fixed = TRUE)
  expect_error(apply_chat_template(bare, hi, template = "chatml", tools = list(weather)),
               "need a Jinja chat template", fixed = TRUE)
  rm(bare)
  gc()
})

test_that("the template receives tools, tool calls and results, reasoning and its thinking switch", {
  use_real_backend()
  model <- real_tools_model()
  conversation <- list(
    list(role = "user", content = "Weather in Paris?"),
    list(role = "assistant", reasoning = "I should look it up.",
         tool_calls = list(list(name = "get_weather", arguments = list(city = "Paris"), id = "c1"))),
    list(role = "tool", name = "get_weather", tool_call_id = "c1", content = "Sunny"))
  prompt <- apply_chat_template(model, conversation, tools = list(weather))
  # Qwen3's template: the tools as JSON in the system turn, the call and the
  # result in their tags.
  expect_match(prompt, "\"name\": \"get_weather\"", fixed = TRUE)
  expect_match(prompt, "\"description\": \"The city\"", fixed = TRUE)
  expect_match(prompt, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
               fixed = TRUE)
  expect_match(prompt, "<tool_response>\nSunny\n</tool_response>", fixed = TRUE)
  expect_false(grepl("get_weather", apply_chat_template(model, conversation[1])))
  # Arguments given as JSON text are the same call.
  as_text <- conversation
  as_text[[2]]$tool_calls[[1]]$arguments <- "{\"city\": \"Paris\"}"
  expect_identical(apply_chat_template(model, as_text, tools = list(weather)), prompt)
  # A call written without an id (the template does not show ids) is the same call.
  no_id <- conversation
  no_id[[2]]$tool_calls[[1]]$id <- NULL
  expect_identical(apply_chat_template(model, no_id, tools = list(weather)), prompt)
  # The thinking switch: an empty reasoning block opens the reply.
  expect_match(apply_chat_template(model, hi, thinking = FALSE), "<think>\n\n</think>\n\n$")
  expect_false(grepl("<think>", apply_chat_template(model, hi)))
})

test_that("messages with tool calls and reasoning are checked, naming the element", {
  use_real_backend()
  model <- real_tools_model()
  cases <- list(
    list(messages = list(list(role = "assistant", tool_calls = list(list(arguments = list())))),
         message = "`messages[[1]]$tool_calls[[1]]` must be a tool call"),
    list(messages = list(list(role = "assistant", tool_calls = list(list(name = "f", arguments = 3)))),
         message = "`messages[[1]]$tool_calls[[1]]$arguments` must be a single string"),
    list(messages = list(list(role = "tool", content = "x", tool_call_id = 1)),
         message = "`messages[[1]]$tool_call_id` must be a single string"),
    list(messages = list(list(role = "assistant", content = "x", reasoning = 1)),
         message = "`messages[[1]]$reasoning` must be a single string"),
    list(messages = list(list(role = "user")), message = "`messages[[1]]$content` must be a single string"))
  for (case in cases) {
    expect_error(apply_chat_template(model, case$messages), case$message, fixed = TRUE,
                 info = case$message)
  }
  expect_error(apply_chat_template(model, hi, variables = list(1)), "`variables` must be a named list",
               fixed = TRUE)
  expect_error(apply_chat_template(model, hi, tools = list(function(x) x)),
               "`tools[[1]]` must be a tool from tool()", fixed = TRUE)
  expect_error(apply_chat_template(model, hi, thinking = NA), "`thinking` must be TRUE or FALSE",
               fixed = TRUE)
})

test_that("hostile templates stop with an error naming the problem, and the session goes on", {
  use_real_backend()
  model <- real_model()
  withr::local_options(tormaven.template_bounds = list(steps = 100000, value_bytes = 4194304,
                                                       live_bytes = 33554432))
  many <- function(x, n) paste(rep(x, n), collapse = "")
  cases <- list(
    list(template = "{% for %}", message = "the chat template failed"),
    list(template = "{% for i in range(10000) %}{% for j in range(10000) %}{% endfor %}{% endfor %}",
         message = "steps"),
    list(template = "{% macro f(x) %}{{ f(x) }}{% endmacro %}{{ f(1) }}", message = "nests more than"),
    list(template = paste0("{{ ", many("(", 100), "1", many(")", 100), " }}"), message = "brackets"),
    list(template = "{{ 'a' * 10000000000 }}", message = "larger than"),
    list(template = paste0("{% set ns = namespace(s='ab') %}{% for i in range(64) %}",
                           "{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s }}"), message = "larger than"),
    list(template = "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns | tojson }}", message = "into itself"),
    list(template = paste0("{% set ns = namespace(x=1) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}",
                           "{% endfor %}{{ ns.x | tojson }}"), message = "nests lists or mappings"))
  for (case in cases) {
    took <- system.time(
      expect_error(apply_chat_template(model, hi, template = case$template), case$message, fixed = TRUE,
                   info = case$template))[["elapsed"]]
    expect_lt(took, 60)
  }
  expect_error(apply_chat_template(model, hi, template = strrep("x", 2^20 + 1)), "at most 1048576",
               fixed = TRUE)
  expect_identical(apply_chat_template(model, hi), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n")
})

test_that("ellmer's tools are accepted with their name, description and argument types", {
  skip_if_not_installed("ellmer")
  use_real_backend()
  t <- ellmer::tool(function(city, days = 1L) paste(city, days), description = "A forecast",
                    arguments = list(city = ellmer::type_string("The city"),
                                     days = ellmer::type_integer("Days ahead", required = FALSE)),
                    name = "forecast")
  converted <- tormaven:::as_tools(list(t))$forecast
  expect_identical(converted$name, "forecast")
  expect_identical(converted$parameters$required, list("city"))
  expect_identical(converted$parameters$properties$days, list(type = "integer", description = "Days ahead"))
  prompt <- apply_chat_template(real_tools_model(), hi, tools = list(t))
  expect_match(prompt, "\"name\": \"forecast\", \"description\": \"A forecast\"", fixed = TRUE)
})

release_real_handles()
