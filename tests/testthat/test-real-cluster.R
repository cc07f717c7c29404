# Many prompts over an R cluster of two local workers.

test_that("two workers give the texts of one process, in order, with names", {
  use_real_backend()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  prompts <- c(a = "Hello", b = "The cat sat", c = "One two three", d = "Why", e = "Yes")
  settings <- list(max_tokens = 8L, temperature = 0.8, seed = 7L)
  local <- do.call(generate_parallel, c(list(real_context(), unname(prompts)), settings))
  for (chunk_size in list(NULL, 1L, 2L, 10L)) {
    remote <- do.call(generate_cluster, c(
      list(cl, real_model_path(), prompts), settings,
      list(chunk_size = chunk_size, context_args = list(n_ctx = 512L, n_threads = 1L))))
    expect_identical(names(remote), names(prompts))
    expect_identical(unname(remote), as.vector(local), label = paste("chunk size", chunk_size))
  }
  # The workers keep their model between calls.
  pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
  loaded <- unlist(parallel::clusterEvalQ(cl, !is.null(tormaven:::cluster_worker$model)))
  expect_length(pids, 2)
  expect_true(all(loaded))
  # No seed: one is drawn from R's random numbers, so set.seed() repeats a run.
  set.seed(1)
  first <- generate_cluster(cl, real_model_path(), prompts[1:3], max_tokens = 6L)
  set.seed(1)
  expect_identical(generate_cluster(cl, real_model_path(), prompts[1:3], max_tokens = 6L), first)
  expect_identical(generate_cluster(cl, real_model_path(), character()), character())
})

test_that("generate_cluster() checks its arguments", {
  use_real_backend()
  cl <- structure(list(), class = c("SOCKcluster", "cluster"))
  cases <- list(
    list(args = list("not a cluster", real_model_path(), "x"), error = "`cl` must be a cluster"),
    list(args = list(cl, real_model(), "x"), error = "handles cannot cross processes"),
    list(args = list(cl, c("a", "b"), "x"), error = "`model` must be a single file path"),
    list(args = list(cl, real_model_path(), 1:3), error = "`prompts` must be a character vector"),
    list(args = list(cl, real_model_path(), "x", chunk_size = 0), error = "`chunk_size` must be"),
    list(args = list(cl, real_model_path(), "x", model_args = 1), error = "must be lists")
  )
  for (case in cases) {
    expect_error(do.call(generate_cluster, case$args), case$error, fixed = TRUE)
  }
})

release_real_handles()
