# Models spread over llama.cpp RPC servers on 127.0.0.1 (needs the RPC parts
# of the backend: install_tormaven(rpc = TRUE)).

skip_without_rpc <- function() {
  server <- file.path(dirname(dirname(real_backend_path())), "bin", "rpc-server")
  if (!file.exists(server)) {
    if (identical(Sys.getenv("TORMAVEN_REQUIRE_REAL_BACKEND"), "1")) {
      stop("no rpc-server installed beside the backend; run install_tormaven(rpc = TRUE)")
    }
    skip("no rpc-server installed; run install_tormaven(rpc = TRUE)")
  }
  dirname(dirname(real_backend_path()))
}

rpc_home <- function() skip_without_rpc()

# Loads the tiny model with its layers on `servers` ("" for none: then no
# layers are asked for elsewhere).
load_on <- function(servers, n_gpu_layers = if (identical(servers, "")) 0L else 99L) {
  withr::local_options(tormaven.rpc_servers = servers)
  model_load(real_model_path(), n_gpu_layers = n_gpu_layers)
}

greedy <- function(model, prompt = "Hello world", max_tokens = 24L) {
  ctx <- context_create(model, n_ctx = 512L, n_threads = 1L)
  generate(ctx, tokenize(model, prompt), max_tokens = max_tokens, temperature = 0)
}

test_that("layers split over two servers and the CPU give the local text", {
  use_real_backend()
  home <- rpc_home()
  s1 <- rpc_server_start(home = home)
  s2 <- rpc_server_start(home = home)
  on.exit({ rpc_server_stop(s1); rpc_server_stop(s2) }, add = TRUE)

  local <- load_on("")
  expect_identical(unique(model_devices(local)$where), "local")
  remote <- load_on(paste(s1$address, s2$address, sep = ","))
  devices <- model_devices(remote)
  # Each server holds layers and weights; the input embeddings stay here.
  for (address in c(s1$address, s2$address)) {
    row <- devices[devices$where == address, ]
    expect_equal(nrow(row), 1, label = address)
    expect_gt(row$layers, 0)
    expect_gt(row$mib, 0)
  }
  expect_gt(sum(devices$mib[devices$where == "local"]), 0)
  expect_identical(greedy(remote), greedy(local))
  # Fewer offloaded layers keep the rest here.
  partial <- model_devices(load_on(s1$address, n_gpu_layers = 1L))
  expect_gt(sum(partial$layers[partial$where == "local"]), 0)
  expect_equal(partial$layers[partial$where == s1$address], 1L)
  rm(local, remote)
  gc()
})

test_that("servers that are not there or badly named give R errors at load", {
  use_real_backend()
  rpc_home()
  cases <- list(
    list(servers = "127.0.0.1:1", error = "cannot reach RPC server 127.0.0.1:1"),
    list(servers = "127.0.0.1", error = "is not of the form host:port"),
    list(servers = "127.0.0.1:70000", error = "is not of the form host:port"),
    list(servers = "no-such-host.invalid:50052", error = "cannot reach RPC server")
  )
  for (case in cases) {
    expect_error(load_on(case$servers), case$error, fixed = TRUE, label = case$servers)
  }
  expect_error(load_on(NA_character_), "tormaven.rpc_servers must be a character string")
  # Without servers the next load is local again.
  expect_identical(unique(model_devices(load_on(""))$where), "local")
  gc()
})

test_that("a server killed during generation gives an R error in bounded time", {
  use_real_backend()
  home <- rpc_home()
  s1 <- rpc_server_start(home = home)
  on.exit(rpc_server_stop(s1), add = TRUE)
  model <- load_on(s1$address)
  ctx <- context_create(model, n_ctx = 512L, n_threads = 1L)
  ids <- tokenize(model, "Hello")
  # A generation that runs until the context is full; the server is killed
  # while it runs.
  killer <- processx::process$new("sh", c("-c", paste("sleep 0.3; kill -9", s1$process$get_pid())))
  started <- Sys.time()
  expect_error(
    for (i in 1:200) generate(ctx, ids, max_tokens = 0L, temperature = 0),
    "an RPC server stopped answering", fixed = TRUE)
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 60)
  killer$wait(5000)
  # The model's context keeps failing cleanly; R and local models carry on.
  expect_error(generate(ctx, ids, max_tokens = 4L, temperature = 0), "RPC server")
  rm(ctx, model)
  gc()
  expect_type(greedy(load_on(""), max_tokens = 4L), "character")
  gc()
})

test_that("a model on RPC servers is refused in a forked process, naming the fork", {
  skip_on_os("windows")
  use_real_backend()
  home <- rpc_home()
  s1 <- rpc_server_start(home = home)
  on.exit(rpc_server_stop(s1), add = TRUE)
  model <- load_on(s1$address)
  ctx <- context_create(model, n_ctx = 512L, n_threads = 1L)
  before <- generate(ctx, "Hello", max_tokens = 4L, temperature = 0)
  # The connection to the server belongs to this process: a child that used
  # it would mix its messages with ours.
  uses <- list(function() generate(ctx, "Hello", max_tokens = 4L, temperature = 0),
               function() context_create(model, n_ctx = 256L, n_threads = 1L),
               function() embed(model, "Hello", pooling = "mean"))
  got <- parallel::mclapply(seq_along(uses), function(i) {
    tryCatch({ uses[[i]](); "no error" }, error = function(e) conditionMessage(e))
  }, mc.cores = 2L)
  for (message in got) expect_match(message, "made from it by fork() (parallel::mclapply", fixed = TRUE)
  expect_identical(generate(ctx, "Hello", max_tokens = 4L, temperature = 0), before)
  rm(ctx, model)
  gc()
})

test_that("a backend without RPC support says so only when servers are asked for", {
  use_fake()
  withr::local_options(tormaven.rpc_servers = NULL)
  expect_s3_class(fake_model(), "tormaven_model")
  withr::local_options(tormaven.rpc_servers = "127.0.0.1:50052")
  expect_error(model_load("model.gguf"),
               "The loaded backend does not support RPC servers", fixed = TRUE)
  gc()
  fake_reset()
})

release_real_handles()
