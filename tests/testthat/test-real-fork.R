# Handles used in processes made by fork() (parallel::mclapply): fork copies
# only the calling thread, so a context's thread pool would wait for the
# parent's threads for ever. The child makes a pool of its own and every
# handle works there as in the parent. It all runs in a child R, so that a
# regression hangs only that R (and the test reports the timeout).

test_that("contexts, models, embeddings and chat sessions work in forked children", {
  skip_on_os("windows")
  use_real_backend()
  skip_if_not_installed("processx")
  dir <- local_dir("fork-")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("backend_load(%s); backend_init()", deparse(real_backend_path())),
    sprintf("model <- model_load(%s)", deparse(real_model_path())),
    # Two threads: the context gets a pool of worker threads.
    "ctx <- context_create(model, n_ctx = 512L, n_threads = 2L)",
    "session <- chat_session(model, n_ctx = 512L, n_threads = 2L, max_tokens = 6L, temperature = 0)",
    "invisible(chat(session, 'Hello'))",
    "work <- list(",
    "  generate = function() generate(ctx, 'Once upon a time', max_tokens = 8L, temperature = 0),",
    "  parallel = function() generate_parallel(ctx, c('a', 'b'), max_tokens = 4L, temperature = 0),",
    "  tokenize = function() tokenize(model, 'Once upon a time'),",
    "  embed = function() embed(model, 'The cat sat.', n_threads = 2L),",
    "  new_context = function() generate(context_create(model, n_ctx = 256L, n_threads = 2L), 'x',",
    "                                    max_tokens = 4L, temperature = 0),",
    "  chat = function() chat(session, 'Again'))",
    "here <- lapply(work[c('generate', 'parallel', 'tokenize', 'embed', 'new_context')], function(f) f())",
    "there <- parallel::mclapply(seq_along(work), function(i) {",
    "  out <- tryCatch(work[[i]](), error = function(e) paste('error:', conditionMessage(e)))",
    "  # A context the child never used, dropped there, is released without",
    "  # waiting for the parent's threads.",
    "  if (names(work)[i] == 'tokenize') { rm(ctx, envir = globalenv()); invisible(gc()) }",
    "  out",
    "}, mc.cores = 2L)",
    "names(there) <- names(work)",
    "here$chat <- chat(session, 'Again')",
    "for (name in names(work)) cat('SAME', name, identical(unclass(here[[name]]), unclass(there[[name]])), '\\n')",
    "cat('AFTER', generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0), '\\n')"), script)
  run <- processx::run(file.path(R.home("bin"), "Rscript"), script, error_on_status = FALSE,
                       timeout = 120)
  out <- strsplit(run$stdout, "\n")[[1]]
  info <- paste(c(out, run$stderr), collapse = "\n")
  expect_false(isTRUE(run$timeout), info = info)
  expect_identical(run$status, 0L, info = info)
  for (name in c("generate", "parallel", "tokenize", "embed", "new_context", "chat")) {
    expect_true(any(out == sprintf("SAME %s TRUE ", name)), label = name, info = info)
  }
  expect_length(grep("^AFTER .+", out), 1)
})

release_real_handles()
