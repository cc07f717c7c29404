# JSON schemas converted by llama.cpp's own converter, and GBNF grammars
# checked by the engine's parser, through the real backend.

test_that("JSON schemas, as JSON text or R lists, become GBNF grammars that parse", {
  use_real_backend()
  model <- real_model()
  schemas <- list(
    "object with required fields" = list(
      type = "object", additionalProperties = FALSE, required = list("name", "age"),
      properties = list(name = list(type = "string", maxLength = 8L),
                        age = list(type = "integer", minimum = 0L, maximum = 120L))),
    "enum" = list(enum = list("red", "green", "blue")),
    "array of numbers" = list(type = "array", items = list(type = "number"), maxItems = 4L),
    "nested objects" = list(
      type = "object", required = list("point"), additionalProperties = FALSE,
      properties = list(point = list(type = "object", required = list("x", "y"),
                                     additionalProperties = FALSE,
                                     properties = list(x = list(type = "integer"),
                                                       y = list(type = "integer"))))),
    "JSON text" = '{"type": "boolean"}'
  )
  for (name in names(schemas)) {
    grammar <- json_schema_to_grammar(schemas[[name]])
    expect_type(grammar, "character")
    expect_match(grammar, "root ::=", fixed = TRUE, info = name)
    expect_identical(grammar_check(model, grammar), grammar, info = name)
  }
  expect_match(json_schema_to_grammar(schemas[["enum"]]), "\"\\\"red\\\"\"", fixed = TRUE)
})

test_that("bad schemas and grammars give R errors naming the problem; R stays usable", {
  use_real_backend()
  model <- real_model()
  cases <- list(
    list(call = quote(json_schema_to_grammar("{not json")), error = "the schema is not valid JSON"),
    list(call = quote(json_schema_to_grammar('{"$ref": "#/definitions/missing"}')),
         error = "the schema cannot be turned into a grammar"),
    list(call = quote(grammar_check(model, "root ::= ( \"a\"")), error = "the grammar does not parse"),
    list(call = quote(grammar_check(model, "root ::= undefined-rule")), error = "the grammar does not parse"),
    list(call = quote(grammar_check(model, "start ::= \"a\"")), error = "the grammar does not parse"),
    list(call = quote(grammar_check(model, NA_character_)), error = "`grammar` must be a single string")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$error, fixed = TRUE, info = deparse(case$call))
  }
  expect_identical(grammar_check(model, "root ::= [0-9]+"), "root ::= [0-9]+")
})

test_that("parse_json reads one text or several", {
  expect_identical(parse_json('{"a": 1, "b": [1, 2]}'), list(a = 1L, b = 1:2))
  expect_identical(parse_json(c(x = "true", y = NA, z = "[1.5]")), list(x = TRUE, y = NULL, z = 1.5))
})

release_real_handles()
