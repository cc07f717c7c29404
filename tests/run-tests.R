# Runs the whole test suite against the installed package and ends with one
# summary line: "N passed, N failed, N skipped". TORMAVEN_TEST_EXCLUDE, when
# set, is a regular expression naming files to leave out ("^real-(rpc|embed)$"
# leaves out test-real-rpc.R and test-real-embed.R); TORMAVEN_TEST_ONLY, when
# set, names the only files to run (the two are not meant to be combined).
library(testthat)
exclude <- Sys.getenv("TORMAVEN_TEST_EXCLUDE")
only <- Sys.getenv("TORMAVEN_TEST_ONLY")
filter <- if (nzchar(only)) only else if (nzchar(exclude)) exclude
results <- as.data.frame(test_dir(
  file.path(Sys.getenv("TORMAVEN_TESTS", "tests"), "testthat"),
  filter = filter, invert = !nzchar(only) && nzchar(exclude), perl = TRUE,
  package = "tormaven", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(results$passed), failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
