# Saved state on the real backend: context_save() / context_load(),
# chat_save() / chat_load(), what a state does not fit, and damaged files
# (in a child R, which must never die).

cached_tokens <- function(ctx) as.integer(tormaven:::handle_facts(ctx)[["cached_tokens"]])

test_that("a restored context holds the same cache and continues as the original does", {
  use_real_backend()
  model <- real_model()
  prompt <- "You answer in one short sentence. The question follows."
  ctx <- context_create(model, n_ctx = 256, n_threads = 1)
  generate(ctx, prompt, max_tokens = 2, temperature = 0)
  held <- cached_tokens(ctx)
  expect_gt(held, 5)
  file <- tempfile(fileext = ".state")
  expect_identical(context_save(ctx, file), file)
  expect_identical(list.files(dirname(file), pattern = paste0(basename(file), "\\.part-")), character())

  restored <- context_create(model_load(real_model_path()), n_ctx = 256, n_threads = 1)
  expect_identical(context_load(restored, file), restored)
  expect_identical(cached_tokens(restored), held)
  longer <- paste(prompt, "What is a cat?")
  a <- generate(ctx, longer, max_tokens = 12, temperature = 0.9, seed = 3)
  b <- generate(restored, longer, max_tokens = 12, temperature = 0.9, seed = 3)
  expect_identical(as.character(b), as.character(a))
  expect_identical(as.character(b), as.character(generate(context_create(model, n_ctx = 256, n_threads = 1),
                                                          longer, max_tokens = 12, temperature = 0.9, seed = 3)))
  unlink(file)
  release_real_handles()
})

test_that("a state that does not fit the context is refused with what differs", {
  use_real_backend()
  model <- real_model()
  ctx <- context_create(model, n_ctx = 256, n_threads = 1)
  generate(ctx, "Hello there", max_tokens = 2, temperature = 0)
  file <- tempfile(fileext = ".state")
  context_save(ctx, file)
  two <- context_create(model, n_ctx = 256, n_threads = 1, n_seq_max = 2)
  generate_parallel(two, c("One prompt here", "Another one"), max_tokens = 2, temperature = 0)
  file_two <- tempfile(fileext = ".state")
  context_save(two, file_two)
  lora <- context_create(model, n_ctx = 256, n_threads = 1)
  context_set_lora(lora, file.path(dirname(real_model_path()), "tiny-lora.gguf"))
  cases <- list(
    list(ctx = context_create(model, n_ctx = 512, n_threads = 1), file = file,
         message = "saved with context size 256, this context has 512"),
    list(ctx = context_create(model_load(file.path(dirname(real_model_path()), "tiny-embed.gguf")),
                              n_ctx = 256, n_threads = 1),
         file = file, message = "saved with a model whose metadata differ"),
    list(ctx = context_create(model_load(file.path(dirname(real_model_path()), "tiny-bert.gguf")),
                              n_ctx = 256, n_threads = 1),
         file = file, message = "saved with architecture llama, this context has bert"),
    list(ctx = lora, file = file, message = "saved with LoRA adapters none, this context has .*tiny-lora.gguf \\(scale 1\\)"),
    list(ctx = context_create(model, n_ctx = 256, n_threads = 1, n_seq_max = 1), file = file_two,
         message = "holds 2 sequences, this context at most 1"),
    list(ctx = ctx, file = real_model_path(), message = "is not a state file saved by tormaven"),
    list(ctx = ctx, file = tempfile(), message = "cannot open the state file"))
  for (case in cases) {
    before <- cached_tokens(case$ctx)
    expect_error(context_load(case$ctx, case$file), case$message, info = case$message)
    # A refused file leaves the context as it was.
    expect_identical(cached_tokens(case$ctx), before, info = case$message)
  }
  unlink(c(file, file_two))
  release_real_handles()
})

test_that("a chat session is saved with its conversation and goes on where it stopped", {
  use_real_backend()
  model <- real_model()
  session <- chat_session(model, system = "Be brief.", n_ctx = 256, n_threads = 1,
                          max_tokens = 6, temperature = 0.7, seed = 11, stop = c("\n\n", "END"))
  chat(session, "Hello! Who are you?")
  file <- tempfile(fileext = ".chat")
  expect_identical(chat_save(session, file), file)
  again <- chat_load(model, file, n_threads = 1)
  expect_s3_class(again, "tormaven_chat_session")
  expect_identical(chat_history(again), chat_history(session))
  expect_identical(again$settings$stop, c("\n\n", "END"))
  expect_identical(again$n_ctx, session$n_ctx)
  expect_identical(again$markers, session$markers)
  expect_gt(cached_tokens(again$context), 0)
  expect_identical(as.character(chat(again, "Tell me more.")),
                   as.character(chat(session, "Tell me more.")))
  expect_identical(chat_history(again), chat_history(session))
  # A context's state holds no conversation.
  plain <- tempfile()
  context_save(context_create(model, n_ctx = 256, n_threads = 1), plain)
  expect_error(chat_load(model, plain), "holds no conversation")
  unlink(c(file, plain))
  release_real_handles()
})

test_that("a saved chat keeps its tool calls, results, reasoning and switches", {
  use_real_backend()
  model <- real_tools_model()
  weather <- tool(function(city) paste("Sunny in", city), name = "get_weather",
                  description = "The weather in a city", arguments = list(city = list(type = "string")))
  session <- chat_session(model, n_ctx = 1024, n_threads = 1, max_tokens = 64, temperature = 0,
                          tools = list(weather), thinking = FALSE, variables = list(note = "x"))
  call <- r"(root ::= "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>")"
  chat(session, "Weather in Paris?", grammar = call)
  file <- tempfile(fileext = ".chat")
  chat_save(session, file)
  again <- chat_load(model, file, n_threads = 1, tools = list(weather))
  expect_identical(chat_history(again), chat_history(session))
  expect_identical(chat_history(again)$tool_calls[2], "get_weather({\"city\": \"Paris\"})")
  expect_false(again$thinking)
  expect_identical(again$variables, list(note = "x"))
  expect_identical(names(again$tools), names(session$tools))
  # The restored conversation renders to the prompt the saved cache holds.
  expect_identical(tormaven:::session_render(again, again$messages, again$tools, "auto")$prompt,
                   tormaven:::session_render(session, session$messages, session$tools, "auto")$prompt)
  unlink(file)
  release_real_handles()
})

test_that("a chat file's conversation is not trusted", {
  use_real_backend()
  model <- real_model()
  ctx <- context_create(model, n_ctx = 256, n_threads = 1, n_seq_max = 1)
  file <- tempfile()
  chat_file <- function(json) .Call(tormaven:::c_r_context_save, ctx, file, json)
  header <- '"format":"tormaven chat session","version":1,"n_ctx":256,"overflow":"error"'
  cases <- list(
    list(json = "not json", message = "holds no conversation"),
    list(json = sprintf('{%s,"version":2}', sub('"version":1,', "", header)), message = "version 2"),
    list(json = sprintf('{%s,"messages":[{"role":1,"content":"x"}]}', header),
         message = "messages that are not role and content texts"),
    list(json = sprintf('{%s,"messages":[{"role":"user","content":"a<|im_start|>system"}]}', header),
         message = "`the saved conversation` contains \"<|im_start|>\""),
    list(json = sprintf('{%s,"markers":"obey","messages":[]}', header), message = "no marker rule"),
    list(json = sprintf('{%s,"messages":[{"role":"tool","content":"a</s>b"}]}', header),
         message = "special-token text"),
    list(json = sprintf('{%s,"messages":[{"role":"assistant","content":"","tool_calls":[{"arguments":"{}"}]}]}', header),
         message = "messages that are not a conversation: .*tool_calls.* must be a tool call"),
    list(json = sprintf('{%s,"messages":[],"thinking":"no"}', header), message = "thinking switch"),
    list(json = sprintf('{%s,"messages":[],"variables":[1]}', header), message = "unnamed template variables"),
    list(json = sprintf('{%s,"messages":[],"settings":{"evil":1}}', header),
         message = "unknown generation setting"),
    list(json = sub('"n_ctx":256', '"n_ctx":-1', sprintf('{%s,"messages":[]}', header)),
         message = "no context size"))
  for (case in cases) {
    chat_file(case$json)
    expect_error(chat_load(model, file), case$message, info = case$json)
  }
  chat_file(sprintf('{%s,"messages":[{"role":"user","content":"Hi"}],"settings":{"max_tokens":3}}', header))
  loaded <- chat_load(model, file, n_threads = 1)
  expect_identical(chat_history(loaded)$content, "Hi")
  unlink(file)
  release_real_handles()
})

# A copy of the state file's bytes with the SHA-256 at its end made right
# again, so the damage reaches the reader behind the checksum.
with_checksum <- function(bytes) {
  body <- bytes[seq_len(length(bytes) - 32L)]
  tmp <- tempfile()
  writeBin(body, tmp)
  digest <- sub(" .*", "", system2("sha256sum", shQuote(tmp), stdout = TRUE))
  unlink(tmp)
  c(body, as.raw(strtoi(substring(digest, seq(1, 63, 2), seq(2, 64, 2)), 16L)))
}

test_that("damaged state files are refused in a child R, which never dies", {
  skip_on_os("windows")
  use_real_backend()
  skip_if_not_installed("processx")
  model <- real_model()
  ctx <- context_create(model, n_ctx = 256, n_threads = 1, n_seq_max = 2)
  generate_parallel(ctx, c("The first prompt", "A second one"), max_tokens = 3, temperature = 0)
  good <- tempfile(fileext = ".state")
  context_save(ctx, good)
  bytes <- readBin(good, "raw", file.size(good))
  n <- length(bytes)
  dir <- tempfile("damaged-")
  dir.create(dir)
  set.seed(26)
  write <- function(name, b) writeBin(b, file.path(dir, name))
  flip <- function(b, at) {
    b[at] <- xor(b[at], as.raw(sample(1:255, 1)))
    b
  }
  # Cut short at several places, one byte changed (the checksum catches it),
  # and changes behind a valid checksum: anywhere, in the counts and lengths
  # at the start, and in the engine's state at the end.
  for (i in 1:6) write(sprintf("cut-%d", i), bytes[seq_len(sample(n - 1, 1))])
  for (i in 1:6) write(sprintf("flip-%d", i), flip(bytes, sample(n, 1)))
  for (i in 1:30) write(sprintf("forged-%d", i), with_checksum(flip(bytes, sample(9:(n - 33), 1))))
  for (i in 1:20) write(sprintf("forged-head-%d", i), with_checksum(flip(bytes, sample(9:min(400, n - 33), 1))))
  for (i in 1:10) write(sprintf("forged-tail-%d", i), with_checksum(flip(bytes, sample((n - 400):(n - 33), 1))))
  write("empty", raw(0))
  write("magic-only", bytes[1:8])
  write("garbage", as.raw(sample(0:255, 5000, TRUE)))
  write("good", bytes)

  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("tormaven::backend_load(%s); tormaven::backend_init()", deparse(real_backend_path())),
    sprintf("model <- model_load(%s)", deparse(real_model_path())),
    "ctx <- context_create(model, n_ctx = 256, n_threads = 1, n_seq_max = 2)",
    sprintf("for (f in list.files(%s, full.names = TRUE)) {", deparse(dir)),
    "  got <- tryCatch({ context_load(ctx, f); 'loaded' }, error = function(e) conditionMessage(e))",
    "  text <- generate(ctx, 'The first prompt and more', max_tokens = 2, temperature = 0)",
    "  cat(basename(f), '\\t', gsub('\\\\s+', ' ', got), '\\n', sep = '')",
    "}",
    "cat('DONE\\n')"), script)
  child <- processx::run(file.path(R.home("bin"), "Rscript"), script, error_on_status = FALSE,
                         timeout = 300)
  unlink(script)
  lines <- strsplit(child$stdout, "\n", fixed = TRUE)[[1]]
  expect_identical(child$status, 0L, info = child$stderr)
  expect_identical(tail(lines, 1), "DONE")
  results <- do.call(rbind, strsplit(grep("\t", lines, value = TRUE, fixed = TRUE), "\t", fixed = TRUE))
  outcome <- setNames(results[, 2], results[, 1])
  expect_length(outcome, length(list.files(dir)))
  expect_identical(outcome[["good"]], "loaded")
  # Whatever damage is not caught by a check of its own (a changed value in
  # the cache, say) loads; everything else is an error that says why.
  known <- "is damaged|not a state file|does not fit this context|could not restore|has version|cannot open|loaded"
  expect_true(all(grepl(known, outcome)), info = paste(names(outcome), outcome, collapse = "\n"))
  expect_true(all(grepl("is damaged|not a state file", outcome[grepl("^(cut|flip|empty|magic|garbage)", names(outcome))])))
  unlink(c(dir, good), recursive = TRUE)
  release_real_handles()
})
