# Reading, changing and writing GGUF model files from R, to make damaged and
# inconsistent models out of the tiny model (test-real-malformed.R and the
# model fuzz lane, tests/stress/fuzz_models.R).
#
# gguf_read() splits a file into its parts, keeping every value as the raw
# bytes of the file; gguf_write() puts them back together, so a file read and
# written unchanged is byte for byte the same. The gguf_* setters replace one
# part; gguf_bytes() gives the raw file for byte-level damage.

GGUF_TYPES <- c(uint8 = 0L, int8 = 1L, uint16 = 2L, int16 = 3L, uint32 = 4L, int32 = 5L,
                float32 = 6L, bool = 7L, string = 8L, array = 9L, uint64 = 10L,
                int64 = 11L, float64 = 12L)
GGUF_SCALAR_SIZE <- c(1, 1, 2, 2, 4, 4, 4, 1, NA, NA, 8, 8, 8)

# Little-endian unsigned integer of n bytes as a double (exact below 2^53).
le_uint <- function(bytes) sum(as.numeric(bytes) * 256^(seq_along(bytes) - 1))

# Little-endian bytes of a non-negative whole number (a double up to 2^64).
uint_bytes <- function(x, n) {
  out <- raw(n)
  for (i in seq_len(n)) {
    out[i] <- as.raw(x %% 256)
    x <- floor(x / 256)
  }
  out
}

gguf_read <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  pos <- 1
  take <- function(n) {
    out <- b[pos:(pos + n - 1)]
    pos <<- pos + n
    out
  }
  str <- function() {
    n <- le_uint(take(8))
    if (n == 0) return("")
    rawToChar(take(n))
  }
  skip_value <- function(type) {
    if (type == GGUF_TYPES[["string"]]) {
      n <- le_uint(b[pos:(pos + 7)])
      pos <<- pos + 8 + n
    } else if (type == GGUF_TYPES[["array"]]) {
      at <- le_uint(take(4))
      n <- le_uint(take(8))
      if (at == GGUF_TYPES[["string"]]) {
        for (j in seq_len(n)) skip_value(at)
      } else {
        pos <<- pos + n * GGUF_SCALAR_SIZE[at + 1]
      }
    } else {
      pos <<- pos + GGUF_SCALAR_SIZE[type + 1]
    }
  }
  stopifnot(identical(rawToChar(take(4)), "GGUF"))
  version <- le_uint(take(4))
  n_tensors <- le_uint(take(8))
  n_kv <- le_uint(take(8))
  kv <- vector("list", n_kv)
  for (i in seq_len(n_kv)) {
    key <- str()
    type <- le_uint(take(4))
    start <- pos
    skip_value(type)
    kv[[i]] <- list(key = key, type = type, value = b[start:(pos - 1)])
  }
  names(kv) <- vapply(kv, `[[`, "", "key")
  tensors <- vector("list", n_tensors)
  for (i in seq_len(n_tensors)) {
    name <- str()
    start <- pos
    n_dims <- le_uint(take(4))
    pos <- pos + 8 * n_dims + 4 + 8
    tensors[[i]] <- list(name = name, info = b[start:(pos - 1)])
  }
  names(tensors) <- vapply(tensors, `[[`, "", "name")
  header_end <- pos - 1
  data_start <- header_end + (32 - header_end %% 32) %% 32 + 1
  list(version = version, kv = kv, tensors = tensors,
       data = if (data_start <= length(b)) b[data_start:length(b)] else raw(0))
}

gguf_string_bytes <- function(s) {
  r <- charToRaw(s)
  c(uint_bytes(length(r), 8), r)
}

# The whole file as raw bytes; counts may be overridden to lie.
gguf_bytes <- function(g, n_tensors = length(g$tensors), n_kv = length(g$kv)) {
  parts <- c(list(charToRaw("GGUF"), uint_bytes(g$version, 4), uint_bytes(n_tensors, 8),
                  uint_bytes(n_kv, 8)),
             lapply(g$kv, function(k) c(gguf_string_bytes(k$key), uint_bytes(k$type, 4), k$value)),
             lapply(g$tensors, function(t) c(gguf_string_bytes(t$name), t$info)))
  header <- unlist(parts, use.names = FALSE)
  pad <- (32 - length(header) %% 32) %% 32
  c(header, raw(pad), g$data)
}

gguf_write <- function(g, path, ...) {
  writeBin(gguf_bytes(g, ...), path)
  invisible(path)
}

# A value's bytes for a type name ("uint32", "float32", "string", ...).
gguf_value_bytes <- function(type, value) {
  switch(type,
    string = gguf_string_bytes(value),
    float32 = writeBin(as.numeric(value), raw(), size = 4, endian = "little"),
    float64 = writeBin(as.numeric(value), raw(), size = 8, endian = "little"),
    int32 = writeBin(as.integer(value), raw(), size = 4, endian = "little"),
    bool = as.raw(as.integer(value)),
    uint8 = as.raw(value),
    uint32 = uint_bytes(value, 4),
    uint64 = uint_bytes(value, 8),
    stop("no encoder for ", type))
}

# Sets (or adds) key to value of the named type; value NULL removes the key.
gguf_set <- function(g, key, value, type = "uint32") {
  if (is.null(value)) {
    g$kv[[key]] <- NULL
    return(g)
  }
  g$kv[[key]] <- list(key = key, type = GGUF_TYPES[[type]], value = gguf_value_bytes(type, value))
  g
}

# A string array value (tokenizer tokens), all elements given.
gguf_set_string_array <- function(g, key, values) {
  body <- unlist(lapply(values, gguf_string_bytes), use.names = FALSE)
  g$kv[[key]] <- list(key = key, type = GGUF_TYPES[["array"]],
                      value = c(uint_bytes(GGUF_TYPES[["string"]], 4), uint_bytes(length(values), 8), body))
  g
}

# Changes fields of a tensor's info: dims (vector of sizes), type, offset.
gguf_set_tensor <- function(g, name, dims = NULL, type = NULL, offset = NULL) {
  info <- g$tensors[[name]]$info
  n_dims <- le_uint(info[1:4])
  old_dims <- vapply(seq_len(n_dims), function(j) le_uint(info[(5 + 8 * (j - 1)):(12 + 8 * (j - 1))]), 0)
  rest <- info[(5 + 8 * n_dims):length(info)]
  old_type <- le_uint(rest[1:4])
  old_offset <- le_uint(rest[5:12])
  dims <- if (is.null(dims)) old_dims else dims
  g$tensors[[name]]$info <- c(uint_bytes(length(dims), 4), unlist(lapply(dims, uint_bytes, 8)),
                              uint_bytes(if (is.null(type)) old_type else type, 4),
                              uint_bytes(if (is.null(offset)) old_offset else offset, 8))
  g
}

# Byte offsets where the file's sections end: fixed header, each tenth of the
# keys, the last key, each tensor info quarter, the data's middle.
gguf_section_ends <- function(g) {
  full <- gguf_bytes(g)
  kv_len <- vapply(g$kv, function(k) 8 + nchar(k$key, "bytes") + 4 + length(k$value), 0)
  t_len <- vapply(g$tensors, function(t) 8 + nchar(t$name, "bytes") + length(t$info), 0)
  kv_ends <- 24 + cumsum(kv_len)
  t_ends <- max(kv_ends) + cumsum(t_len)
  ends <- c(4, 8, 16, 24, kv_ends[unique(ceiling(seq(1, length(kv_ends), length.out = 6)))],
            t_ends[unique(ceiling(seq(1, length(t_ends), length.out = 4)))],
            length(full) - length(g$data) + length(g$data) %/% 2, length(full) - 1)
  sort(unique(ends))
}

# ---- model files through child R processes --------------------------------

# The code a child runs for each model file: loads it every way, reads its
# metadata and, when it loads, tokenizes and generates two tokens. Each step's
# outcome is "ok" or the error message.
model_child_code <- '
args <- commandArgs(trailingOnly = TRUE)
files <- readRDS(args[[1]]); out <- args[[2]]; first <- as.integer(args[[3]])
suppressMessages(library(tormaven))
backend_load(args[[4]]); backend_init()
quick <- identical(args[[5]], "quick")
step <- function(expr) tryCatch({ force(expr); "ok" }, error = function(e) conditionMessage(e))
flat <- function(s) gsub("[\t\n]", " ", s)
for (i in seq(first, length(files))) {
  f <- files[[i]]
  cat("START", i, "\n", sep = "\t", file = out, append = TRUE)
  m <- NULL
  load <- step(m <- model_load(f))
  use <- if (is.null(m)) "-" else step({
    model_metadata(m)
    ctx <- context_create(m, n_ctx = 64L, n_threads = 1L)
    generate(ctx, tokenize(m, "Hello"), max_tokens = 2L)
    rm(ctx)
  })
  rm(m)
  safe <- if (quick) "-" else step({ m2 <- model_load_safe(f); rm(m2) })
  est <- step(estimate_model_memory(f))
  if (!quick) invisible(gc())
  cat("END", i, flat(load), flat(use), flat(safe), flat(est), "\n", sep = "\t", file = out, append = TRUE)
}
'

# The shell command that limits a child's virtual memory to mem_kib KiB.
# Under AddressSanitizer (the sanitizer lane preloads it into every R) the
# sanitizer itself reserves terabytes of address space, so no such limit can
# apply there: the children then run without it.
memory_limit <- function(mem_kib) {
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) return("true")
  sprintf("ulimit -v %d", as.integer(mem_kib))
}

# Runs every file through model_child_code in child R processes under a
# virtual-memory limit (ulimit -v, KiB), as many files per child as possible.
# quick = TRUE skips model_load_safe() and the collections between files.
# A child that dies is noted against the file it was working on, and a new
# child carries on with the next file. Returns a data frame: file, load, use,
# safe, estimate (the outcomes) and died (the child's exit status, or NA).
run_model_files <- function(files, backend, mem_kib = 3e6, timeout = 600, quick = FALSE) {
  dir <- tempfile("model-children")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(model_child_code, script)
  rds <- file.path(dir, "files.rds")
  saveRDS(unname(as.list(files)), rds)
  res <- data.frame(file = unname(files), load = NA_character_, use = NA_character_,
                    safe = NA_character_, estimate = NA_character_, died = NA_integer_,
                    stringsAsFactors = FALSE)
  rscript <- file.path(R.home("bin"), "Rscript")
  first <- 1L
  while (first <= length(files)) {
    out <- file.path(dir, paste0("out-", first, ".tsv"))
    cmd <- sprintf("%s; exec %s %s %s %s %d %s %s", memory_limit(mem_kib), shQuote(rscript),
                   shQuote(script), shQuote(rds), shQuote(out), first, shQuote(backend),
                   if (quick) "quick" else "full")
    run <- processx::run("bash", c("-c", cmd), error_on_status = FALSE, timeout = timeout)
    lines <- if (file.exists(out)) strsplit(readLines(out, warn = FALSE), "\t") else list()
    last <- first - 1L
    for (l in lines) {
      i <- as.integer(l[[2]])
      last <- max(last, i)
      if (l[[1]] == "END") res[i, c("load", "use", "safe", "estimate")] <- l[3:6]
    }
    if (run$status == 0 && last >= length(files)) break
    culprit <- max(last, first)
    res$died[culprit] <- if (is.na(run$status)) -1L else run$status
    attr(res, "stderr") <- c(attr(res, "stderr"), run$stderr)
    first <- culprit + 1L
  }
  res
}

# A new temporary folder, removed when the calling function (a test) ends.
local_dir <- function(prefix, env = parent.frame()) {
  dir <- tempfile(prefix)
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = dir)), add = TRUE),
          envir = env)
  dir
}
