# Models by name on a Hugging Face hub: resolve_model("hf:...") against a
# loopback server that answers like the hub (http-server/hub_server.py, started by
# with_hub_server() in helper-http-server.R).

hub_files <- function() {
  dir <- dirname(real_model_path())
  list(chat = real_model_path(), embed = file.path(dir, "tiny-embed.gguf"),
       bert = file.path(dir, "tiny-bert.gguf"))
}

# The repositories most tests share: three quantisations of a model (each
# a different file), a projector that is never the model, a README.
hub_repos <- function() {
  f <- hub_files()
  list("tm/tiny-GGUF" = list("model-Q4_K_M.gguf" = f$chat, "model-Q8_0.gguf" = f$embed,
                             "model-F16.gguf" = f$bert, "mmproj-model-F16.gguf" = f$bert,
                             "README.md" = f$bert),
       "tm/q8-only" = list("sub/model-F16.gguf" = f$bert, "sub/model-Q8_0.gguf" = f$embed),
       "tm/plain" = list("weights.gguf" = f$embed))
}

same_file <- function(a, b) identical(unname(tools::md5sum(a)), unname(tools::md5sum(b)))

digest_sha256 <- function(path) {
  sub(" .*", "", system2("sha256sum", shQuote(path), stdout = TRUE))
}

test_that("a reference picks the file llama.cpp's -hf picks, fetched once and checked", {
  use_real_backend()
  skip_if_not_installed("processx")
  f <- hub_files()
  cases <- data.frame(
    reference = c("hf:tm/tiny-GGUF", "hf:tm/tiny-GGUF:Q8_0", "hf:tm/tiny-GGUF:q8_0",
                  "hf:tm/tiny-GGUF:F16", "hf:tm/tiny-GGUF/model-F16.gguf", "hf:tm/q8-only",
                  "hf:tm/plain", "hf.co/tm/tiny-GGUF:Q8_0", "huggingface.co/tm/tiny-GGUF"),
    file = c("model-Q4_K_M.gguf", "model-Q8_0.gguf", "model-Q8_0.gguf", "model-F16.gguf",
             "model-F16.gguf", "sub/model-Q8_0.gguf", "weights.gguf", "model-Q8_0.gguf",
             "model-Q4_K_M.gguf"),
    source = c("chat", "embed", "embed", "bert", "bert", "embed", "embed", "embed", "chat"),
    stringsAsFactors = FALSE)
  with_hub_server(hub_repos(), function(endpoint, root) {
    for (i in seq_len(nrow(cases))) {
      path <- resolve_model(cases$reference[i], show_progress = FALSE)
      info <- cases$reference[i]
      expect_true(endsWith(path, cases$file[i]), info = paste(info, path))
      expect_true(same_file(path, f[[cases$source[i]]]), info = info)
      # In the hub's cache layout, in the package's model cache.
      expect_match(path, "/hub/models--tm--[^/]+/snapshots/[0-9a-f]{40}/", info = info)
    }
    # Each file came once: later references to it used the cache.
    got <- requests(root)
    expect_identical(sum(grepl("^GET /cdn/tm/tiny-GGUF/model-Q8_0.gguf", got)), 1L)
    blobs <- list.files(file.path(Sys.getenv("TORMAVEN_CACHE_DIR"), "hub", "models--tm--tiny-GGUF",
                                  "blobs"))
    expect_setequal(blobs, vapply(f[c("chat", "embed", "bert")], function(p) {
      digest_sha256(p)
    }, ""))
    # The model works from there.
    model <- model_load(resolve_model("hf:tm/tiny-GGUF", show_progress = FALSE))
    expect_identical(model_metadata(model)[["general.architecture"]], "llama")
  })
})

test_that("references that name nothing fetchable fail with the reason", {
  use_real_backend()
  skip_if_not_installed("processx")
  with_hub_server(hub_repos(), function(endpoint, root) {
    cases <- list(
      list(ref = "hf:tm/tiny-GGUF:Q2_K", message = "has no model file for Q2_K.*model-Q4_K_M.gguf"),
      list(ref = "hf:tm/tiny-GGUF/other.gguf", message = "has no file 'other.gguf'"),
      list(ref = "hf:tm/missing", message = "does not know this repository"),
      list(ref = "hf:tm", message = "not a hub reference"),
      list(ref = "hf:tm/x..y", message = "not a hub reference"),
      list(ref = "hf:tm/tiny-GGUF:Q4(.*)", message = "quantisation after ':'"),
      list(ref = "hf:tm/tiny-GGUF/", message = "names no file"))
    for (case in cases) {
      expect_error(resolve_model(case$ref, show_progress = FALSE), case$message, info = case$ref)
    }
    expect_false(dir.exists(file.path(Sys.getenv("TORMAVEN_CACHE_DIR"), "hub", "models--tm--missing",
                                      "blobs")))
  })
})

test_that("a model split in parts comes whole and loads from its first part", {
  use_real_backend()
  skip_if_not_installed("processx")
  prefix <- tempfile("split-")
  status <- system2(model_tool(), c(shQuote(file.path(real_env$engine_source, "models",
                                                      "ggml-vocab-llama-spm.gguf")),
                                    shQuote(paste0(prefix, ".gguf")), "--split=3"), stdout = FALSE)
  expect_identical(status, 0L)
  parts <- sprintf("%s-%05d-of-00003.gguf", prefix, 1:3)
  files <- stats::setNames(as.list(parts), sprintf("tiny-Q4_K_M-%05d-of-00003.gguf", 1:3))
  with_hub_server(list("tm/split-GGUF" = files), function(endpoint, root) {
    path <- resolve_model("hf:tm/split-GGUF:Q4_K_M", show_progress = FALSE)
    expect_true(endsWith(path, "tiny-Q4_K_M-00001-of-00003.gguf"))
    beside <- file.path(dirname(path), names(files))
    expect_true(all(file.exists(beside)))
    expect_true(all(mapply(same_file, beside, parts)))
    model <- model_load(path)
    ctx <- context_create(model, n_ctx = 64)
    expect_type(generate(ctx, "Hello", max_tokens = 3, temperature = 0), "character")
  })
  unlink(parts)
})

test_that("a gated repository needs the token, which reaches the hub's host only", {
  use_real_backend()
  skip_if_not_installed("processx")
  token <- paste0("hf_", strrep("Tk9", 12))
  repos <- list("tm/gated" = list("m-Q4_K_M.gguf" = hub_files()$chat, ".token" = token))
  with_hub_server(repos, function(endpoint, root) {
    expect_error(resolve_model("hf:tm/gated", show_progress = FALSE, token = ""),
                 "gated or private repository needs an access token \\(HF_TOKEN\\)")
    wrong <- paste0("hf_", strrep("Xy8", 12))
    err <- tryCatch(resolve_model("hf:tm/gated", show_progress = FALSE, token = wrong),
                    error = conditionMessage)
    expect_match(err, "refused access with the token given")
    expect_false(grepl(wrong, err, fixed = TRUE))
    path <- with_env(c(HF_TOKEN = token), resolve_model("hf:tm/gated", show_progress = FALSE))
    expect_true(same_file(path, hub_files()$chat))
    got <- requests(root)
    # Sent to the hub (127.0.0.1); not after the redirect to the file host (localhost).
    expect_true(all(grepl("auth=yes", grep("^GET /(api|tm)/", tail(got, 4), value = TRUE))))
    expect_true(all(grepl("auth=no", grep("^GET /cdn/", got, value = TRUE))))
    # Nothing in the cache holds the token.
    cached <- list.files(Sys.getenv("TORMAVEN_CACHE_DIR"), recursive = TRUE, full.names = TRUE,
                         all.files = TRUE)
    holds <- vapply(cached, function(p) {
      any(grepRaw(token, readBin(p, "raw", file.size(p)), fixed = TRUE) > 0)
    }, logical(1))
    expect_false(any(holds))
  })
})

test_that("a download that does not match the hub's SHA-256 is never kept", {
  use_real_backend()
  skip_if_not_installed("processx")
  repos <- list("tm/damaged" = list("m-Q4_K_M.gguf" = hub_files()$chat, ".damaged" = "m-Q4_K_M.gguf"))
  with_hub_server(repos, function(endpoint, root) {
    expect_error(resolve_model("hf:tm/damaged", show_progress = FALSE),
                 "is damaged: its SHA-256 is [0-9a-f]{64}, the source says [0-9a-f]{64}")
    repo <- file.path(Sys.getenv("TORMAVEN_CACHE_DIR"), "hub", "models--tm--damaged")
    expect_identical(list.files(file.path(repo, c("blobs", "snapshots")), recursive = TRUE,
                                all.files = TRUE), character())
  })
})

test_that("a cut download continues where it stopped; a server without ranges sends it again", {
  use_real_backend()
  skip_if_not_installed("processx")
  chat <- hub_files()$chat
  repos <- list("tm/cut" = list("m-Q4_K_M.gguf" = chat, ".cut" = "m-Q4_K_M.gguf"),
                "tm/norange" = list("m-Q4_K_M.gguf" = chat, ".cut" = "m-Q4_K_M.gguf",
                                    ".norange" = "m-Q4_K_M.gguf"))
  with_hub_server(repos, function(endpoint, root) {
    half <- floor(file.size(chat) / 2)
    for (repo in c("cut", "norange")) {
      ref <- paste0("hf:tm/", repo)
      expect_error(resolve_model(ref, show_progress = FALSE), "failed", info = repo)
      blobs <- file.path(Sys.getenv("TORMAVEN_CACHE_DIR"), "hub", paste0("models--tm--", repo), "blobs")
      part <- list.files(blobs, pattern = "\\.downloadInProgress$", full.names = TRUE)
      expect_length(part, 1)
      expect_identical(file.size(part), half, info = repo)
      path <- resolve_model(ref, show_progress = FALSE)
      expect_true(same_file(path, chat), info = repo)
      expect_identical(list.files(blobs, pattern = "downloadInProgress"), character())
      asked <- grep(sprintf("^GET /cdn/tm/%s/", repo), requests(root), value = TRUE)
      expect_identical(sub(".* range=([^ ]*) .*", "\\1", asked), c("-", sprintf("bytes=%d-", half)),
                       info = repo)
    }
  })
})

test_that("offline uses only the cache; so does a hub that cannot be reached", {
  use_real_backend()
  skip_if_not_installed("processx")
  with_hub_server(hub_repos(), function(endpoint, root) {
    online <- resolve_model("hf:tm/tiny-GGUF:Q8_0", show_progress = FALSE)
    before <- length(requests(root))
    expect_identical(resolve_model("hf:tm/tiny-GGUF:Q8_0", show_progress = FALSE, offline = TRUE), online)
    expect_identical(resolve_model("hf:tm/tiny-GGUF/model-Q8_0.gguf", show_progress = FALSE,
                                   offline = TRUE), online)
    expect_error(resolve_model("hf:tm/tiny-GGUF:F16", show_progress = FALSE, offline = TRUE),
                 "no model file of repository tm/tiny-GGUF for F16 is in the cache \\(offline\\)")
    expect_error(resolve_model("hf:tm/plain", show_progress = FALSE, offline = TRUE), "offline")
    expect_error(resolve_model(paste0(endpoint, "/cdn/tm/plain/weights.gguf"), show_progress = FALSE,
                               offline = TRUE), "not in the model cache \\(offline")
    expect_identical(length(requests(root)), before)
    # Without the hub (nothing listens at the address), the cache answers.
    with_env(c(MODEL_ENDPOINT = "http://127.0.0.1:9"), {
      expect_identical(resolve_model("hf:tm/tiny-GGUF:Q8_0", show_progress = FALSE), online)
    })
  })
})

test_that("the hub's address comes from MODEL_ENDPOINT, else HF_ENDPOINT", {
  use_real_backend()
  skip_if_not_installed("processx")
  with_hub_server(hub_repos(), function(endpoint, root) {
    with_env(c(MODEL_ENDPOINT = "", HF_ENDPOINT = paste0(endpoint, "/")), {
      expect_true(endsWith(resolve_model("hf:tm/plain", show_progress = FALSE), "weights.gguf"))
    })
    with_env(c(MODEL_ENDPOINT = endpoint, HF_ENDPOINT = "http://127.0.0.1:9"), {
      expect_true(endsWith(resolve_model("hf:tm/q8-only", show_progress = FALSE), "model-Q8_0.gguf"))
    })
    expect_error(resolve_model("hf:tm/plain", show_progress = FALSE, token = NA_character_),
                 "`token` must be a single string")
    expect_error(resolve_model("hf:tm/plain", show_progress = FALSE, offline = NA),
                 "`offline` must be TRUE or FALSE")
  })
})

test_that("Ctrl-C stops a hub download promptly and the next call continues it", {
  skip_on_os("windows")
  use_real_backend()
  skip_if_not_installed("processx")
  chat <- hub_files()$chat
  repos <- list("tm/slow" = list("m-Q4_K_M.gguf" = chat, ".slow" = "m-Q4_K_M.gguf"))
  with_hub_server(repos, function(endpoint, root) {
    blobs <- file.path(Sys.getenv("TORMAVEN_CACHE_DIR"), "hub", "models--tm--slow", "blobs")
    part <- function() list.files(blobs, pattern = "downloadInProgress$", full.names = TRUE)
    child <- interrupt_child(setup = "", work = "resolve_model('hf:tm/slow', show_progress = FALSE)",
                             model = FALSE)
    got <- interrupt_after(child, delay = 0.5, until = function() length(part()) == 1)
    info <- paste(c(got$output, got$errors), collapse = "\n")
    expect_identical(got$outcome, "interrupt", info = info)
    expect_lt(got$latency, 5)
    expect_length(part(), 1)
    kept <- file.size(part())
    expect_gt(kept, 0)
    expect_lt(kept, file.size(chat))
    # The rest comes at full speed from where it stopped.
    writeLines(character(), file.path(root, "repos", "tm", "slow", ".slow"))
    path <- resolve_model("hf:tm/slow", show_progress = FALSE)
    expect_true(same_file(path, chat))
    expect_match(tail(grep("^GET /cdn/", requests(root), value = TRUE), 1),
                 sprintf("range=bytes=%d-", kept), fixed = TRUE)
  })
})
