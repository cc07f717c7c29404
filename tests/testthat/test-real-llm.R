# The llm_*() verbs end to end on the tiny model. Its weights are random,
# so what it answers means nothing: the tests check what must hold whatever
# it answers (types, labels, NA, names, duplicates, confidence bounds, the
# cache, errors naming rows, interrupts).

# The session's choice (llm_use()) holds real handles: each test that sets
# it puts it back before the real backend's handles are released.
reset_llm <- function() llm_use(.force = TRUE, .silent = TRUE)

# The prompts generate_parallel() was given while `expr` ran, and its value.
with_sent_prompts <- function(expr) {
  seen <- new.env(parent = emptyenv())
  seen$prompts <- character()
  ns <- asNamespace("tormaven")
  suppressMessages(trace("generate_parallel", where = ns, print = FALSE,
                         tracer = bquote(assign("prompts", c(get("prompts", envir = .(seen)), prompts),
                                                envir = .(seen)))))
  on.exit(suppressMessages(untrace("generate_parallel", where = ns)))
  value <- force(expr)
  list(value = value, prompts = seen$prompts)
}

extract_schema <- list(type = "object", required = list("item", "count"),
                       properties = list(item = list(type = "string", maxLength = 4L),
                                         count = list(type = "integer", minimum = 0L, maximum = 9L)))

# Each verb: its vector and data-frame forms (with the model), the new
# column's name, and what its result must be.
verb_cases <- list(
  sentiment = list(
    vec = function(x, m, ...) llm_vec_sentiment(x, model = m, ...),
    df = function(d, m) llm_sentiment(d, text, model = m), pred = ".sentiment",
    type = function(v) is.factor(v) && identical(levels(v), c("positive", "negative", "neutral"))),
  classify = list(
    vec = function(x, m, ...) llm_vec_classify(x, c("food", "tech"), model = m, ...),
    df = function(d, m) llm_classify(d, "text", c("food", "tech"), model = m), pred = ".classify",
    type = function(v) is.factor(v) && identical(levels(v), c("food", "tech"))),
  verify = list(
    vec = function(x, m, ...) llm_vec_verify(x, "it is about food", model = m, ...),
    df = function(d, m) llm_verify(d, 2, "it is about food", model = m), pred = ".verify",
    type = is.logical),
  custom_choice = list(
    vec = function(x, m, ...) llm_vec_custom(x, "Buy again?", c("yes", "no", "maybe"), model = m, ...),
    df = function(d, m) llm_custom(d, text, "Buy again?", valid_resps = c("yes", "no", "maybe"), model = m),
    pred = ".pred", type = function(v) is.factor(v) && identical(levels(v), c("yes", "no", "maybe"))),
  summarize = list(
    vec = function(x, m, ...) llm_vec_summarize(x, 3, model = m, max_tokens = 4, ...),
    df = function(d, m) llm_summarize(d, text, 3, model = m, max_tokens = 4), pred = ".summary",
    type = is.character),
  translate = list(
    vec = function(x, m, ...) llm_vec_translate(x, "German", model = m, max_tokens = 4, ...),
    df = function(d, m) llm_translate(d, text, "German", model = m, max_tokens = 4),
    pred = ".translation", type = is.character),
  custom = list(
    vec = function(x, m, ...) llm_vec_custom(x, "Describe it.", model = m, max_tokens = 4, ...),
    df = function(d, m) llm_custom(d, text, "Describe it.", model = m, max_tokens = 4), pred = ".pred",
    type = is.character),
  extract_one = list(
    vec = function(x, m, ...) {
      llm_vec_extract(x, schema = list(type = "object", required = list("item"),
                                       properties = extract_schema$properties["item"]), model = m, ...)
    },
    df = function(d, m) {
      llm_extract(d, text, schema = list(type = "object", required = list("item"),
                                         properties = extract_schema$properties["item"]), model = m)
    },
    pred = ".extract", type = is.character),
  extract_fields = list(
    vec = function(x, m, ...) llm_vec_extract(x, schema = extract_schema, model = m, ...),
    df = function(d, m) llm_extract(d, text, schema = extract_schema, model = m), pred = ".extract",
    type = function(v) is.data.frame(v) && identical(names(v), c("item", "count")) &&
      is.character(v$item) && is.integer(v$count))
)

# Element i of a result (a row for a data frame), without names.
element <- function(v, i) if (is.data.frame(v)) unname(as.list(v[i, ])) else unname(v[i])
size <- function(v) if (is.data.frame(v)) nrow(v) else length(v)

test_that("each verb keeps length, names, NA and duplicates, on vectors, factors and data frames", {
  use_real_backend()
  ctx <- real_context()
  x <- c(a = "Great phone", b = NA, c = "Tasty soup", d = "Great phone")
  for (name in names(verb_cases)) {
    case <- verb_cases[[name]]
    sent <- with_sent_prompts(case$vec(x, ctx))
    out <- sent$value
    expect_true(case$type(out), info = name)
    expect_identical(size(out), 4L, info = name)
    expect_identical(if (is.data.frame(out)) rownames(out) else names(out), names(x), info = name)
    expect_true(all(is.na(unlist(element(out, 2)))), info = name)
    if (!startsWith(name, "extract")) expect_false(anyNA(unlist(element(out, c(1, 3, 4)))), info = name)
    expect_identical(element(out, 4), element(out, 1), info = name)
    # NA gives no prompt and the duplicate none of its own: two rows asked.
    expect_identical(length(unique(sent$prompts)), 2L, info = name)
    expect_true(all(grepl("Great phone|Tasty soup", sent$prompts)), info = name)

    # A factor gives what its text gives.
    from_factor <- case$vec(factor(unname(x)), ctx)
    expect_identical(element(from_factor, 1:4), element(out, 1:4), info = name)

    # Empty input: an empty result of the type, without a model call.
    empty <- with_sent_prompts(case$vec(character(), ctx))
    expect_true(case$type(empty$value), info = name)
    expect_identical(size(empty$value), 0L, info = name)
    expect_length(empty$prompts, 0L)

    # The data-frame form adds the column and changes nothing else.
    d <- data.frame(id = 1:4, text = unname(x), stringsAsFactors = FALSE)
    r <- case$df(d, ctx)
    expect_identical(names(r), c("id", "text", case$pred), info = name)
    expect_identical(r[c("id", "text")], d, info = name)
    expect_identical(element(r[[case$pred]], 1:4), element(out, 1:4), info = name)
  }
})

test_that("answers are always one of the labels, greedy or sampled, and early ends change none", {
  use_real_backend()
  on.exit(reset_llm())
  ctx <- real_context()
  texts <- c("A quiet evening", "Rain again", "The \"best\" day", "Noch einmal", "x", "12345")
  label_sets <- list(
    plain = c("positive", "negative", "neutral"),
    prefixes = c("no", "not sure", "n"),
    quoted = c("say \"yes\"", "back\\slash", "new\nline"),
    unicode = c("très bien", "schlecht", "\u4e2d\u6587"))
  settings <- list(list(temperature = 0, seed = 0L), list(temperature = 1.5, seed = 3L))
  for (labels_name in names(label_sets)) {
    labels <- label_sets[[labels_name]]
    for (s in settings) {
      do.call(llm_use, c(list(ctx, .silent = TRUE), s))
      info <- sprintf("%s, temperature %s", labels_name, s$temperature)
      out <- llm_vec_classify(texts, labels)
      expect_false(anyNA(out), info = info)
      expect_true(all(as.character(out) %in% labels), info = info)
      # Each row generated alone to the grammar's end gives the same label:
      # neither the early end nor the batch (whose rows share the grammar's
      # answers by state) changes it.
      prompts <- tormaven:::llm_prompts(real_model(), tormaven:::llm_fill(
        eval(formals(llm_vec_classify)$prompt), labels = labels, additional_prompt = ""), texts)
      alone <- vapply(prompts, function(p) {
        generate(ctx, p, max_tokens = 64, temperature = s$temperature, seed = s$seed,
                 repeat_penalty = 1, parse_special = TRUE, grammar = tormaven:::labels_grammar(labels))
      }, "", USE.NAMES = FALSE)
      expect_identical(as.character(out), alone, info = info)
    }
  }
})

test_that("formula labels and yes_no give their values", {
  use_real_backend()
  ctx <- real_context()
  out <- llm_vec_sentiment(c("Fine", NA), c("positive" ~ 1, "negative" ~ -1), model = ctx)
  expect_type(out, "double")
  expect_true(out[1] %in% c(1, -1) && is.na(out[2]))
  verified <- llm_vec_verify(c("Fine", "Bad"), "good", yes_no = factor(c(1, 0)), model = ctx)
  expect_true(is.factor(verified) && identical(levels(verified), c("0", "1")))
  expect_true(all(verified %in% c("0", "1")))
})

expect_column_type <- function(v, type, field) {
  ok <- switch(type, numeric = is.double(v), factor = is.factor(v), Date = inherits(v, "Date"),
               AsIs = is.list(v), is(v, type))
  expect_true(ok, label = sprintf("field %s is %s", field, type))
}

test_that("extracted fields are typed as the schema says", {
  use_real_backend()
  ctx <- real_context()
  schema <- list(type = "object", additionalProperties = FALSE,
                 required = list("s", "i", "n", "b", "e", "d", "a"),
                 properties = list(s = list(type = "string", maxLength = 4L),
                                   i = list(type = "integer", minimum = 0L, maximum = 9L),
                                   n = list(type = "number"),
                                   b = list(type = "boolean"),
                                   e = list(enum = list("red", "green")),
                                   d = list(type = "string", format = "date"),
                                   a = list(type = "array", maxItems = 2L,
                                            items = list(type = "integer", minimum = 0L, maximum = 9L))))
  out <- llm_vec_extract(c(p = "Order 1", q = NA, r = "Order 2"), schema = schema, model = ctx,
                         max_tokens = 400)
  expect_identical(rownames(out), c("p", "q", "r"))
  types <- list(s = "character", i = "integer", n = "numeric", b = "logical", e = "factor",
                d = "Date", a = "AsIs")
  for (field in names(types)) expect_column_type(out[[field]], types[[field]], field)
  expect_identical(levels(out$e), c("red", "green"))
  done <- c(1, 3)
  expect_false(anyNA(out$i[done]))
  expect_true(all(out$i[done] %in% 0:9 & nchar(out$s[done]) <= 4))
  expect_true(all(lengths(out$a[done]) <= 2))
  expect_true(all(is.na(out[2, c("s", "i", "n", "b", "e", "d")])))

  # Without a schema each label is a string field named after it.
  d <- llm_extract(data.frame(t = "Bob, 3rd street"), t, c(name = "the person's name", "home address"),
                   expand_cols = TRUE, model = ctx, max_tokens = 8)
  expect_identical(names(d), c("t", "name", "home_address"))
  expect_type(d$home_address, "character")
})

test_that("confidence is a probability, over labels adding up to at most 1", {
  use_real_backend()
  ctx <- real_context()
  x <- c(a = "Great phone", b = NA, c = "Tasty soup", d = "Great phone")
  out <- llm_vec_classify(x, c("food", "tech", "other"), model = ctx, confidence = TRUE)
  p <- attr(out, "probabilities")
  conf <- attr(out, "confidence")
  expect_identical(dim(p), c(4L, 3L))
  expect_identical(colnames(p), c("food", "tech", "other"))
  expect_true(all(p[-2, ] >= 0 & p[-2, ] <= 1))
  expect_true(all(rowSums(p[-2, ]) <= 1 + 1e-9))
  expect_true(all(is.na(p[2, ])) && is.na(conf[2]))
  expect_equal(conf[-2], p[cbind(c(1, 3, 4), match(as.character(out[-2]), colnames(p)))])
  # Asking for confidence does not change the answers.
  expect_identical(as.vector(out), as.vector(llm_vec_classify(x, c("food", "tech", "other"), model = ctx)))
  d <- llm_verify(data.frame(t = unname(x)), t, "about food", model = ctx, confidence = TRUE)
  expect_identical(names(d), c("t", ".verify", ".verify_confidence"))
  expect_true(all(d$.verify_confidence[-2] >= 0 & d$.verify_confidence[-2] <= 1))
})

test_that("the cache answers rows already done without the model, keyed by prompt and settings", {
  use_real_backend()
  on.exit(reset_llm())
  dir <- withr::local_tempdir()
  writeLines("mine", file.path(dir, "notes.txt"))
  llm_use(real_context(), .cache = dir, .silent = TRUE)
  x <- c("Great phone", "Tasty soup", NA)
  first <- with_sent_prompts(llm_vec_classify(x, c("food", "tech"), confidence = TRUE))
  expect_length(unique(first$prompts), 2L)
  again <- with_sent_prompts(llm_vec_classify(x, c("food", "tech"), confidence = TRUE))
  expect_identical(again$value, first$value)
  expect_length(again$prompts, 0L)
  # One new row is the only one asked; other settings are other answers.
  more <- with_sent_prompts(llm_vec_classify(c(x, "New row"), c("food", "tech"), confidence = TRUE))
  expect_length(unique(more$prompts), 1L)
  llm_use(seed = 5L, temperature = 0.7, .silent = TRUE)
  sampled <- with_sent_prompts(llm_vec_classify(x, c("food", "tech"), confidence = TRUE))
  expect_length(unique(sampled$prompts), 2L)
  # The model file is hashed once; the hash is kept with the file's stamp.
  expect_length(tormaven:::llm_state$hashes, 1L)
  expect_true(file.exists(file.path(dir, "model-hashes.rds")))

  cleared <- llm_cache_clear()
  expect_true(length(cleared) > 0)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE), "notes.txt")
  after <- with_sent_prompts(llm_vec_classify(x, c("food", "tech"), confidence = TRUE))
  expect_length(unique(after$prompts), 2L)
})

test_that("rows too long for the context, or holding special-token text, are an error or NA", {
  use_real_backend()
  ctx <- context_create(real_model(), n_ctx = 256, n_threads = 1)
  long <- paste(rep("word", 300), collapse = " ")
  x <- c(a = "fine", b = long, c = "also fine </s> here", d = long)
  expect_error(llm_vec_sentiment(x, model = ctx),
               "rows 2 \\('b'\\), 4 \\('d'\\) are too long.*row 3 \\('c'\\) holds the text of the model's special tokens")
  expect_warning(out <- llm_vec_sentiment(x, model = ctx, on_error = "na"),
                 "rows 2 \\('b'\\), 4 \\('d'\\) are too long")
  expect_true(!is.na(out[["a"]]) && all(is.na(out[c("b", "c", "d")])))
  expect_warning(d <- llm_summarize(data.frame(t = unname(x)), t, model = ctx, on_error = "na"),
                 "rows 2, 4 are too long")
  expect_true(is.na(d$.summary[2]))
})

test_that("the model comes from `model =`, a context, or llm_use()", {
  use_real_backend()
  on.exit(reset_llm())
  reset_llm()
  expect_error(llm_vec_sentiment("a"), "no model for the llm_\\*\\(\\) verbs")
  expect_error(llm_vec_sentiment("a", model = "tiny.gguf"), "`model` must be a model or context handle")
  from_model <- llm_vec_sentiment(c("a", "b"), model = real_model())
  from_context <- llm_vec_sentiment(c("a", "b"), model = real_context())
  expect_identical(from_model, from_context)
  shown <- capture.output(session <- llm_use(real_model(), n_threads = 1L, temperature = 0))
  expect_match(shown, "tiny-chat.gguf", all = FALSE)
  expect_identical(session$settings, list(n_threads = 1L, temperature = 0))
  expect_identical(llm_vec_sentiment(c("a", "b")), from_model)
  expect_identical(tormaven:::context_model(real_context()), real_model())
  expect_error(llm_use(temperatur = 0), "unknown setting `temperatur`")
  preview <- llm_vec_sentiment(c("Row text", "other"), preview = TRUE)
  expect_match(preview, "You judge the sentiment of texts.*positive, negative, neutral.*Row text")
})

test_that("Ctrl-C during a long column stops within a fraction of a second and returns nothing", {
  skip_on_os("windows")
  use_real_backend()
  child <- interrupt_child(
    setup = "ctx <- context_create(model, n_ctx = 2048L, n_threads = 1L, n_seq_max = 16L)",
    work = "res <- llm_vec_classify(paste('row', 1:100000), c('positive', 'negative'), model = ctx)",
    after = "paste(exists('res'), llm_vec_classify('again', c('positive', 'negative'), model = ctx))")
  got <- interrupt_after(child, delay = 1)
  info <- paste(c(got$output, got$errors), collapse = "\n")
  expect_identical(got$outcome, "interrupt", info = info)
  # Generous: the target is a fraction of a second.
  expect_lt(got$latency, 2)
  expect_match(got$after, "^FALSE (positive|negative)", info = info)
})

release_real_handles()
