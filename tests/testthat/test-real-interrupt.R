# Ctrl-C during long work, end to end: a child R process runs the work (see
# helper-interrupt.R), the test sends it SIGINT, and the child must come back
# with R's interrupt condition (not an error) well before the work would
# have ended, and what is left must work.
#
# One case per kind of long work. `prepare()` runs in the test and gives the
# child's set-up, work and after-check (`child`, as interrupt_child() takes
# them), the `delay` before the signal and the `until` condition to wait
# for, the latency `bound` in seconds (generous: the machine is shared; the
# targets are measured in bench/), and `check(got)` for what is left. What
# a case sets up for the child is released when its test ends.

# A case for the plain generation work: `after` prints a non-empty line.
generation_case <- function(label, setup, work, after) {
  list(label = label, prepare = function() {
    list(child = list(setup = setup, work = work, after = after), delay = 1, bound = 2,
         check = function(got) expect_true(length(got$after) == 1 && nzchar(got$after)))
  })
}

# The vocabulary types whose long texts are tokenized in pieces: the tiny
# model (SentencePiece), the BERT encoder installed beside it (WordPiece)
# and models made from byte-level BPE vocabularies with two kinds of
# pre-tokenizer (Llama 3's and GPT-2's).
tokenize_case <- function(vocab, path) {
  list(label = sprintf("tokenize() of a long text (%s)", vocab), prepare = function() {
    path <- path()
    # (Kept where use_real_backend() and release_real_handles() find it.)
    real_env$model <- model <- model_load(path)
    # 15.6 MB: about 4 million ids, seconds of tokenizing; the whole text's
    # time is taken from an eighth of it.
    phrase <- "Once upon a time, the quick brown fox. "
    started <- Sys.time()
    tokenize(model, strrep(phrase, 50000L))
    full <- 8 * as.numeric(difftime(Sys.time(), started, units = "secs"))
    expected <- paste(tokenize(model, "Once upon a time"), collapse = ",")
    list(child = list(setup = sprintf("text <- strrep(%s, 400000L)", deparse(phrase)),
                      work = "tokenize(model, text)",
                      after = "paste(tokenize(model, 'Once upon a time'), collapse = ',')",
                      model_path = path),
         delay = 0.5, bound = min(2, full / 4),
         note = sprintf("the whole text takes about %.1f s", full),
         check = function(got) expect_identical(trimws(got$after), expected))
  })
}

model_load_case <- list(label = "model_load() of a large file", prepare = function() {
  big <- large_model_path()
  # From the page cache the file reads in a few hundredths of a second, too
  # fast to aim a signal at; so each load starts with the file's cached
  # pages dropped (GNU dd's nocache flag), and reads it from the disk.
  drop_cached <- sprintf(
    "invisible(system2('dd', c(%s, 'iflag=nocache', 'count=0'), stdout = FALSE, stderr = FALSE))",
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
  list(child = list(setup = sprintf("big <- %s; %s", deparse(big), drop_cached),
                    work = "model_load(big, use_mmap = FALSE)",
                    after = "m <- model_load(big); class(m)[1]"),
       delay = full / 5, bound = 2, note = sprintf("a whole load took %.2f s", full),
       check = function(got) expect_identical(trimws(got$after), class(real_model())[1]))
})

# Encoding an image through a projector whose vision tower takes seconds
# for it (1600 patches of 14 x 14 pixels through 20 layers of width 512),
# made for the 270 MB model: one engine call unless its graph is computed
# in slices. The image's 1600 embeddings would then take the model seconds
# more; an interrupted encoding never reaches it.
vision_case <- list(label = "generate() while a projector encodes an image", prepare = function() {
  big <- large_model_path()
  mmproj <- tool_model_path("llama-spm", "42", "--shape", "1024,8,2816,16", "--projector",
                            "--vision", "560,14,512,20")
  open <- "context_create(model, n_ctx = 2048L, n_threads = 1L)"
  list(child = list(
         setup = c(sprintf("model <- model_load(%s, mmproj = %s)", deparse(big), deparse(mmproj)),
                   sprintf("ctx <- %s", open),
                   "image <- array(seq(0, 1, length.out = 48 * 48 * 3), c(48, 48, 3))"),
         work = "generate(ctx, 'Describe:', images = image, max_tokens = 4L)",
         after = c(sprintf("fresh <- %s", open),
                   "g <- function(c) as.vector(generate(c, 'Once upon a time', max_tokens = 4L, temperature = 0))",
                   "paste(identical(g(ctx), g(fresh)), model_media_marker(model))"),
         model = FALSE),
       # The work starts with the model's first decode (the text before the
       # image) and the encoder graph's allocation, so the signal comes some
       # way into the encoding, which then has seconds to go: a stop seen
       # only once it ended comes that late.
       delay = 0.75, bound = 1,
       # The context gives a fresh context's text; the model keeps its
       # projector.
       check = function(got) expect_identical(trimws(got$after), "TRUE <__media__>"))
})

build_case <- list(label = "install_tormaven()'s build", prepare = function() {
  home <- tempfile("home-")
  build_dir <- tempfile("build-")
  withr::defer(unlink(c(home, build_dir), recursive = TRUE), envir = parent.frame())
  log <- file.path(home, "build.log")
  building <- function() {
    file.exists(log) && any(grepl("phase: build", readLines(log, warn = FALSE), fixed = TRUE))
  }
  # Its own build folder; the engine comes from the shared cache.
  list(child = list(setup = sprintf("Sys.setenv(TORMAVEN_BACKEND_BUILD_DIR = %s)", deparse(build_dir)),
                    work = sprintf("install_tormaven(home = %s, force = TRUE, quiet = TRUE)",
                                   deparse(home)),
                    after = "'done'"),
       delay = 1, until = building, bound = 2,
       check = function(got) {
         expect_true(building())
         # No process of the build is left: none names the build folder or
         # home. (The process table is read through the ps package, not by
         # running ps(1), which hangs when it inherits the sanitizer lane's
         # preloaded runtime.)
         Sys.sleep(1)
         commands <- unlist(lapply(ps::ps_pids(), function(pid) {
           tryCatch(paste(ps::ps_cmdline(ps::ps_handle(pid)), collapse = " "),
                    error = function(e) NULL)
         }))
         left <- c(grep(basename(build_dir), commands, value = TRUE, fixed = TRUE),
                   grep(basename(home), commands, value = TRUE, fixed = TRUE))
         expect_identical(left, character())
         expect_false(file.exists(file.path(home, "lib", paste0("libtormaven_backend",
                                                                 .Platform$dynlib.ext))))
       })
})

# A download from the loopback server that would not end by itself: a
# response that never ends, or one of 2 bytes a second; resolve_model()
# downloads into the per-user cache, here below the test's folder.
download_case <- function(label, work) {
  list(label = label, prepare = function() {
    skip_if_not_installed("processx")
    test_frame <- parent.frame()
    server <- start_model_server(envir = test_frame)
    folder <- tempfile("dl-interrupt-")
    dir.create(folder)
    withr::defer(unlink(folder, recursive = TRUE), envir = test_frame)
    out <- file.path(folder, "model.gguf")
    list(child = list(setup = sprintf("out <- %s", deparse(out)), work = work(server$base),
                      model = FALSE),
         # Generous: the transfer alone would run for minutes.
         delay = 1.5, bound = 5,
         check = function(got) {
           expect_identical(list.files(folder, all.files = TRUE, recursive = TRUE), character())
         })
  })
}

callback_case <- list(label = "generate() while the callback runs R code", prepare = function() {
  sleeping <- tempfile("sleeping-")
  withr::defer(unlink(sleeping), envir = parent.frame())
  list(child = list(
         setup = "ctx <- context_create(model, n_ctx = 512L, n_threads = 1L); n <- 0L",
         work = paste("generate(ctx, 'Once upon a time', max_tokens = 40L, temperature = 0,",
                      "callback = function(p) { n <<- n + 1L; if (n == 2L) {",
                      sprintf("file.create(%s);", deparse(sleeping)), "Sys.sleep(30) }; TRUE })"),
         after = paste("fresh <- context_create(model, n_ctx = 512L, n_threads = 1L);",
                       "g <- function(c) as.vector(generate(c, 'Once upon a time',",
                       "max_tokens = 12L, temperature = 0)); paste(n, identical(g(ctx), g(fresh)))")),
       delay = 0.2, until = function() file.exists(sleeping), bound = 5,
       # The callback was not called again after the interrupt, and the
       # context gives a fresh context's text.
       check = function(got) expect_identical(trimws(got$after), "2 TRUE"))
})

# Applying a grammar to the candidates: a Llama 3 vocabulary (128256
# tokens) and a grammar of 2048 values (the most alternatives a grammar may
# offer at once) that share a long prefix, so checking every token against
# every value the text can still become takes seconds a token, in one
# engine call unless it is sliced.
grammar_case <- list(label = "generate() while a large grammar is applied", prepare = function() {
  list(child = list(
         setup = c("ctx <- context_create(model, n_ctx = 4096L, n_threads = 1L)",
                   "values <- sprintf('\"\\\\\"value%06d\\\\\"\"', 0:2047)",
                   "g <- paste0('root ::= (', paste(values, collapse = ' | '), ')+')",
                   "grammar_check(model, g)"),
         work = "generate(ctx, 'x', grammar = g, max_tokens = 0L)",
         after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)",
         model_path = tool_model_path("llama-bpe", "1", "--no-chat-template")),
       delay = 2, bound = 2,
       check = function(got) expect_true(length(got$after) == 1 && nzchar(got$after)))
})

interrupt_cases <- c(
  list(
    generation_case(
      "generate() until a 16k context is full",
      setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
      work = "generate(ctx, 'Once upon a time', max_tokens = 0L, repeat_last_n = 0L)",
      after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)"),
    generation_case(
      "generate_parallel() of four prompts side by side",
      setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L, n_seq_max = 4L)",
      work = "generate_parallel(ctx, c('a', 'b', 'c', 'd'), max_tokens = 4000L, repeat_last_n = 0L)",
      after = "paste(generate_parallel(ctx, c('a', 'b'), max_tokens = 2L, temperature = 0), collapse = '|')"),
    generation_case(
      "generate() with speculative decoding (n-gram draft) until a 16k context is full",
      setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
      work = "generate(ctx, 'Once upon a time', max_tokens = 0L, repeat_last_n = 0L, draft = 'ngram')",
      after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)"),
    generation_case(
      "generate() with a callback that runs R code",
      setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
      work = "generate(ctx, 'Once', max_tokens = 0L, callback = function(p) { Sys.sleep(0.001); TRUE })",
      after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)"),
    generation_case(
      "apply_chat_template() with a template that loops for minutes",
      setup = "loops <- '{% for i in range(9000) %}{% for j in range(9000) %}{% endfor %}{% endfor %}'",
      work = "apply_chat_template(model, list(list(role = 'user', content = 'Hi')), template = loops)",
      after = "nchar(apply_chat_template(model, list(list(role = 'user', content = 'Hi'))))"),
    callback_case,
    grammar_case),
  list(
    tokenize_case("spm", function() real_model_path()),
    tokenize_case("wpm", function() file.path(dirname(real_model_path()), "tiny-bert.gguf")),
    tokenize_case("bpe_llama3", function() tool_model_path("llama-bpe", "1", "--no-chat-template")),
    tokenize_case("bpe_gpt2", function() tool_model_path("gpt-2", "1", "--no-chat-template")),
    model_load_case,
    vision_case,
    build_case,
    download_case("download_model() of an endless response",
                  function(base) sprintf("download_model(%s, out)", deparse(paste0(base, "/endless")))),
    download_case("download_model() of a response of 2 bytes a second",
                  function(base) sprintf("download_model(%s, out)", deparse(paste0(base, "/drip")))),
    download_case("resolve_model() of an endless response",
                  function(base) sprintf("Sys.setenv(R_USER_CACHE_DIR = dirname(out)); resolve_model(%s)",
                                         deparse(paste0(base, "/endless"))))))

for (case in interrupt_cases) {
  test_that(sprintf("SIGINT during %s gives R's interrupt promptly; what is left works",
                    case$label), {
    skip_on_os("windows")
    use_real_backend()
    run <- case$prepare()
    child <- do.call(interrupt_child, run$child)
    got <- interrupt_after(child, delay = run$delay, until = run$until)
    info <- paste(c(case$label, run$note, got$output, got$errors), collapse = "\n")
    expect_identical(got$outcome, "interrupt", info = info)
    expect_lt(got$latency, run$bound, label = paste(case$label, "latency"))
    run$check(got)
    release_real_handles()
  })
}

release_real_handles()
