# Ctrl-C during tokenize() of a long text, model_load() of a large file and
# install_tormaven()'s build, each in a child R process (see
# helper-interrupt.R): R's interrupt condition comes well before the work
# would have ended, and what is left works.

# The vocabulary types whose long texts are tokenized in pieces: the tiny
# model (SentencePiece), the BERT encoder installed beside it (WordPiece) and
# models made from byte-level BPE vocabularies with two kinds of
# pre-tokenizer (Llama 3's and GPT-2's).
tokenize_interrupt_cases <- list(
  spm = function() real_model_path(),
  wpm = function() file.path(dirname(real_model_path()), "tiny-bert.gguf"),
  bpe_llama3 = function() tool_model_path("llama-bpe", "1", "--no-chat-template"),
  bpe_gpt2 = function() tool_model_path("gpt-2", "1", "--no-chat-template")
)

for (vocab in names(tokenize_interrupt_cases)) {
  test_that(sprintf("SIGINT during tokenize() of a long text gives R's interrupt promptly (%s)", vocab), {
    skip_on_os("windows")
    use_real_backend()
    path <- tokenize_interrupt_cases[[vocab]]()
    # (Kept where use_real_backend() and release_real_handles() find it.)
    real_env$model <- model <- model_load(path)
    # 15.6 MB: about 4 million ids, seconds of tokenizing; the whole text's
    # time is taken from an eighth of it.
    phrase <- "Once upon a time, the quick brown fox. "
    started <- Sys.time()
    tokenize(model, strrep(phrase, 50000L))
    full <- 8 * as.numeric(difftime(Sys.time(), started, units = "secs"))
    child <- interrupt_child(
      setup = sprintf("text <- strrep(%s, 400000L)", deparse(phrase)),
      work = "tokenize(model, text)",
      after = "paste(tokenize(model, 'Once upon a time'), collapse = ',')",
      model_path = path)
    got <- interrupt_after(child, delay = 0.5)
    info <- paste(c(sprintf("%s: the whole text takes about %.1f s", vocab, full), got$output,
                    got$errors), collapse = "\n")
    expect_identical(got$outcome, "interrupt", info = info)
    # Well before the work would have ended.
    expect_lt(got$latency, min(2, full / 4), label = "latency")
    expect_identical(trimws(got$after), paste(tokenize(model, "Once upon a time"), collapse = ","),
                     info = info)
    rm(model)
    release_real_handles()
  })
}

test_that("SIGINT during model_load() of a large file gives R's interrupt; the file loads after", {
  skip_on_os("windows")
  use_real_backend()
  big <- large_model_path()
  # From the page cache the file reads in a few hundredths of a second, too
  # fast to aim a signal at; so each load starts with the file's cached
  # pages dropped (GNU dd's nocache flag), and reads it from the disk.
  drop_cached <- sprintf("invisible(system2('dd', c(%s, 'iflag=nocache', 'count=0'), stdout = FALSE, stderr = FALSE))",
                         deparse(paste0("if=", big)))
  for (i in 1:2) {
    eval(str2lang(drop_cached))
    started <- Sys.time()
    loaded <- model_load(big, use_mmap = FALSE)
    full <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    rm(loaded)
    gc()
  }
  if (full < 0.25) skip(sprintf("reading the %.0f MB model takes %.2f s here: too fast to interrupt",
                                file.size(big) / 1e6, full))
  child <- interrupt_child(
    setup = sprintf("big <- %s; %s", deparse(big), drop_cached),
    work = "model_load(big, use_mmap = FALSE)",
    after = "m <- model_load(big); class(m)[1]")
  got <- interrupt_after(child, delay = full / 5)
  info <- paste(c(sprintf("a whole load took %.2f s", full), got$output, got$errors), collapse = "\n")
  expect_identical(got$outcome, "interrupt", info = info)
  expect_lt(got$latency, 2)
  expect_identical(trimws(got$after), class(real_model())[1], info = info)
})

test_that("SIGINT while a large grammar is applied gives R's interrupt promptly", {
  skip_on_os("windows")
  use_real_backend()
  # A Llama 3 vocabulary (128256 tokens) and a grammar of 2048 values (the
  # most alternatives a grammar may offer at once) that share a long
  # prefix: checking every token against every value the text can still
  # become takes seconds a token, in one engine call unless it is sliced.
  path <- tool_model_path("llama-bpe", "1", "--no-chat-template")
  child <- interrupt_child(
    setup = c("ctx <- context_create(model, n_ctx = 4096L, n_threads = 1L)",
              "values <- sprintf('\"\\\\\"value%06d\\\\\"\"', 0:2047)",
              "g <- paste0('root ::= (', paste(values, collapse = ' | '), ')+')",
              "grammar_check(model, g)"),
    work = "generate(ctx, 'x', grammar = g, max_tokens = 0L)",
    after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)",
    model_path = path)
  got <- interrupt_after(child, delay = 2)
  info <- paste(c(got$output, got$errors), collapse = "\n")
  expect_identical(got$outcome, "interrupt", info = info)
  expect_lt(got$latency, 1)
  expect_true(length(got$after) == 1 && nzchar(got$after), info = info)
})

test_that("SIGINT during install_tormaven()'s build ends the build's processes", {
  skip_on_os("windows")
  use_real_backend()
  home <- tempfile("home-")
  build_dir <- tempfile("build-")
  on.exit(unlink(c(home, build_dir), recursive = TRUE), add = TRUE)
  log <- file.path(home, "build.log")
  # Its own build folder; the engine comes from the shared cache.
  child <- interrupt_child(
    setup = sprintf("Sys.setenv(TORMAVEN_BACKEND_BUILD_DIR = %s)", deparse(build_dir)),
    work = sprintf("install_tormaven(home = %s, force = TRUE, quiet = TRUE)", deparse(home)),
    after = "'done'")
  building <- function() {
    file.exists(log) && any(grepl("phase: build", readLines(log, warn = FALSE), fixed = TRUE))
  }
  got <- interrupt_after(child, delay = 1, until = building)
  info <- paste(c(got$output, got$errors), collapse = "\n")
  expect_true(building(), info = info)
  expect_identical(got$outcome, "interrupt", info = info)
  expect_lt(got$latency, 2)
  # No process of the build is left: none names the build folder or home.
  Sys.sleep(1)
  # (The process table is read through the ps package, not by running ps(1),
  # which hangs when it inherits the sanitizer lane's preloaded runtime.)
  commands <- unlist(lapply(ps::ps_pids(), function(pid) {
    tryCatch(paste(ps::ps_cmdline(ps::ps_handle(pid)), collapse = " "), error = function(e) NULL)
  }))
  left <- grep(basename(build_dir), commands, value = TRUE, fixed = TRUE)
  left <- c(left, grep(basename(home), commands, value = TRUE, fixed = TRUE))
  expect_identical(left, character(), info = info)
  expect_false(file.exists(file.path(home, "lib", paste0("libtormaven_backend", .Platform$dynlib.ext))))
})

release_real_handles()
