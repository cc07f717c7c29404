# Rows on the fake backend: the cost of crossing into the backend through the
# package, against plain C routines making the same backend calls
# (bench/baseline.c).
#
#   Rscript bench/rows_fake.R time REPS   timing samples of every row
#   Rscript bench/rows_fake.R mem ROW SIDE  peak memory of one call of one
#                                         side of a bulk row, in a fresh
#                                         process
#
# The fake runs in quiet mode: no call log, no allocation registry, so what
# is timed is the crossing and the fake's own answer, not its bookkeeping.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
fake <- fake_helpers()
fake$use_fake()
invisible(.Call(bl("bl_init"), fake$fake_library("full")))
model <- model_load("model.gguf")
context <- context_create(model, 0L, 0L, 0L, 0L)
fake$fake_quiet(TRUE)

pkg <- function(name) get(name, envir = asNamespace("tormaven"))

# ---- row 1: one scalar query, many times ----------------------------------

# One function for both sides, so the R loop and .Call dispatch are the same.
call_loop <- function(symbol, n, ...) {
  t0 <- now()
  for (i in seq_len(n)) .Call(symbol, ...)
  now() - t0
}

# a: the package; b: the plain-C baseline; checked: the baseline plus the
# package's argument checks (class by name, converted token), for the notes.
call_rows <- list(
  call_token_bos = list(a = list(pkg("c_r_token_bos"), model),
                        b = list(bl("bl_token_bos"), model),
                        checked = list(bl("bl_token_bos_checked"), model)),
  call_token_get_attr = list(a = list(pkg("c_r_token_get_attr"), model, 5L),
                             b = list(bl("bl_token_get_attr"), model, 5L),
                             checked = list(bl("bl_token_get_attr_checked"), model, 5L)))

# ---- row 2: bulk crossings -------------------------------------------------

n_ids <- 1e6L
n_pairs <- 1e5L
n_prompts <- 1e4L
token_text <- strrep("abcdefghij", n_ids / 10L)          # one id per byte
ids <- rep_len(c(72L, 101L, 108L, 108L, 111L), n_ids)
detok_text <- strrep("Hello", n_ids / 5L)                 # 10^6 bytes back
meta_keys <- sprintf("general.key.%06d", seq_len(n_pairs))
meta_values <- sprintf("value number %d", seq_len(n_pairs))
prompts <- sprintf("prompt number %05d for the benchmark", seq_len(n_prompts))
fake$fake_script("detokenize", text = detok_text)
fake$fake_script("model_metadata", keys = meta_keys, values = meta_values)

greedy <- list(16L, 0L, 1, 0, 0L, 1, 0L)  # the settings bl_generate_parallel uses

# Each bulk row: a = the package's routine, b = the baseline routine (the
# fake's work plus one copy into R), work = the fake's work alone (call and
# release), copy = the copy alone (memcpy of the result bytes, or mkChar of
# as many texts as come back), bytes = the data that crosses.
bulk_rows <- list(
  bulk_tokenize = list(
    a = function() .Call(pkg("c_r_tokenize"), model, token_text, FALSE),
    b = function() .Call(bl("bl_tokenize"), model, token_text),
    work = function() .Call(bl("bl_work_only"), "tokenize", model, token_text),
    copy = function() .Call(bl("bl_memcpy"), 4 * n_ids),
    bytes = nchar(token_text) + 4 * n_ids),
  bulk_detokenize = list(
    a = function() .Call(pkg("c_r_detokenize"), model, ids),
    b = function() .Call(bl("bl_detokenize"), model, ids),
    work = function() .Call(bl("bl_work_only"), "detokenize", model, ids),
    copy = function() .Call(bl("bl_mkchar"), detok_text),
    bytes = 4 * n_ids + nchar(detok_text)),
  bulk_metadata = list(
    a = function() .Call(pkg("c_r_model_metadata"), model),
    b = function() .Call(bl("bl_metadata"), model),
    work = function() .Call(bl("bl_work_only"), "metadata", model, NULL),
    copy = function() list(.Call(bl("bl_mkchar"), meta_keys), .Call(bl("bl_mkchar"), meta_values)),
    bytes = sum(nchar(meta_keys)) + sum(nchar(meta_values))),
  bulk_generate_parallel = list(
    a = function() do.call(.Call, c(list(pkg("c_r_generate_parallel"), context, prompts),
                                    greedy, list(TRUE))),
    b = function() .Call(bl("bl_generate_parallel"), context, prompts),
    work = function() .Call(bl("bl_work_only"), "generate_parallel", context, prompts),
    copy = function() .Call(bl("bl_mkchar"), paste0("out:", prompts)),
    bytes = 2 * sum(nchar(prompts)) + 4 * n_prompts))

# Both sides give the same answer.
for (name in names(bulk_rows)) {
  row <- bulk_rows[[name]]
  if (!identical(row$a(), row$b())) stop("package and baseline differ on ", name)
}

# One figure per repetition: the median of `inner` calls, each after a full
# garbage collection (so no call pays for collecting its predecessors'
# results). Calls of a few milliseconds are at the scale of the scheduler's
# time slices on a shared machine; the median of a burst keeps one
# preempted call from standing for the repetition.
inner <- 7L
timed <- function(f) {
  times <- numeric(inner)
  for (k in seq_len(inner)) {
    gc(verbose = FALSE)
    t0 <- now()
    result <- f()
    times[k] <- now() - t0
    rm(result)
  }
  median(times)
}

if (args[1] == "time") {
  reps <- as.integer(args[2])
  n_calls <- 1e6L
  for (row in names(call_rows)) {            # warm-up: compile the loop
    do.call(call_loop, c(call_rows[[row]]$a[1], 1e4L, call_rows[[row]]$a[-1]))
    do.call(call_loop, c(call_rows[[row]]$b[1], 1e4L, call_rows[[row]]$b[-1]))
  }
  for (rep in seq_len(reps)) {
    # Alternate which side goes first, so a drift in machine load does not
    # always favour the same side.
    sides <- if (rep %% 2 == 1) c("a", "b") else c("b", "a")
    for (row in names(call_rows)) {
      for (side in c(sides, "checked")) {
        call <- call_rows[[row]][[side]]
        s <- do.call(call_loop, c(call[1], n_calls, call[-1]))
        record(row, side, rep, s / n_calls * 1e9)    # ns per call
      }
    }
    for (row in names(bulk_rows)) {
      for (side in c(sides, "work", "copy")) {
        record(row, side, rep, timed(bulk_rows[[row]][[side]]))
      }
    }
  }
} else if (args[1] == "mem") {
  # Peak resident memory above the level before the call, for one call of
  # one side, in a fresh process (so that neither side reuses pages the
  # other one made resident), the peak reset just before the call.
  row <- bulk_rows[[args[2]]]
  side <- args[3]
  if (side == "a") record(args[2], "bytes", 1L, row$bytes)
  gc(verbose = FALSE)
  if (!reset_peak()) stop("cannot reset the peak resident size")
  before <- memory()[["rss"]]
  result <- row[[side]]()
  peak <- memory()[["hwm"]] - before
  rm(result)
  record(args[2], paste0("peak_", side), 1L, peak)
}
fake$fake_quiet(FALSE)
