# Lifecycle stress on the fake backend: many model and context handles
# created and collected in random orders, resets and re-loads with live
# handles, gctorture over handle creation and over one call of each family,
# and finalizers at R's exit. Nothing may leak and nothing may be freed twice.
#
#   Rscript tests/stress/lifecycle.R [handles] [seed]
#
# Run from the repository root, with the package installed.
suppressMessages(library(tormaven))
args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args) >= 1) as.integer(args[[1]]) else 100000L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
set.seed(seed)
test_path <- function(...) file.path("tests", "testthat", ...)
source(test_path("helper-fake.R"))

check <- function(ok, ...) if (!isTRUE(ok)) stop(..., call. = FALSE)

# Every release the log shows must be of a live allocation of the fake.
check_releases <- function(what) {
  frees <- Filter(function(call) call$fn %in% c("model_free", "context_free"), fake_log())
  unknown <- Filter(function(call) !isTRUE(call$known), frees)
  check(length(unknown) == 0, what, ": released something that was not live (double free?)")
  length(frees)
}

# 1. Handles made and dropped in random order, in batches.
use_fake()
made <- 0L
released <- 0L
batch <- 1000L
while (made < total) {
  fake_reset()
  handles <- vector("list", batch)
  models <- integer(0)
  for (i in seq_len(batch)) {
    if (length(models) > 0 && runif(1) < 0.5) {
      handles[[i]] <- context_create(handles[[models[sample(length(models), 1)]]],
                                     0L, 0L, 0L, 0L)
    } else {
      handles[[i]] <- model_load("m")
      models <- c(models, i)
    }
  }
  made <- made + batch
  for (part in split(sample(batch), rep(1:4, length.out = batch))) {
    handles[part] <- list(NULL)
    invisible(gc(verbose = FALSE))
  }
  released <- released + check_releases("random-order collection")
}
invisible(gc())
check(length(fake_live()) == 0, "objects never released: ", length(fake_live()))
cat(sprintf("collected %d handles in random order; %d releases, none twice\n", made, released))

# 2. Reset and re-load with live handles: a handle collected while the table
# is empty is cleared without a backend call; one collected after the
# re-load is released through the backend.
fake_reset()
early <- lapply(1:50, function(i) model_load("m"))
late <- lapply(1:50, function(i) model_load("m"))
backend_unload()
rm(early)
invisible(gc())
check(length(fake_log("model_free")) == 0, "a finalizer called the backend after a reset")
backend_load(fake_library("full"))
rm(late)
invisible(gc())
check(length(fake_log("model_free")) == 50, "handles collected after a re-load were not released")
invisible(check_releases("reset and re-load"))
# The 50 models collected while the table was empty stay with the backend,
# as they must: nothing could release them then.
orphans <- fake_live()
check(length(orphans) == 50, "expected 50 orphaned models, found ", length(orphans))
cat("reset and re-load with live handles: ok\n")

# 3. gctorture over handle creation and one call of each family.
fake_reset()
gctorture(TRUE)
model <- model_load("m")
context <- context_create(model, 0L, 0L, 0L, 0L)
# (parse_special = TRUE: the fake has no tokenize_special extension.)
ids <- tokenize(model, "hello", TRUE, parse_special = TRUE)
text <- detokenize(model, ids)
chat <- apply_chat_template(model, list(list(role = "user", content = "hi")))
out <- generate(context, ids)
outs <- generate_parallel(context, c("a", "b", "c"))
piece <- token_text(model, 1L)
bos <- token_bos(model)
meta <- model_metadata(model)
path <- resolve_model("x")
estimate <- estimate_model_memory("x")
available <- check_memory_available(10)
gctorture(FALSE)
check(identical(as.vector(unclass(outs)), c("out:a", "out:b", "out:c")), "parallel texts changed under gctorture")
check(identical(unname(unclass(meta)), "fake"), "metadata changed under gctorture")
rm(model, context)
invisible(gc())
left <- setdiff(fake_live(), orphans)
check(length(left) == 0, "gctorture run left ", length(left), " allocations")
cat("gctorture over handle creation and each family: ok\n")

# 4. Finalizers at exit: a child R process that exits with live handles.
child <- tempfile(fileext = ".R")
writeLines(c(
  "suppressMessages(library(tormaven))",
  sprintf("backend_load(%s)", deparse(fake_library("full"))),
  "models <- lapply(1:20, function(i) model_load('m'))",
  "contexts <- lapply(models, function(m) context_create(m, 0L, 0L, 0L, 0L))",
  "quit(save = 'no', status = 0)"), child)
status <- system2(file.path(R.home("bin"), "Rscript"), child)
check(identical(status, 0L), "a child R exiting with live handles ended with status ", status)
cat("finalizers at exit: ok\n")
