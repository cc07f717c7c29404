# Damaged and inconsistent model files, made from the tiny model: every one
# goes through model_load(), model_load_safe(), estimate_model_memory() and
# model_metadata() (and, when it loads, one short generation) in a child R
# process limited to 3 GB of address space. Each run must end in a value or an
# R error: never a signal, never an allocation of gigabytes.

# name, change to the parsed file (or, for byte-level damage, to its bytes),
# and a pattern the load error must match (NA: a value or any R error).
malformed_cases <- function(g) {
  hp <- function(key, value, type = "uint32") {
    force(key)
    force(value)
    force(type)
    function(g) gguf_set(g, paste0("llama.", key), value, type)
  }
  cases <- list()
  add <- function(name, fun, pattern = NA_character_) {
    cases[[length(cases) + 1]] <<- list(name = name, fun = fun, pattern = pattern)
  }
  # Each hyper-parameter missing, zero, huge and of the wrong type.
  for (key in c("block_count", "embedding_length", "context_length", "feed_forward_length",
                "attention.head_count", "attention.head_count_kv", "rope.dimension_count",
                "vocab_size")) {
    add(paste(key, "missing"), hp(key, NULL))
    add(paste(key, "zero"), hp(key, 0))
    add(paste(key, "huge"), hp(key, 4294967295))
    add(paste(key, "2^61 as uint64"), hp(key, 2^61, "uint64"))
    add(paste(key, "as a string"), hp(key, "12", "string"))
  }
  add("block_count 1000", hp("block_count", 1000), "block_count")
  add("block_count 1 with two layers of tensors", hp("block_count", 1), "block_count")
  add("block_count as a string", hp("block_count", "2", "string"), "block_count")
  for (eps in list(list("negative", -1e-5), list("NaN", NaN), list("Inf", Inf), list("zero", 0))) {
    add(paste("norm epsilon", eps[[1]]), hp("attention.layer_norm_rms_epsilon", eps[[2]], "float32"),
        "epsilon")
  }
  add("norm epsilon as an integer", hp("attention.layer_norm_rms_epsilon", 1), "epsilon")
  add("rope base NaN", hp("rope.freq_base", NaN, "float32"), "freq_base")
  add("expert count huge", hp("expert_count", 4294967295), "expert_count")
  add("experts used without experts", hp("expert_used_count", 2), "expert")
  add("bogus rope scaling type", hp("rope.scaling.type", "bogus", "string"), "rope.scaling.type")
  # Passes the checks made before the engine; the engine's own assertion
  # (nextn layers <= layers) becomes the error.
  add("engine assertion: nextn layers beyond the layers", hp("nextn_predict_layers", 5),
      "engine rejected the model")
  add("architecture unknown to the engine", function(g) gguf_set(g, "general.architecture", "nonesuch", "string"))
  add("architecture missing", function(g) gguf_set(g, "general.architecture", NULL), "architecture")
  # Vocabulary.
  add("BERT vocabulary in a llama model", function(g) gguf_set(g, "tokenizer.ggml.model", "bert", "string"))
  add("vocabulary of one repeated token", function(g) {
    gguf_set_string_array(g, "tokenizer.ggml.tokens", rep("a", 32000))
  }, "repeated tokens")
  add("no vocabulary", function(g) {
    for (k in grep("^tokenizer\\.", names(g$kv), value = TRUE)) g <- gguf_set(g, k, NULL)
    g
  }, "vocabulary")
  add("vocabulary model none", function(g) gguf_set(g, "tokenizer.ggml.model", "none", "string"), "vocabulary")
  add("scores shorter than the vocabulary", function(g) {
    g$kv[["tokenizer.ggml.scores"]]$value <- c(uint_bytes(6, 4), uint_bytes(3, 8), raw(12))
    g
  }, "scores")
  add("bos token id out of range", function(g) gguf_set(g, "tokenizer.ggml.bos_token_id", 99999))
  add("bos token id as a string", function(g) gguf_set(g, "tokenizer.ggml.bos_token_id", "1", "string"),
      "bos_token_id")
  add("scores of the wrong type", function(g) {
    g$kv[["tokenizer.ggml.scores"]]$value <- c(uint_bytes(0, 4), uint_bytes(32000, 8), raw(32000))
    g
  }, "scores")
  # Tensors.
  add("tensor missing", function(g) { g$tensors[["blk.1.attn_q.weight"]] <- NULL; g })
  add("tensor duplicated", function(g) {
    g$tensors[[length(g$tensors) + 1]] <- g$tensors[["blk.0.attn_q.weight"]]
    g
  }, "twice")
  add("tensor of the wrong shape", function(g) gguf_set_tensor(g, "blk.0.attn_q.weight", dims = c(64, 32)))
  add("tensor with five dimensions", function(g) gguf_set_tensor(g, "blk.0.attn_q.weight", dims = c(64, 64, 1, 1, 1)),
      "dimensions")
  add("tensor of the wrong type", function(g) gguf_set_tensor(g, "blk.0.attn_q.weight", type = 0))
  add("tensor of an unknown type", function(g) gguf_set_tensor(g, "blk.0.attn_q.weight", type = 1000), "type")
  add("tensor offset past the end", function(g) gguf_set_tensor(g, names(g$tensors)[length(g$tensors)], offset = 2^40), "past the end")
  add("tensor with a huge dimension", function(g) gguf_set_tensor(g, "output_norm.weight", dims = 2^62),
      "past the end|elements")
  add("tensor of a layer beyond block_count", function(g) {
    t <- g$tensors[["blk.1.attn_q.weight"]]
    t$name <- "blk.7.attn_q.weight"
    g$tensors[[t$name]] <- t
    g
  }, "block_count")
  # Huge counts and lengths.
  add("header claims 10^6 keys", function(g) list(bytes = gguf_bytes(g, n_kv = 1e6)), "metadata keys")
  add("header claims 2^63 keys", function(g) list(bytes = gguf_bytes(g, n_kv = 2^63)), "metadata keys")
  add("header claims 10^9 tensors", function(g) list(bytes = gguf_bytes(g, n_tensors = 1e9)), "tensors")
  add("100000 metadata keys", function(g) {
    extra <- lapply(sprintf("x.k%06d", seq_len(1e5)), function(k) list(key = k, type = 0, value = as.raw(1)))
    g$kv <- c(unname(g$kv), extra)
    g
  }, "metadata keys")
  add("token array claims 2^40 elements", function(g) {
    v <- g$kv[["tokenizer.ggml.tokens"]]$value
    v[5:12] <- uint_bytes(2^40, 8)
    g$kv[["tokenizer.ggml.tokens"]]$value <- v
    g
  }, "more than the file holds")
  add("string value of 2^40 bytes", function(g) {
    v <- g$kv[["general.name"]]$value
    v[1:8] <- uint_bytes(2^40, 8)
    g$kv[["general.name"]]$value <- v
    g
  }, "past the end")
  add("key of 2^50 bytes", function(g) {
    b <- gguf_bytes(g)
    b[25:32] <- uint_bytes(2^50, 8)
    list(bytes = b)
  }, "past the end")
  # Truncation at each section boundary.
  for (end in gguf_section_ends(g)) {
    add(paste("truncated after byte", end), local({
      e <- end
      function(g) list(bytes = gguf_bytes(g)[seq_len(e)])
    }))
  }
  cases
}

test_that("no malformed model file ends R or allocates gigabytes", {
  skip_if_not_installed("processx")
  backend <- use_real_backend()
  g <- gguf_read(real_model_path())
  cases <- malformed_cases(g)
  dir <- local_dir("malformed")
  files <- vapply(seq_along(cases), function(i) {
    path <- file.path(dir, sprintf("case-%03d.gguf", i))
    changed <- cases[[i]]$fun(g)
    if (!is.null(changed$bytes)) writeBin(changed$bytes, path) else gguf_write(changed, path)
    path
  }, "")
  res <- run_model_files(files, normalizePath(backend))
  res$name <- vapply(cases, `[[`, "", "name")
  report <- Sys.getenv("TORMAVEN_MALFORMED_REPORT")
  if (nzchar(report)) utils::write.table(res[-1], report, sep = "\t", row.names = FALSE)
  dead <- res[!is.na(res$died), c("name", "died")]
  expect_equal(nrow(dead), 0, info = paste(c(paste(dead$name, dead$died), attr(res, "stderr")), collapse = "\n"))
  for (i in seq_along(cases)) {
    expect_false(is.na(res$load[i]), info = cases[[i]]$name)
    pattern <- cases[[i]]$pattern
    if (!is.na(pattern)) {
      expect_match(res$load[i], pattern, info = cases[[i]]$name)
      expect_match(res$safe[i], pattern, info = cases[[i]]$name)
    }
    # A refused file is named in the message.
    if (!identical(res$load[i], "ok")) expect_match(res$load[i], basename(files[i]), fixed = TRUE, info = cases[[i]]$name)
  }
})

release_real_handles()
