# llama.cpp's llama-server, started by serve() on the tiny model (needs
# install_tormaven(server = TRUE)), for test-real-server*.R and the ellmer
# and mall tests.

# The install folder holding bin/llama-server; skips the test when there is
# none, or fails when TORMAVEN_REQUIRE_REAL_BACKEND is "1" (CI installs it).
server_home <- function() {
  home <- dirname(dirname(real_backend_path()))
  if (!file.exists(file.path(home, "bin", "llama-server"))) {
    if (identical(Sys.getenv("TORMAVEN_REQUIRE_REAL_BACKEND"), "1")) {
      stop("no llama-server installed beside the backend; run install_tormaven(server = TRUE)")
    }
    testthat::skip("no llama-server installed; run install_tormaven(server = TRUE)")
  }
  home
}

# A server on the tiny model, stopped when the calling test ends.
local_server <- function(..., parallel = 2L, n_ctx = 256L, env = parent.frame()) {
  server <- serve(real_model_path(), parallel = parallel, n_ctx = n_ctx, n_threads = 1L, ...,
                  open = FALSE, home = server_home())
  withr::defer(server_stop(server), envir = env)
  server
}

# POSTs `body` (a list) to the server's `path`; the httr2 response (errors
# are not raised).
server_post <- function(server, path, body, key = NULL) {
  req <- httr2::request(server$url) |>
    httr2::req_url_path(path) |>
    httr2::req_body_json(body) |>
    httr2::req_error(is_error = function(resp) FALSE)
  if (!is.null(key)) req <- httr2::req_auth_bearer_token(req, key)
  httr2::req_perform(req)
}

chat_body <- function(content = "Hello", max_tokens = 8L) {
  list(messages = list(list(role = "user", content = content)), max_tokens = max_tokens,
       temperature = 0, seed = 1L)
}

pid_alive <- function(pid) {
  ps::ps_is_running(ps::ps_handle(pid)) && ps::ps_status(ps::ps_handle(pid)) != "zombie"
}
pid_gone <- function(pid, wait = 5) {
  deadline <- Sys.time() + wait
  repeat {
    gone <- tryCatch(!pid_alive(pid), error = function(e) TRUE)
    if (gone || Sys.time() > deadline) return(gone)
    Sys.sleep(0.05)
  }
}
