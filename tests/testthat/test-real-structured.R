# Structured output through the real backend: texts that follow a GBNF
# grammar or a JSON schema, the report of texts cut short, errors, and token
# log-probabilities. The tiny model's weights are random, so whatever it
# writes must follow the grammar because of the grammar alone.

structured_schemas <- list(
  "object with required fields" = list(
    schema = list(type = "object", additionalProperties = FALSE, required = list("name", "age"),
                  properties = list(name = list(type = "string", maxLength = 8L),
                                    age = list(type = "integer", minimum = 0L, maximum = 120L))),
    check = function(v) {
      is.list(v) && setequal(names(v), c("name", "age")) && is.character(v$name) &&
        nchar(v$name) <= 8 && v$age == round(v$age) && v$age >= 0 && v$age <= 120
    }),
  "enum" = list(
    schema = list(enum = list("red", "green", "blue")),
    check = function(v) is.character(v) && length(v) == 1 && v %in% c("red", "green", "blue")),
  "array of numbers" = list(
    schema = list(type = "array", maxItems = 3L,
                  items = list(type = "integer", minimum = -50L, maximum = 50L)),
    check = function(v) {
      (length(v) == 0 || is.numeric(v)) && length(v) <= 3 && all(v >= -50 & v <= 50)
    }),
  "nested objects" = list(
    schema = list(type = "object", required = list("point", "ok"), additionalProperties = FALSE,
                  properties = list(
                    ok = list(type = "boolean"),
                    point = list(type = "object", required = list("x", "y"),
                                 additionalProperties = FALSE,
                                 properties = list(x = list(type = "integer", minimum = 0L, maximum = 9L),
                                                   y = list(type = "integer", minimum = 0L, maximum = 9L))))),
    check = function(v) {
      is.list(v) && setequal(names(v), c("point", "ok")) && is.logical(v$ok) &&
        setequal(names(v$point), c("x", "y")) && all(unlist(v$point) %in% 0:9)
    }),
  "JSON text" = list(
    schema = '{"type": "string", "maxLength": 5}',
    check = function(v) is.character(v) && nchar(v) <= 5)
)

# A whole text that follows the grammar, ended by the grammar: its end of
# generation, no warning.
expect_whole <- function(out, info) {
  expect_identical(attr(out, "grammar_complete"), rep(TRUE, length(out)), info = info)
  expect_true(all(attr(out, "stop_reason") == "eog"), info = info)
}

test_that("with a JSON schema every text parses and matches the schema", {
  use_real_backend()
  ctx <- real_context()
  for (name in names(structured_schemas)) {
    case <- structured_schemas[[name]]
    for (seed in 1:3) {
      info <- sprintf("%s, seed %d", name, seed)
      out <- expect_silent(generate(ctx, "Data:", json_schema = case$schema, max_tokens = 300,
                                    seed = seed))
      expect_whole(out, info)
      value <- parse_json(out, simplifyVector = TRUE)
      expect_true(case$check(value), info = paste(info, ":", out))
    }
  }
})

test_that("a GBNF grammar gives only its sentences, greedy or sampled", {
  use_real_backend()
  ctx <- real_context()
  date <- 'root ::= [0-9]{4} "-" ("0" [1-9] | "1" [0-2]) "-" ("0" [1-9] | [12] [0-9] | "3" [01])'
  cases <- list(list(temperature = 0, seed = 1L), list(temperature = 0.8, seed = 1L),
                list(temperature = 1.5, seed = 7L), list(temperature = 1, seed = 42L))
  for (case in cases) {
    out <- generate(ctx, "Today is", grammar = date, max_tokens = 40,
                    temperature = case$temperature, seed = case$seed)
    expect_match(out, "^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$", info = deparse(case))
    expect_whole(out, deparse(case))
  }
  # json = TRUE: some JSON object that parses.
  any_json <- generate(ctx, "{", json = TRUE, max_tokens = 200, seed = 3)
  if (isTRUE(attr(any_json, "grammar_complete"))) {
    expect_type(parse_json(any_json), "list")
  } else {
    expect_identical(attr(any_json, "stop_reason"), "max_tokens")
  }
})

test_that("generate_parallel follows the grammar for every prompt, as generate() does", {
  use_real_backend()
  ctx <- context_create(real_model(), n_ctx = 512L, n_threads = 1L, n_seq_max = 3L)
  schema <- structured_schemas[["object with required fields"]]
  prompts <- c(a = "One", b = "Two", c = "Three")
  for (parallel in c(TRUE, FALSE)) {
    out <- generate_parallel(ctx, prompts, json_schema = schema$schema, max_tokens = 120,
                             seed = 5, parallel = parallel)
    expect_named(out, names(prompts))
    expect_whole(out, paste("parallel =", parallel))
    values <- parse_json(out)
    expect_true(all(vapply(values, schema$check, NA)), info = paste(out, collapse = " | "))
    alone <- vapply(prompts, function(p) {
      as.character(generate(ctx, p, json_schema = schema$schema, max_tokens = 120, seed = 5))
    }, "")
    expect_identical(as.character(out), unname(alone))
  }
  # An NA prompt stays NA; the others keep their whole texts.
  out <- generate_parallel(ctx, c("One", NA), grammar = 'root ::= "yes" | "no"', seed = 1)
  expect_true(out[[1]] %in% c("yes", "no"))
  expect_identical(attr(out, "grammar_complete"), c(TRUE, NA))
})

test_that("chat() with a JSON schema gives a reply that parses and joins the conversation", {
  use_real_backend()
  session <- chat_session(real_model(), system = "Answer in JSON.", n_ctx = 512, n_threads = 1,
                          temperature = 0.7, seed = 11)
  schema <- structured_schemas[["nested objects"]]
  reply <- chat(session, "Where is the point?", json_schema = schema$schema, max_tokens = 100)
  expect_whole(reply, "chat")
  expect_true(schema$check(parse_json(reply)))
  history <- chat_history(session)
  expect_identical(history$content[nrow(history)], as.character(reply))
  # The next turn without a schema is free text again.
  expect_type(chat(session, "Thanks.", max_tokens = 4), "character")
})

test_that("a text cut short by max_tokens is reported, never passed off as whole", {
  use_real_backend()
  ctx <- real_context()
  schema <- structured_schemas[["object with required fields"]]$schema
  expect_warning(out <- generate(ctx, "Data:", json_schema = schema, max_tokens = 3, seed = 1),
                 "stopped (max_tokens) before the grammar was complete", fixed = TRUE)
  expect_identical(attr(out, "stop_reason"), "max_tokens")
  expect_false(attr(out, "grammar_complete"))
  expect_error(parse_json(out), "before its grammar was complete", fixed = TRUE)
  expect_warning(out <- generate_parallel(ctx, c("a", "b"), json_schema = schema, max_tokens = 2),
                 "for prompts 1, 2", fixed = TRUE)
  expect_identical(attr(out, "grammar_complete"), c(FALSE, FALSE))
  # A grammar that is complete where max_tokens stops it counts as whole.
  out <- expect_silent(generate(ctx, "x", grammar = 'root ::= "a"+', max_tokens = 3, seed = 1))
  expect_match(out, "^a+$")
  expect_true(attr(out, "grammar_complete"))
  # Cut by a stop string: not known to be whole, so not claimed.
  out <- expect_silent(generate(ctx, "x", grammar = 'root ::= "ab" "c"', stop = "b", seed = 1))
  expect_identical(as.character(out), "a")
  expect_identical(attr(out, "stop_reason"), "stop")
  expect_false(attr(out, "grammar_complete"))
})

test_that("bad grammars, schemas and arguments give R errors naming the problem; R stays usable", {
  use_real_backend()
  ctx <- real_context()
  cases <- list(
    list(args = list(grammar = "root ::= undefined-rule"), error = "Undefined rule identifier 'undefined-rule'"),
    list(args = list(grammar = 'root ::= ( "a"'), error = "the grammar does not parse: expecting ')'"),
    list(args = list(grammar = 'start ::= "a"'), error = "grammar does not contain a 'root' symbol"),
    list(args = list(grammar = 'root ::= root "a"'), error = "left recursion"),
    list(args = list(grammar = ""), error = "`grammar` must be a non-empty GBNF grammar"),
    list(args = list(grammar = NA_character_), error = "`grammar` must be a single string"),
    list(args = list(grammar = c("root ::= \"a\"", "x")), error = "`grammar` must be a single string"),
    list(args = list(json_schema = "{not json"), error = "the schema is not valid JSON"),
    list(args = list(json_schema = list(`$ref` = "https://example.org/schema")),
         error = "it refers to \"https://example.org/schema\", which is not fetched"),
    list(args = list(json_schema = list(`$ref` = "other.json#/x")),
         error = "the schema cannot be turned into a grammar: JSON schema conversion failed"),
    list(args = list(json_schema = '{"$ref": "#/definitions/missing"}'),
         error = "the schema cannot be turned into a grammar"),
    list(args = list(grammar = 'root ::= "a"', json = TRUE),
         error = "give at most one of `grammar`, `json_schema` and `json`, not `grammar` and `json`"),
    list(args = list(json = NA), error = "`json` must be"),
    list(args = list(logprobs = -1), error = "`logprobs` must be a single whole number from 0 to 1000"),
    list(args = list(logprobs = 1.5), error = "`logprobs` must be a single whole number")
  )
  for (case in cases) {
    expect_error(do.call(generate, c(list(ctx, "x", max_tokens = 4), case$args)), case$error,
                 fixed = TRUE, info = deparse(case$args))
    expect_error(do.call(generate_parallel, c(list(ctx, "x", max_tokens = 4), case$args)),
                 case$error, fixed = TRUE, info = deparse(case$args))
  }
  # Not a prompt's failure: on_error = "na" raises it too.
  for (grammar in list(c("root ::= nothing", "Undefined rule identifier 'nothing'"),
                       c('root ::= "a"{3,2}', "the repetition {3,2}"),
                       c(paste0("root ::= ", strrep("(", 300), '"a"', strrep(")", 300)),
                         "the grammar is nested too deeply"))) {
    expect_error(generate_parallel(ctx, c("a", "b"), grammar = grammar[1], on_error = "na"),
                 grammar[2], fixed = TRUE, class = "tormaven_grammar_error")
  }
  expect_error(chat(chat_session(real_model(), n_ctx = 256, n_threads = 1), "hi",
                    grammar = "root ::= nothing"), "Undefined rule identifier 'nothing'", fixed = TRUE)
  expect_type(generate(ctx, "Still", max_tokens = 4, seed = 1), "character")
})

test_that("log-probabilities: one row per token, the chosen token among them, at most 1 in all", {
  use_real_backend()
  ctx <- real_context()
  out <- generate(ctx, "Once upon a time", max_tokens = 6, temperature = 0, repeat_penalty = 1,
                  logprobs = 5)
  lp <- attr(out, "logprobs")
  expect_s3_class(lp, "data.frame")
  expect_identical(nrow(lp), attr(out, "n_generated_tokens"))
  expect_identical(names(lp), c("id", "text", "logprob", "top_id", "top_text", "top_logprob"))
  expect_identical(dim(lp$top_id), c(nrow(lp), 5L))
  expect_true(all(lp$logprob <= 0))
  expect_true(all(rowSums(exp(lp$top_logprob)) <= 1 + 1e-5))
  expect_true(all(t(apply(lp$top_logprob, 1, diff)) <= 0))  # most likely first
  # Greedy without penalties picks the most likely token every step.
  expect_identical(lp$id, lp$top_id[, 1])
  expect_equal(lp$logprob, lp$top_logprob[, 1])
  expect_identical(lp$text, lp$top_text[, 1])
  expect_identical(paste(lp$text, collapse = ""), as.character(out))
  # The same text without logprobs; none reported then.
  plain <- generate(ctx, "Once upon a time", max_tokens = 6, temperature = 0, repeat_penalty = 1)
  expect_identical(as.character(plain), as.character(out))
  expect_null(attr(plain, "logprobs"))

  # Sampled tokens with a grammar: the chosen token's log-probability is
  # the model's, whether or not it is among the alternatives.
  out <- generate(ctx, "x", grammar = 'root ::= [0-9]{3}', logprobs = 2, seed = 3)
  lp <- attr(out, "logprobs")
  expect_identical(nrow(lp), 3L)
  expect_true(all(grepl("^[0-9]+$", lp$text)))
  expect_true(all(lp$logprob <= lp$top_logprob[, 1] + 1e-6))

  # generate_parallel: one frame per prompt, NULL for an NA prompt.
  both <- generate_parallel(ctx, c("One", NA, "Two"), max_tokens = 3, logprobs = 1, seed = 1)
  frames <- attr(both, "logprobs")
  expect_length(frames, 3L)
  expect_null(frames[[2]])
  expect_identical(vapply(frames[c(1, 3)], nrow, 0L), attr(both, "n_generated_tokens")[c(1, 3)])
  expect_length(attr(both[3], "logprobs"), 1L)
})

release_real_handles()
