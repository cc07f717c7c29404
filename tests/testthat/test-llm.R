# The llm_*() verbs' argument checks, column choice and typing of extracted
# fields, which need no model; and the record of each context's model, on
# the fake backend. The verbs themselves run in test-real-llm.R.

test_that("bad arguments stop before any model is needed, naming the argument", {
  d <- data.frame(text = "a")
  cases <- list(
    list(quote(llm_vec_classify("a", "one")), "`labels` must be at least two distinct"),
    list(quote(llm_vec_classify("a", c("x", "x"))), "`labels` must be at least two distinct"),
    list(quote(llm_vec_classify("a", c("x", NA))), "`labels` must be at least two distinct"),
    list(quote(llm_vec_classify("a", c("x", ""))), "`labels` must be at least two distinct"),
    list(quote(llm_vec_sentiment("a", list("a" ~ 1, "b"))), "`options` must be at least two"),
    list(quote(llm_vec_sentiment("a", c("a" ~ 1:2, "b" ~ 3))), "`options` must be formulas"),
    list(quote(llm_vec_classify(1:3, c("a", "b"))), "`x` must be a character vector or a factor"),
    list(quote(llm_vec_classify(matrix("a"), c("a", "b"))), "`x` must be a character vector"),
    list(quote(llm_classify(list(text = "a"), text, c("a", "b"))), "`.data` must be a data frame"),
    list(quote(llm_classify(d, nope, c("a", "b"))), "`col` must name a column of `.data`.*nope"),
    list(quote(llm_classify(d, 2, c("a", "b"))), "`col` must name a column"),
    list(quote(llm_classify(d, text, c("a", "b"), pred_name = NA)), "`pred_name` must be a single string"),
    list(quote(llm_vec_verify("a", NA)), "`what` must be a single string"),
    list(quote(llm_vec_verify("a", "w", yes_no = 1)), "`yes_no` must be a vector of two values"),
    list(quote(llm_vec_summarize("a", max_words = 0)), "`max_words` must be a single whole number from 1"),
    list(quote(llm_vec_translate("a", c("de", "fr"))), "`language` must be a single string"),
    list(quote(llm_vec_custom("a", "p", confidence = TRUE)), "`confidence` needs `valid_resps`"),
    list(quote(llm_vec_custom("a", NA)), "`prompt` must be a single string"),
    list(quote(llm_vec_sentiment("a", additional_prompt = 1)), "`additional_prompt` must be a single string"),
    list(quote(llm_vec_sentiment("a", on_error = "skip")), "'arg' should be one of"),
    list(quote(llm_vec_sentiment("a", confidence = NA)), "`confidence` must be TRUE or FALSE"),
    list(quote(llm_vec_extract("a")), "`labels` must be a character vector of the fields"),
    list(quote(llm_vec_extract("a", "x", schema = list(type = "object"))), "either as `labels` or"),
    list(quote(llm_vec_extract("a", schema = list(type = "string"))), "`schema` must be a JSON schema of an object"),
    list(quote(llm_vec_extract("a", schema = "{oops")), "`schema` is not valid JSON"),
    list(quote(llm_vec_extract("a", c("Name", "name"))), "labels that give distinct field names"),
    list(quote(llm_use(.cache = 3)), "`.cache` must be a folder"),
    list(quote(llm_use(temp = 1)), "unknown setting `temp`"),
    list(quote(llm_use(1)), "settings must be named|`model` must be"),
    list(quote(llm_use(n_ctx = 0)), "`n_ctx` must be a single whole number from 1"),
    list(quote(llm_use(temperature = "hot")), "`temperature` must be a single number"),
    list(quote(llm_use(model = list())), "`model` must be a model or context handle")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("a column is chosen by bare name, string or position, the data first", {
  d <- data.frame(id = 1:2, text = c("a", "b"), other = c("c", "d"))
  choose <- function(col) tormaven:::llm_column(d, substitute(col), parent.frame())
  other <- "text"
  expect_identical(choose(text), "text")
  expect_identical(choose("other"), "other")
  expect_identical(choose(3), "other")
  expect_identical(choose(other), "other")        # the column, not the variable
  named <- "text"
  expect_identical(choose(named), "text")         # a variable holding a name
})

test_that("extracted fields are typed from their schema, with NA for missing or null", {
  cases <- list(
    list(list(type = "string"), list("a", NULL, "c"), c("a", NA, "c")),
    list(list(type = list("string", "null")), list("a", NULL), c("a", NA)),
    list(list(type = "integer"), list(1L, NULL, 3L), c(1L, NA, 3L)),
    list(list(type = "integer"), list(1, 3e10), c(1, 3e10)),
    list(list(type = "number"), list(1.5, NULL), c(1.5, NA)),
    list(list(type = "boolean"), list(TRUE, NULL, FALSE), c(TRUE, NA, FALSE)),
    list(list(enum = list("x", "y")), list("y", NULL), factor(c("y", NA), levels = c("x", "y"))),
    list(list(type = "string", enum = list("x", "y")), list("x"), factor("x", levels = c("x", "y"))),
    list(list(type = "string", format = "date"), list("2024-02-29", NULL),
         as.Date(c("2024-02-29", NA))),
    list(list(type = "array", items = list(type = "integer")), list(list(1L, 2L), NULL),
         list(list(1L, 2L), NULL)),
    list(list(type = "string"), list(list("nested")), NA_character_)
  )
  for (case in cases) {
    expect_identical(tormaven:::llm_field_column(case[[2]], case[[1]]), case[[3]],
                     label = deparse(case[[1]]))
  }
})

test_that("a context's model is known while the context lives, and forgotten after", {
  fresh_fake()
  model <- fake_model()
  context <- fake_context(model)
  expect_identical(tormaven:::context_model(context), model)
  # The record does not keep the model: dropped with its context, it is
  # released in the same collection.
  rm(context, model)
  gc()
  expect_setequal(fake_fns(), c("model_load", "context_create", "context_free", "model_free"))
})
