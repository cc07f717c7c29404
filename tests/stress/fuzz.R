# Feeds every .Call routine random R values for every argument, against the
# fake backend answering at random within its contract (failure codes,
# messages with format directives, null outputs, null entries, empty and
# large results). Every call must end in a value or an R error, R must stay
# usable, and the fake must get every allocation back. A seed reproduces a
# run.
#
#   Rscript tests/stress/fuzz.R [calls] [seed]
#
# Run from the repository root, with the package installed.
suppressMessages(library(tormaven))
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.integer(args[[1]]) else 10000L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
set.seed(seed)

test_path <- function(...) file.path("tests", "testthat", ...)
source(test_path("helper-fake.R"))
use_fake()

ns <- asNamespace("tormaven")
routine <- function(name) get(name, envir = ns)

# ---- random R values -------------------------------------------------------

odd_bytes <- c("caf\xe9", "\xff\xfe", "\u00e9t\u00e9", "\u65e5\u672c", "a%sb%n%d", "")
random_string <- function() {
  switch(sample(6, 1),
    paste(sample(c(letters, " ", "%"), sample(0:20, 1), TRUE), collapse = ""),
    sample(odd_bytes, 1),
    NA_character_,
    strrep("x", if (maybe(0.02)) 70000 else sample(c(1, 100), 1)),
    "role",
    "content")
}

live_model <- NULL
live_context <- NULL
freed_model <- NULL

random_handle <- function() {
  switch(sample(6, 1),
    live_model,
    live_context,
    freed_model,
    unserialize(serialize(live_model, NULL)),
    methods::new("externalptr"),
    structure(methods::new("externalptr"), class = "tormaven_model"))
}

random_message <- function() {
  switch(sample(5, 1),
    list(role = random_string(), content = random_string()),
    c(role = random_string(), content = random_string()),
    list(content = "x"),
    list(role = "user", content = list(1, 2)),
    list(random_value(depth = 1)))
}

random_value <- function(depth = 0) {
  k <- sample(if (depth > 0) 20 else 24, 1)
  switch(k,
    NULL,
    logical(0),
    sample(c(TRUE, FALSE, NA), sample(1:2, 1), TRUE),
    sample(c(0L, 1L, -1L, NA, .Machine$integer.max, -.Machine$integer.max), sample(1:3, 1), TRUE),
    sample(c(0, 2.9, -2.9, NA, NaN, Inf, -Inf, 1e300, 2^63, 2^64, -0), 1),
    runif(sample(0:3, 1)) * 1e6,
    complex(real = 1, imaginary = sample(c(0, 1), 1)),
    as.raw(sample(0:255, sample(1:2, 1))),
    random_string(),
    c(random_string(), random_string()),
    character(0),
    factor("a"),
    quote(a_symbol),
    function(x) x,
    new.env(),
    sample.int(50000L, sample(c(0, 1, 10, 1e5), 1, prob = c(3, 3, 3, 1)), TRUE) - 1L,
    as.numeric(sample.int(1000L, 5)) + 0.5,
    list(),
    list(random_string(), 1),
    random_handle(),
    list(random_message(), random_message()),
    lapply(seq_len(sample(0:50, 1)), function(i) random_message()),
    setNames(as.list(letters[1:3]), c("role", "content", "role")),
    c(role = "user"))
}

# Values a routine accepts at a position, so that calls also get past the
# argument checks and reach the backend.
valid <- list(
  path = function() loader_args()[[1]],
  model = function() live_model,
  context = function() live_context,
  handle = function() if (maybe()) live_model else live_context,
  str = function() random_string(),
  tmpl = function() if (maybe()) NULL else random_string(),
  int = function() sample(c(0L, 1L, -1L, 64L, NA), 1),
  dbl = function() sample(c(0, 0.5, 2.9, 1e9, 2^63), 1),
  lgl = function() sample(c(TRUE, FALSE, NA), 1),
  ids = function() sample.int(1000L, sample(0:20, 1), TRUE) - 1L,
  messages = function() lapply(seq_len(sample(0:5, 1)), function(i)
    list(role = random_string(), content = random_string())),
  prompts = function() vapply(seq_len(sample(0:8, 1)), function(i) random_string(), ""),
  dbls = function() sample(c(0, 0.5, -1, NaN, 1e9), sample(0:8, 1), TRUE),
  fn = function() if (maybe()) NULL else function(...) maybe(0.9),
  prompt = function() if (maybe()) random_string() else sample.int(1000L, sample(0:20, 1), TRUE) - 1L,
  request = function() random_request(),
  images = function() random_images())

# A generation request: the native side's template with some fields given
# random values of their kind (and now and then a field missing or odd).
random_request <- function() {
  request <- .Call(routine("c_tormaven_generation_request"))
  kinds <- list(integer = valid$int, double = valid$dbl, logical = valid$lgl,
                character = function() vapply(seq_len(sample(0:3, 1)), function(i) random_string(), ""))
  for (name in names(request)) {
    if (!maybe(0.3)) next
    value <- request[[name]]
    request[name] <- list(if (name == "callback") valid$fn()
                          else if (name == "grammar") valid$tmpl()
                          else if (name == "draft_model") if (maybe()) valid$model() else random_value()
                          else if (name == "images") random_images()
                          else if (name == "image_counts") sample(c(0:3, NA, -1L), sample(0:4, 1), TRUE)
                          else if (maybe(0.9)) kinds[[typeof(value)]]() else random_value())
  }
  if (maybe(0.02)) request <- request[-sample(length(request), 1)]
  request
}
# Images as the request carries them: raw vectors of file bytes, or pixels
# with a "size" (width, height) attribute, now and then of odd sizes.
random_images <- function() {
  if (maybe(0.2)) return(random_value())
  lapply(seq_len(sample(0:3, 1)), function(i) {
    bytes <- as.raw(sample(0:255, sample(0:64, 1), TRUE))
    if (maybe()) attr(bytes, "size") <- sample(c(1L, 2L, 4L, 0L, -1L, NA), sample(1:3, 1), TRUE)
    bytes
  })
}

# What each routine takes and gives, from the one routine list.
routines <- routine_table()
kinds <- setNames(routines$args, routines$name)

random_args <- function(name) {
  all_valid <- maybe(0.5)
  # The loader's path is never random (see loader_args()).
  lapply(kinds[[name]], function(kind)
    if (kind == "path" || all_valid || maybe(0.7)) valid[[kind]]() else random_value())
}

# ---- random backend answers ---------------------------------------------------

maybe <- function(p = 0.5) runif(1) < p
random_code <- function() if (maybe(0.8)) 0L else sample(c(1L, -1L, 42L), 1)
random_err <- function() if (maybe(0.5)) NULL else sample(c("boom %s %d %n", "fail", "\u00e9chec"), 1)
random_text <- function() if (maybe(0.1)) NULL else random_string()

script_backend <- function() {
  fake_reset()
  for (fn in c("backend_init", "download_model")) fake_script(fn, code = random_code(), err = random_err())
  for (fn in c("model_load", "model_load_safe", "context_create"))
    fake_script(fn, code = random_code(), err = random_err(), null_out = as.integer(maybe(0.1)))
  for (fn in c("detokenize", "apply_chat_template", "generate", "token_get_text", "resolve_model"))
    fake_script(fn, code = random_code(), err = random_err(), text = random_text())
  ids <- switch(sample(3, 1, prob = c(3, 6, 1)), integer(0), sample.int(100L, 5L),
                sample.int(32000L, 1e5, TRUE))
  fake_script("tokenize", code = random_code(), err = random_err(), ids = ids,
              null_out = as.integer(maybe(0.1)))
  fake_script("generate_parallel", code = random_code(), err = random_err(),
              null_out = as.integer(maybe(0.1)))
  fake_script("generate_with", code = random_code(), err = random_err(),
              pieces = if (maybe(0.8)) NULL else vapply(seq_len(sample(0:5, 1)), function(i) random_string(), ""),
              reason = sample(c(1:6, 99L), 1), grammar_complete = sample(0:1, 1),
              null_text = if (maybe(0.1)) 1L else 0L)
  n <- sample(c(0L, 1L, 3L, 1000L), 1, prob = c(3, 3, 3, 1))
  pick <- function() if (n > 10) sample(c(letters, NA), n, TRUE) else
    vapply(seq_len(n), function(i) if (maybe(0.1)) NA_character_ else random_string(), "")
  keys <- pick()
  values <- pick()
  fake_script("model_metadata", code = random_code(), err = random_err(),
              keys = as.character(keys), values = as.character(values),
              null_keys = as.integer(maybe(0.05)), null_values = as.integer(maybe(0.05)))
  for (fn in c("token_bos", "token_eos", "token_get_attr"))
    fake_script(fn, value = sample(c(-1L, 0L, 7L, .Machine$integer.max), 1))
  fake_script("token_get_score", value = sample(c(0.1, -1.5, NaN, Inf, 3e38), 1))
  fake_script("add_bos_token", value = sample(0:1, 1))
  fake_script("estimate_model_memory", value = sample(c("0", "1", "18446744073709551615"), 1),
              err = random_err())
  fake_script("check_memory_available", value = sample(0:1, 1), err = random_err())
}

# ---- the routines and their argument counts ----------------------------------

arity <- setNames(routines$nargs, routines$name)
# Loading a library from a random path would open arbitrary files: the loader
# gets only the fake's path or values it must refuse.
loader_args <- function() {
  list(switch(sample(5, 1), fake_library("full"), NULL, "", NA_character_, c("a", "b")))
}

results <- setNames(routines$result, routines$name)
expect_type <- function(name, value) {
  single <- length(value) == 1
  ok <- switch(results[[name]],
    null = is.null(value),
    model = inherits(value, "tormaven_model"),
    context = inherits(value, "tormaven_context"),
    int = is.integer(value) && single,
    dbl = is.double(value) && single,
    lgl = is.logical(value) && single && !is.na(value),
    text = is.character(value) && single,
    texts = is.character(value),
    named_texts = is.character(value) && !is.null(names(value)),
    ids = is.integer(value),
    list = is.list(value),
    embeddings = (is.double(value) && is.matrix(value)) || is.list(value),
    dbls = is.double(value),
    FALSE)
  if (!isTRUE(ok)) stop(sprintf("%s returned an unexpected value: %s", name,
                               paste(deparse(value), collapse = " ")))
}

new_handles <- function() {
  backend_load(fake_library("full"))
  fake_reset()
  live_model <<- model_load("m")
  live_context <<- context_create(live_model, 0L, 0L, 0L, 0L)
  freed_model <<- unserialize(serialize(live_model, NULL))
}

new_handles()
errors <- 0L
values <- 0L
started <- Sys.time()
for (i in seq_len(calls)) {
  if (i %% 500 == 0) {
    new_handles()
    invisible(gc(verbose = FALSE))
  }
  name <- sample(names(arity), 1)
  script_backend()
  args <- random_args(name)
  stopifnot(length(args) == arity[[name]])
  before <- fake_live()
  # A reset now and then, so the not-loaded paths are fuzzed too.
  if (name == "c_tormaven_api_reset" && maybe(0.5)) {
    .Call(routine(name))
    new_handles()
    next
  }
  outcome <- tryCatch({
    value <- do.call(.Call, c(list(routine(name)), args))
    expect_type(name, value)
    "value"
  }, error = function(e) {
    if (grepl("returned an unexpected value", conditionMessage(e))) stop(e)
    "error"
  })
  if (outcome == "value") values <- values + 1L else errors <- errors + 1L
  # Strings and arrays the backend handed out are all back by the end of the
  # call; only new model and context objects may stay, owned by handles.
  log <- fake_log()
  objects <- unlist(lapply(log, function(call)
    if (call$fn %in% c("model_load", "model_load_safe", "context_create", "train")) call$out))
  kept <- setdiff(fake_live(), c(before, objects))
  if (length(kept) > 0) {
    stop(sprintf("call %d (%s) kept %d backend allocation(s); seed %d", i, name,
                 length(kept), seed))
  }
}
cat(sprintf("fuzz: %d calls (seed %d): %d values, %d R errors, %.1f s\n", calls, seed,
            values, errors, as.numeric(difftime(Sys.time(), started, units = "secs"))))
