# Runs the whole test suite against the installed package and ends with one
# summary line: "N passed, N failed, N skipped".
library(testthat)
results <- as.data.frame(test_dir(
  file.path(Sys.getenv("TORMAVEN_TESTS", "tests"), "testthat"),
  package = "tormaven", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
