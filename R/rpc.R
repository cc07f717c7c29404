#' Spread a model over llama.cpp RPC servers
#'
#' A model too large for one machine can keep some of its layers on other
#' machines, each running llama.cpp's `rpc-server`. Install the RPC backend
#' and the server with `install_tormaven(rpc = TRUE)` (the server is then
#' `file.path(tormaven_home(), "bin", "rpc-server")`), start a server on
#' each machine, and name the servers before loading the model:
#' `options(tormaven.rpc_servers = "host1:50052,host2:50052")` (or the
#' environment variable `TORMAVEN_RPC_SERVERS`). [model_load()] then places
#' the offloaded layers (`n_gpu_layers`) on the servers, split by the memory
#' they report; the other layers stay in this process. `model_devices()`
#' tells which device holds how many layers.
#'
#' `rpc_server_start()` starts a server on this machine, for tests and
#' demonstrations, and returns its address; `rpc_server_stop()` stops it.
#'
#' **Security.** An RPC server runs whatever computation a client sends it,
#' has no authentication and no encryption. Only let it listen on a trusted
#' network: `rpc_server_start()` binds to 127.0.0.1 unless `host` says
#' otherwise, and `rpc-server` itself warns when it binds elsewhere.
#'
#' Costs: every generated token makes a round trip to each server holding
#' layers, and the activations between layers cross the network, so a
#' server on a slow or distant link slows every token (see the backend's
#' README for figures).
#'
#' @param model A model handle.
#' @param port TCP port to listen on; `NULL` picks a free one.
#' @param host Address to bind to.
#' @param threads Threads the server computes with.
#' @param home The install folder holding `bin/rpc-server`.
#' @param server A server from `rpc_server_start()`.
#' @return `model_devices()`: a data frame with one row per device: `device`
#'   (the engine's name), `where` (an RPC server's address, or "local"),
#'   `layers` and `mib` (MiB of weights). `rpc_server_start()`: an object of
#'   class "tormaven_rpc_server" whose `address` is "host:port".
#'   `rpc_server_stop()`: `NULL`, invisibly.
#' @examples
#' \dontrun{
#' server <- rpc_server_start()
#' options(tormaven.rpc_servers = server$address)
#' model <- model_load(tiny_model_path(), n_gpu_layers = 99)
#' model_devices(model)
#' rpc_server_stop(server)
#' }
#' @name rpc
NULL

#' @rdname rpc
#' @export
model_devices <- function(model) {
  text <- .Call(c_r_model_devices, model)
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  fields <- strsplit(lines[nzchar(lines)], "\t", fixed = TRUE)
  pick <- function(i) vapply(fields, function(f) f[[i]], "")
  data.frame(device = pick(1), where = pick(2), layers = as.integer(pick(3)),
             mib = as.numeric(pick(4)), stringsAsFactors = FALSE)
}

# The RPC servers that model loads should use: the option, else the
# environment variable ("" for none).
configured_rpc_servers <- function() {
  servers <- getOption("tormaven.rpc_servers", Sys.getenv("TORMAVEN_RPC_SERVERS", ""))
  if (is.null(servers) || length(servers) == 0) return("")
  if (!is.character(servers) || anyNA(servers)) {
    stop("option tormaven.rpc_servers must be a character string like \"host:port,host:port\"",
         call. = FALSE)
  }
  paste(servers, collapse = ",")
}

rpc_state <- new.env(parent = emptyenv())
rpc_state$applied <- NA_character_

# Hands the configured servers to the backend when they changed since the
# last model load (after a backend load the backend's choice is unknown).
# No server configured on a backend without RPC support is not an error.
apply_rpc_servers <- function() {
  servers <- configured_rpc_servers()
  if (identical(servers, rpc_state$applied)) return(invisible())
  if (nzchar(servers)) {
    .Call(c_r_set_rpc_servers, servers)
  } else {
    tryCatch(.Call(c_r_set_rpc_servers, servers), error = function(e) NULL)
  }
  rpc_state$applied <- servers
  invisible()
}

#' @rdname rpc
#' @export
rpc_server_start <- function(port = NULL, host = "127.0.0.1", threads = 1L,
                             home = tormaven_home()) {
  if (!requireNamespace("processx", quietly = TRUE)) {
    stop("rpc_server_start() needs the processx package", call. = FALSE)
  }
  server <- file.path(home, "bin", "rpc-server")
  if (!file.exists(server)) {
    stop("no rpc-server in ", file.path(home, "bin"),
         ": install it with install_tormaven(rpc = TRUE)", call. = FALSE)
  }
  if (!is.character(host) || length(host) != 1 || is.na(host) || !nzchar(host)) {
    stop("`host` must be a single address", call. = FALSE)
  }
  threads <- as.integer(threads)
  if (length(threads) != 1 || is.na(threads) || threads < 1) {
    stop("`threads` must be a positive whole number", call. = FALSE)
  }
  if (is.null(port)) port <- free_port()
  port <- as.integer(port)
  if (length(port) != 1 || is.na(port) || port < 1 || port > 65535) {
    stop("`port` must be a whole number from 1 to 65535", call. = FALSE)
  }
  # The server looks for the engine's compute backends in its own folder and
  # in its working directory: run it in the folder of the engine libraries.
  lib <- normalizePath(file.path(home, "lib"))
  log <- tempfile("rpc-server-", fileext = ".log")
  process <- processx::process$new(server, c("-H", host, "-p", port, "-t", threads),
                                   wd = lib, stdout = log, stderr = "2>&1", cleanup = TRUE)
  address <- paste0(host, ":", port)
  deadline <- Sys.time() + 15
  repeat {
    if (!process$is_alive()) {
      stop("rpc-server stopped at start: ", paste(readLines(log, warn = FALSE), collapse = "\n"),
           call. = FALSE)
    }
    if (port_answers(host, port)) break
    if (Sys.time() > deadline) {
      process$kill()
      stop("rpc-server did not start listening on ", address, " within 15 s", call. = FALSE)
    }
    Sys.sleep(0.05)
  }
  structure(list(address = address, process = process, log = log),
            class = "tormaven_rpc_server")
}

#' @rdname rpc
#' @export
rpc_server_stop <- function(server) {
  if (!inherits(server, "tormaven_rpc_server")) {
    stop("`server` must come from rpc_server_start()", call. = FALSE)
  }
  server$process$kill()
  invisible(NULL)
}

#' @export
print.tormaven_rpc_server <- function(x, ...) {
  cat("<tormaven_rpc_server>", x$address,
      if (x$process$is_alive()) "(running)" else "(stopped)", "\n")
  invisible(x)
}

port_answers <- function(host, port) {
  con <- tryCatch(suppressWarnings(socketConnection(host, port, open = "r+b", timeout = 1)),
                  error = function(e) NULL)
  if (is.null(con)) return(FALSE)
  close(con)
  TRUE
}

free_port <- function() {
  for (i in 1:50) {
    port <- sample(20000:60000, 1)
    socket <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(socket)) {
      close(socket)
      return(port)
    }
  }
  stop("no free port found for rpc-server", call. = FALSE)
}
