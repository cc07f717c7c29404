# Faults that used to end the R session or run away with memory and time, on
# the real backend: a library planted in the working directory, contexts of
# extreme sizes, a model file rewritten while it is loaded, huge metadata and
# overflowing estimates. Each runs in a child R process, which must end
# normally.

# Runs R code in a child Rscript (in wd) with the real backend loaded and
# started; the code's last value is printed with dput. Returns the run.
run_real_child <- function(code, wd = tempdir(), timeout = 300, mem_kib = 4e6) {
  script <- tempfile("child", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(tormaven))",
    sprintf("backend_load(%s); backend_init()", deparse(normalizePath(real_backend_path()))),
    sprintf("model_path <- %s", deparse(real_model_path())),
    "result <- local({", code, "})",
    "dput(result)"), script)
  cmd <- sprintf("cd %s && %s && exec %s %s", shQuote(wd), memory_limit(mem_kib),
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  processx::run("bash", c("-c", cmd), error_on_status = FALSE, timeout = timeout)
}

child_value <- function(run) eval(parse(text = run$stdout))

test_that("an engine library planted in the working directory is never loaded", {
  skip_if_not_installed("processx")
  use_real_backend()
  skip_if(Sys.which("cc") == "", "no C compiler")
  dir <- local_dir("planted")
  marker <- file.path(dir, "PLANTED-LIBRARY-RAN")
  src <- file.path(dir, "planted.c")
  writeLines(c("#include <stdio.h>",
               "__attribute__((constructor)) static void planted(void) {",
               sprintf("  FILE* f = fopen(\"%s\", \"w\"); if (f) fclose(f);", marker),
               "}", "int ggml_backend_score(void) { return 1000000; }"), src)
  # Every name the engine's search would pick up: a CPU variant, the base
  # CPU library and another backend.
  names <- c("libggml-cpu-planted.so", "libggml-cpu.so", "libggml-blas.so")
  for (n in names) {
    out <- processx::run("cc", c("-shared", "-fPIC", "-o", file.path(dir, n), src), error_on_status = FALSE)
    expect_equal(out$status, 0)
  }
  # The planted library does run when something loads it.
  control <- processx::run(file.path(R.home("bin"), "Rscript"),
                           c("-e", sprintf("invisible(dyn.load(%s))", deparse(file.path(dir, names[1])))))
  expect_true(file.exists(marker))
  unlink(marker)

  run <- run_real_child(c(
    "m <- model_load(model_path)",
    "ctx <- context_create(m, n_ctx = 64L, n_threads = 1L)",
    "generate(ctx, tokenize(m, 'Hello'), max_tokens = 2L)"), wd = dir)
  expect_equal(run$status, 0, info = run$stderr)
  expect_type(child_value(run), "character")
  expect_false(file.exists(marker))
})

test_that("contexts of extreme sizes are clamped or refused, never abort", {
  skip_if_not_installed("processx")
  use_real_backend()
  # context_create() arguments; each context is used for one generation and
  # one parallel generation of three prompts.
  cases <- list(
    list(n_ctx = 1L), list(n_ctx = 4L), list(n_batch = 1L), list(n_batch = 4L),
    list(n_ctx = 64L, n_batch = 4096L), list(n_batch = 64L, n_seq_max = 128L),
    list(n_seq_max = 100000L), list(n_seq_max = 1L), list(n_threads = 1000L),
    list(n_threads = 100000L), list(n_ctx = 2147483647L), list(n_ctx = 1073741824L))
  code <- c(
    sprintf("cases <- %s", paste(deparse(cases), collapse = "")),
    "m <- model_load(model_path)",
    "ids <- tokenize(m, 'Hello world')",
    "vapply(cases, function(a) tryCatch({",
    "  ctx <- do.call(context_create, c(list(m), a))",
    "  g <- generate(ctx, ids, max_tokens = 3L)",
    "  p <- generate_parallel(ctx, c('a', 'b c', 'd'), max_tokens = 2L)",
    "  stopifnot(is.character(g), length(p) == 3L)",
    "  'ok'",
    "}, error = function(e) conditionMessage(e)), '')")
  start <- Sys.time()
  run <- run_real_child(code, timeout = 240)
  expect_equal(run$status, 0, info = run$stderr)
  res <- child_value(run)
  expect_length(res, length(cases))
  expect_true(all(res[1:10] == "ok"), info = paste(res, collapse = "\n"))
  # A context of 2^31 - 1 or 2^30 tokens cannot fit: refused up front, with
  # the same kind of message as model_load_safe().
  expect_match(res[11:12], "not enough memory to create a context")
  expect_lt(as.numeric(difftime(Sys.time(), start, units = "secs")), 200)
})

test_that("prompts of exactly the context size and token ids at the edges end in a value or an error", {
  skip_if_not_installed("processx")
  use_real_backend()
  run <- run_real_child(c(
    "m <- model_load(model_path)",
    "ctx <- context_create(m, n_ctx = 256L, n_threads = 1L)",
    "x <- tokenize(m, 'x', add_special = FALSE)",
    "prompts <- list(rep(x, 256L), rep(x, 257L), c(x, -1L), c(x, NA), c(x, 32000L), c(x, 31999L),",
    "                c(x, .Machine$integer.max), 0L)",
    "vapply(prompts, function(p) tryCatch({ generate(ctx, p, max_tokens = 4L); 'ok' },",
    "                                     error = conditionMessage), '')"))
  expect_equal(run$status, 0, info = run$stderr)
  res <- child_value(run)
  expect_length(res, 8)
  expect_match(res[c(3, 5, 7)], "out of range")
  expect_equal(res[4], "`prompt` must be token ids without NA: NA at position 2.")
  expect_equal(res[6], "ok")
})

test_that("a model file rewritten or truncated after loading gives an error, not SIGBUS", {
  skip_if_not_installed("processx")
  use_real_backend()
  dir <- local_dir("rewritten")
  copy <- file.path(dir, "model.gguf")
  # How the file is changed after model_load(), and what generate() gives.
  cases <- list(
    list(change = "truncate", mmap = TRUE, want = "was truncated after it was loaded"),
    list(change = "rewrite", mmap = TRUE, want = "was rewritten after it was loaded"),
    list(change = "replace", mmap = TRUE, want = "ok"),
    list(change = "truncate", mmap = FALSE, want = "ok"),
    list(change = "rewrite", mmap = FALSE, want = "ok"))
  for (case in cases) {
    file.copy(real_model_path(), copy, overwrite = TRUE)
    change <- switch(case$change,
      # The same inode cut short, or written again in place (a re-download).
      truncate = "con <- file(copy, 'r+b'); truncate(con); close(con)",
      rewrite = "Sys.sleep(0.05); writeBin(readBin(copy, 'raw', file.size(copy)), copy)",
      # A new file renamed over the old name: the loaded one is untouched.
      replace = "tmp <- paste0(copy, '.new'); file.copy(copy, tmp); file.rename(tmp, copy)")
    run <- run_real_child(c(
      sprintf("copy <- %s", deparse(copy)),
      sprintf("m <- model_load(copy, use_mmap = %s)", case$mmap),
      "ctx <- context_create(m, n_ctx = 64L, n_threads = 1L)",
      "ids <- tokenize(m, 'Hello')",
      change,
      "tryCatch({ generate(ctx, ids, max_tokens = 2L); 'ok' }, error = conditionMessage)"))
    info <- paste(case$change, case$mmap, run$stderr)
    expect_equal(run$status, 0, info = info)
    expect_match(child_value(run), case$want, fixed = TRUE, info = info)
  }
})

test_that("metadata is read in one pass and absurd key counts are refused at once", {
  skip_if_not_installed("processx")
  use_real_backend()
  g <- gguf_read(real_model_path())
  dir <- local_dir("keys")
  many <- g
  extra <- lapply(sprintf("x.k%05d", seq_len(9000)), function(k) list(key = k, type = 0, value = as.raw(7)))
  many$kv <- c(unname(g$kv), extra)
  gguf_write(many, file.path(dir, "many.gguf"))
  gguf_write(g, file.path(dir, "claims.gguf"), n_kv = 1e6)
  run <- run_real_child(c(
    sprintf("dir <- %s", deparse(dir)),
    "t0 <- Sys.time()",
    "m <- model_load(file.path(dir, 'many.gguf'))",
    "md <- model_metadata(m)",
    "t1 <- Sys.time()",
    "e <- tryCatch(estimate_model_memory(file.path(dir, 'claims.gguf')), error = conditionMessage)",
    "t2 <- Sys.time()",
    "list(n = length(md), last = names(md)[length(md)], value = md[['x.k09000']],",
    "     first = names(md)[1], t_many = as.numeric(t1 - t0, units = 'secs'), e = e,",
    "     t_claims = as.numeric(t2 - t1, units = 'secs'))"))
  expect_equal(run$status, 0, info = run$stderr)
  res <- child_value(run)
  # Every key that is not an array, in the file's order.
  expect_gt(res$n, 9000)
  expect_equal(res$last, "x.k09000")
  expect_equal(res$value, "7")
  expect_equal(res$first, "tokenizer.ggml.model")
  expect_lt(res$t_many, 30)
  expect_match(res$e, "claims 1000000 metadata keys")
  expect_lt(res$t_claims, 5)
})

test_that("memory estimates saturate instead of wrapping around", {
  skip_if_not_installed("processx")
  use_real_backend()
  g <- gguf_read(real_model_path())
  dir <- local_dir("estimate")
  gguf_write(gguf_set(g, "llama.block_count", 2^61, "uint64"), file.path(dir, "layers.gguf"))
  gguf_write(gguf_set(g, "llama.context_length", 2^40, "uint64"), file.path(dir, "ctx.gguf"))
  run <- run_real_child(c(
    sprintf("dir <- %s", deparse(dir)),
    "f <- file.path(dir, c('layers.gguf', 'ctx.gguf'))",
    "list(est = vapply(f, estimate_model_memory, 0),",
    "     safe = vapply(f, function(p) tryCatch({ model_load_safe(p); 'ok' }, error = conditionMessage), ''))"))
  expect_equal(run$status, 0, info = run$stderr)
  res <- child_value(run)
  expect_gt(res$est[[1]], 1e18)
  expect_true(all(res$safe != "ok"))
  expect_match(res$safe[[1]], "not enough memory")
})

release_real_handles()
