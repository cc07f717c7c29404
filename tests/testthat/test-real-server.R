# serve(): llama.cpp's server as a child process on the tiny model.

test_that("a server answers chat requests, shows what it serves and stops", {
  use_real_backend()
  skip_if_not_installed("httr2")
  server <- local_server(parallel = 3L)
  expect_match(server$url, "^http://127\\.0\\.0\\.1:[0-9]+$")
  shown <- format(server)
  expect_match(shown[1], paste0(server$url, " (running)"), fixed = TRUE)
  expect_true(any(grepl("tiny-chat.gguf", shown, fixed = TRUE)))
  expect_true(any(grepl("3, 256 tokens each", shown, fixed = TRUE)))
  expect_true(any(grepl(as.character(server$pid), shown, fixed = TRUE)))

  resp <- server_post(server, "/v1/chat/completions", chat_body())
  expect_identical(httr2::resp_status(resp), 200L)
  answer <- httr2::resp_body_json(resp)
  expect_type(answer$choices[[1]]$message$content, "character")
  expect_identical(answer$usage$completion_tokens, 8L)
  # The server's own view: the slots and context asked for.
  props <- httr2::resp_body_json(httr2::req_perform(httr2::request(paste0(server$url, "/props"))))
  expect_identical(props$total_slots, 3L)
  expect_true(any(grepl("print_timing", server_log(server))))

  server_stop(server)
  expect_false(server_running(server))
  expect_true(pid_gone(server$pid))
  expect_match(format(server)[1], "(stopped)", fixed = TRUE)
  server_stop(server)   # stopping twice is fine
})

test_that("a loaded model and a URL reference are served from their file", {
  use_real_backend()
  home <- server_home()
  from_handle <- serve(real_model(), parallel = 1L, n_ctx = 128L, open = FALSE, home = home)
  on.exit(server_stop(from_handle), add = TRUE)
  expect_identical(from_handle$model, real_model_path())
  # A URL goes through resolve_model(): downloaded once into the cache.
  withr::local_envvar(TORMAVEN_CACHE_DIR = tempfile("models-"))
  from_url <- serve(paste0("file://", real_model_path()), parallel = 1L, n_ctx = 128L,
                    open = FALSE, home = home)
  on.exit(server_stop(from_url), add = TRUE)
  expect_true(startsWith(from_url$model, normalizePath(Sys.getenv("TORMAVEN_CACHE_DIR"))))
})

test_that("start failures are R errors with the server's own message", {
  use_real_backend()
  home <- server_home()
  port <- free_port()
  taken <- serverSocket(port)
  on.exit(close(taken), add = TRUE)
  junk <- tempfile(fileext = ".gguf")
  writeBin(as.raw(c(0x47, 0x47, 0x55, 0x46, rep(0xff, 64))), junk)
  cases <- list(
    list(label = "port taken", args = list(real_model_path(), port = port),
         message = "couldn't bind|address already in use"),
    list(label = "bad model", args = list(junk),
         message = "error loading model|failed to load model"),
    list(label = "missing file", args = list(tempfile(fileext = ".gguf")),
         message = "cannot resolve|exist"),
    list(label = "missing build", args = list(real_model_path(), home = tempfile()),
         message = "install_tormaven\\(server = TRUE\\)"),
    list(label = "unknown option", args = list(real_model_path(), no_such_option = 1),
         message = "no-such-option"),
    list(label = "managed option", args = list(real_model_path(), ctx_size = 5),
         message = "set by serve\\(\\) itself"),
    list(label = "unnamed option", args = list(real_model_path(), NULL, 1L, 128L, 1L, 5),
         message = "must be named"),
    list(label = "open port without a key", args = list(real_model_path(), host = "0.0.0.0",
                                                        api_key = FALSE),
         message = "needs an API key"),
    list(label = "short key", args = list(real_model_path(), api_key = "short"),
         message = "at least 16 characters")
  )
  for (case in cases) {
    defaults <- list(n_ctx = 128L, parallel = 1L, open = FALSE, home = home)
    args <- c(case$args, defaults[setdiff(names(defaults), names(case$args))])
    expect_error(do.call(serve, args), case$message, info = case$label)
  }
  # No failed start leaves a server behind.
  children <- ps::ps_children(ps::ps_handle())
  expect_false(any(vapply(children, function(p) identical(ps::ps_name(p), "llama-server"), TRUE)))
})

test_that("an API key guards the API and stays out of the command line and the log", {
  use_real_backend()
  skip_if_not_installed("httr2")
  server <- local_server(api_key = TRUE)
  key <- server_api_key(server)
  expect_match(key, "^tmv-[0-9a-f]{64}$")
  expect_false(any(grepl(key, format(server), fixed = TRUE)))
  no_key <- server_post(server, "/v1/chat/completions", chat_body())
  expect_identical(httr2::resp_status(no_key), 401L)
  wrong <- server_post(server, "/v1/chat/completions", chat_body(), key = paste0(key, "x"))
  expect_identical(httr2::resp_status(wrong), 401L)
  right <- server_post(server, "/v1/chat/completions", chat_body(), key = key)
  expect_identical(httr2::resp_status(right), 200L)
  cmdline <- ps::ps_cmdline(ps::ps_handle(server$pid))
  expect_false(any(grepl(key, cmdline, fixed = TRUE)))
  expect_false(any(grepl(substr(key, 5, 40), server_log(server), fixed = TRUE)))
  # Two generated keys differ.
  expect_false(identical(generate_api_key(), generate_api_key()))
  # A key of the user's own.
  own <- local_server(api_key = "my-own-key-0123456789")
  ok <- server_post(own, "/v1/chat/completions", chat_body(), key = "my-own-key-0123456789")
  expect_identical(httr2::resp_status(ok), 200L)
})

test_that("the server's settings come from serve(), not from LLAMA_ARG_ variables", {
  use_real_backend()
  skip_if_not_installed("httr2")
  withr::local_envvar(LLAMA_ARG_HOST = "0.0.0.0", LLAMA_API_KEY = "from-the-environment-123",
                      LLAMA_ARG_N_PARALLEL = "7")
  server <- local_server(parallel = 2L)
  resp <- server_post(server, "/v1/chat/completions", chat_body())
  expect_identical(httr2::resp_status(resp), 200L)
  props <- httr2::resp_body_json(httr2::req_perform(httr2::request(paste0(server$url, "/props"))))
  expect_identical(props$total_slots, 2L)
  expect_match(paste(server_log(server), collapse = "\n"), "127.0.0.1")
})

test_that("requests beyond the slots wait in the queue and are all answered", {
  use_real_backend()
  skip_if_not_installed("httr2")
  server <- local_server(parallel = 2L)
  reqs <- lapply(1:7, function(i) {
    httr2::request(server$url) |>
      httr2::req_url_path("/v1/chat/completions") |>
      httr2::req_body_json(chat_body(paste("Prompt", i), max_tokens = 24L))
  })
  resps <- httr2::req_perform_parallel(reqs, on_error = "continue")
  expect_identical(vapply(resps, httr2::resp_status, 1L), rep(200L, 7))
  tokens <- vapply(resps, function(r) httr2::resp_body_json(r)$usage$completion_tokens, 1L)
  expect_identical(tokens, rep(24L, 7))
})

test_that("no server process is left after server_stop(), garbage collection or R's exit", {
  use_real_backend()
  home <- server_home()
  # Collected: the object's finalizer ends the process.
  server <- serve(real_model_path(), parallel = 1L, n_ctx = 128L, open = FALSE, home = home)
  pid <- server$pid
  expect_true(pid_alive(pid))
  rm(server)
  gc()
  expect_true(pid_gone(pid))

  # R exits or is killed (SIGKILL: no finalizer runs): the server goes with it.
  for (how in c("quit", "kill")) {
    script <- tempfile(fileext = ".R")
    writeLines(c(
      "library(tormaven)",
      sprintf("s <- serve(%s, parallel = 1L, n_ctx = 128L, open = FALSE, home = %s)",
              deparse(real_model_path()), deparse(home)),
      "cat(s$pid, '\\n', sep = '')",
      if (how == "quit") "quit(save = 'no')" else "Sys.sleep(60)"), script)
    child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                                   stderr = "|", env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
    line <- character()
    deadline <- Sys.time() + 60
    while (length(line) == 0 && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(1000)
      line <- child$read_output_lines()
    }
    expect_length(line, 1)
    if (length(line) != 1) {
      child$kill()
      fail(paste(child$read_all_error_lines(), collapse = "\n"))
      next
    }
    child_pid <- as.integer(line)
    if (how == "kill") child$kill()
    child$wait(10000)
    expect_true(pid_gone(child_pid, wait = 10), info = how)
  }
})
