# Random byte damage to the tiny model, on the real backend: each damaged file
# is loaded, its memory estimated and, when it loads, its metadata read, a
# context made, text tokenized and two tokens generated, in child R processes limited to
# 3 GB of address space (batches of files per child). A child that dies
# fails the run, and the file it was working on is kept for reproduction.
# A seed reproduces a run.
#
#   Rscript tests/stress/fuzz_models.R [files] [seed] [keep_dir]
#
# Run from the repository root, with the package and its backend installed
# (tormaven::install_tormaven()). CI runs 1000 files (about 3 minutes on two
# cores); a longer run, e.g. 20000 files with another seed, takes about an
# hour: Rscript tests/stress/fuzz_models.R 20000 7
suppressMessages(library(tormaven))
args <- commandArgs(trailingOnly = TRUE)
n_files <- if (length(args) >= 1) as.integer(args[[1]]) else 1000L
seed <- if (length(args) >= 2) as.integer(args[[2]]) else 1L
keep_dir <- if (length(args) >= 3) args[[3]] else file.path(tempdir(), "fuzz-models-kept")
batch_size <- 100L

source(file.path("tests", "testthat", "helper-gguf.R"))
source(file.path("tests", "testthat", "helper-real.R"))
backend <- normalizePath(real_backend_path())
model <- real_model_path()
stopifnot(file.exists(backend), file.exists(model))

original <- readBin(model, "raw", file.size(model))
g <- gguf_read(model)
header_end <- length(original) - length(g$data)
boundary <- list(c(0x00), c(0xff), c(0x7f), c(0x80), rep(0xff, 8), c(rep(0x00, 7), 0x40),
                 c(0xff, 0xff, 0xff, 0x7f), c(0x01, 0, 0, 0, 0, 0, 0, 0))

# The header outside the token strings: counts, the other keys and values,
# the tensor infos (a few KiB where damage matters most).
kv_len <- vapply(g$kv, function(k) 8 + nchar(k$key, "bytes") + 4 + length(k$value), 0)
kv_end <- 24 + cumsum(kv_len)
tokens_at <- which(names(g$kv) == "tokenizer.ggml.tokens")
structural <- c(1:(kv_end[tokens_at - 1] + 40), (kv_end[tokens_at] + 1):header_end)

# File i of this run: 1 to 8 changes, in the header's structure, anywhere in
# the header or anywhere in the file; each a random byte or a boundary value
# (0, -1, 2^62 ...).
damaged <- function(i) {
  set.seed(seed * 1000003 + i)
  b <- original
  for (k in seq_len(sample(8L, 1L))) {
    r <- runif(1)
    at <- if (r < 0.5) sample(structural, 1L) else if (r < 0.85) sample(header_end, 1L) else sample(length(b), 1L)
    v <- if (runif(1) < 0.6) as.raw(sample(0:255, 1L)) else as.raw(boundary[[sample(length(boundary), 1L)]])
    idx <- at:min(length(b), at + length(v) - 1L)
    b[idx] <- v[seq_along(idx)]
  }
  b
}

dir <- tempfile("fuzz-models")
dir.create(dir)
died <- character(0)
start <- Sys.time()
for (from in seq(1L, n_files, by = batch_size)) {
  ids <- from:min(n_files, from + batch_size - 1L)
  files <- file.path(dir, sprintf("fuzz-s%d-%05d.gguf", seed, ids))
  for (j in seq_along(ids)) writeBin(damaged(ids[j]), files[j])
  res <- run_model_files(files, backend, quick = TRUE)
  for (j in which(!is.na(res$died))) {
    dir.create(keep_dir, showWarnings = FALSE, recursive = TRUE)
    kept <- file.path(keep_dir, basename(files[j]))
    file.copy(files[j], kept, overwrite = TRUE)
    died <- c(died, sprintf("%s (exit status %d)", kept, res$died[j]))
    message("child died on ", kept, "\n", paste(attr(res, "stderr"), collapse = "\n"))
  }
  unlink(files)
}
unlink(dir, recursive = TRUE)
secs <- as.numeric(difftime(Sys.time(), start, units = "secs"))
cat(sprintf("fuzz_models: %d damaged model files, seed %d, %.0f s, %d deaths\n",
            n_files, seed, secs, length(died)))
if (length(died) > 0) {
  cat("kept for reproduction:\n", paste0("  ", died, "\n"), sep = "")
  quit(status = 1)
}
