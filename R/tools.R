#' Describe an R function as a tool the model may call
#'
#' A tool is an R function with a name, a description and a JSON schema of
#' its arguments, which the chat template shows to the model. Give tools to
#' [chat_session()] or [chat()]: when the model's reply calls one, the
#' function runs with the arguments the model wrote, and its result goes
#' back into the conversation (see [chat()]).
#'
#' `arguments` is a JSON schema written as an R list, as for `json_schema`
#' in [generate()]: either the schema of the whole argument object
#' (`list(type = "object", properties = ..., required = ...)`), or, shorter,
#' a named list with one schema per argument, all of them required. An
#' `ellmer` tool (from `ellmer::tool()`) is accepted wherever a tool is,
#' with its name, description and argument types.
#'
#' The model's arguments are data: they are parsed from JSON (objects become
#' named lists, arrays vectors or lists, so no R code can come out of them)
#' and passed to `fun` by name with `do.call()`; nothing the model writes is
#' evaluated as R code.
#'
#' @param fun The R function.
#' @param name The name the model calls it by (letters, digits, `_` and
#'   `-`); by default the name `fun` was given as.
#' @param description What the tool does and when to use it, for the model.
#' @param arguments The JSON schema of its arguments (see Details).
#' @param x A tool.
#' @param ... Ignored.
#' @return `tool()`: a tool, an object of class "tormaven_tool".
#' @seealso [chat()] for the tool-calling loop.
#' @examplesIf tormaven::backend_available()
#' weather <- tool(function(city) paste("Sunny and 21 C in", city),
#'                 name = "get_weather", description = "The weather in a city now",
#'                 arguments = list(city = list(type = "string", description = "The city")))
#' weather
#' model <- model_load(tiny_model_path("tools"))
#' cat(apply_chat_template(model, list(list(role = "user", content = "Weather in Paris?")),
#'                         tools = list(weather)))
#' @export
tool <- function(fun, name = NULL, description = "", arguments = list()) {
  if (is.null(name)) {
    expr <- substitute(fun)
    name <- if (is.name(expr)) as.character(expr) else NULL
    if (is.null(name)) argument_error("name", "a single string (fun is not a named function)", name)
  }
  if (!is.function(fun)) argument_error("fun", "a function", fun)
  check_string(name)
  if (!grepl("^[A-Za-z0-9_-]{1,64}$", name)) {
    argument_error("name", "a name of letters, digits, `_` and `-` (at most 64)", name)
  }
  check_string(description)
  if (!is.list(arguments)) argument_error("arguments", "a JSON schema written as a list", arguments)
  structure(list(fun = fun, name = name, description = description,
                 parameters = argument_schema(arguments)),
            class = "tormaven_tool")
}

#' @rdname tool
#' @export
print.tormaven_tool <- function(x, ...) {
  args <- names(x$parameters$properties)
  cat(sprintf("<tormaven_tool> %s(%s)\n", x$name, paste(args, collapse = ", ")))
  if (nzchar(x$description)) cat(" ", x$description, "\n")
  invisible(x)
}

# The schema of a tool's argument object: a whole object schema as given, or
# one built from a named list of argument schemas (all required).
argument_schema <- function(arguments) {
  if (identical(arguments$type, "object")) return(arguments)
  if (length(arguments) > 0 && (is.null(names(arguments)) || any(!nzchar(names(arguments))))) {
    argument_error("arguments", "a JSON schema, or a named list of argument schemas", arguments)
  }
  list(type = "object", properties = arguments, required = as.list(names(arguments)))
}

# A list of tools (NULL or empty: none), each checked; ellmer tools converted.
as_tools <- function(tools, arg = "tools") {
  if (is.null(tools)) return(NULL)
  if (inherits(tools, "tormaven_tool") || inherits(tools, "ellmer::ToolDef")) tools <- list(tools)
  if (!is.list(tools)) argument_error(arg, "a list of tools (see tool())", tools)
  out <- lapply(seq_along(tools), function(i) {
    t <- tools[[i]]
    if (inherits(t, "ellmer::ToolDef")) return(ellmer_tool(t))
    if (!inherits(t, "tormaven_tool")) {
      argument_error(sprintf("%s[[%d]]", arg, i), "a tool from tool() or ellmer::tool()", t)
    }
    t
  })
  names <- vapply(out, `[[`, "", "name")
  if (anyDuplicated(names)) {
    argument_error(arg, "tools with different names", names[duplicated(names)][1])
  }
  names(out) <- names
  out
}

# An ellmer tool: its function, name, description and argument types.
ellmer_tool <- function(x) {
  prop <- function(object, name) S7::prop(object, name)
  structure(list(fun = x, name = prop(x, "name"), description = prop(x, "description"),
                 parameters = ellmer_schema(prop(x, "arguments"))),
            class = "tormaven_tool")
}

# The JSON schema of an ellmer type, as a list.
ellmer_schema <- function(type) {
  prop <- function(name) S7::prop(type, name)
  with_description <- function(schema) {
    d <- prop("description")
    if (length(d) == 1 && !is.na(d) && nzchar(d)) schema$description <- d
    schema
  }
  if (inherits(type, "ellmer::TypeObject")) {
    properties <- prop("properties")
    properties <- properties[!vapply(properties, inherits, TRUE, "ellmer::TypeIgnore")]
    required <- names(properties)[vapply(properties, function(p) isTRUE(S7::prop(p, "required")), TRUE)]
    schema <- list(type = "object", properties = lapply(properties, ellmer_schema),
                   required = as.list(required))
    if (identical(prop("additional_properties"), FALSE)) schema$additionalProperties <- FALSE
    return(with_description(schema))
  }
  if (inherits(type, "ellmer::TypeArray")) {
    return(with_description(list(type = "array", items = ellmer_schema(prop("items")))))
  }
  if (inherits(type, "ellmer::TypeEnum")) {
    return(with_description(list(type = "string", enum = as.list(prop("values")))))
  }
  if (inherits(type, "ellmer::TypeJsonSchema")) return(prop("json"))
  if (inherits(type, "ellmer::TypeBasic")) return(with_description(list(type = prop("type"))))
  stop(sprintf("this ellmer type cannot be written as a JSON schema: %s", class(type)[1]),
       call. = FALSE)
}

# A tool as the template sees it (OpenAI's tool format).
tool_json <- function(t) {
  parameters <- t$parameters
  # An empty list is an empty JSON object here, not an array.
  if (length(parameters$properties) == 0) parameters$properties <- structure(list(), names = character())
  list(type = "function",
       `function` = list(name = t$name, description = t$description, parameters = parameters))
}

# Runs one call the model made: the tool's result as text for the model, or
# the refusal or error it gets instead. `on_error = "stop"` raises errors
# of the function instead.
run_tool_call <- function(call, tools, on_error) {
  t <- tools[[call$name]]
  if (is.null(t)) {
    return(list(ok = FALSE, text = sprintf(
      "Error: there is no tool named \"%s\"; the tools are: %s.", call$name,
      if (length(tools)) paste(names(tools), collapse = ", ") else "none")))
  }
  args <- tryCatch(parse_tool_arguments(call$arguments), error = function(e) e)
  if (inherits(args, "error")) {
    return(list(ok = FALSE, text = paste("Error: the arguments are not a JSON object:",
                                         conditionMessage(args))))
  }
  value <- if (on_error == "stop") {
    do.call(t$fun, args)
  } else {
    tryCatch(do.call(t$fun, args),
             error = function(e) structure(list(message = conditionMessage(e)), class = "tool_error"))
  }
  if (inherits(value, "tool_error")) return(list(ok = FALSE, text = paste("Error:", value$message)))
  list(ok = TRUE, text = tool_result_text(value))
}

# The arguments of a call: a JSON object read into a named list.
parse_tool_arguments <- function(json) {
  if (!nzchar(trimws(json))) return(list())
  args <- jsonlite::fromJSON(json, simplifyVector = TRUE, simplifyDataFrame = FALSE,
                             simplifyMatrix = FALSE)
  if (!is.list(args) || (length(args) > 0 && is.null(names(args)))) {
    stop("a JSON object of named arguments is needed", call. = FALSE)
  }
  args
}

# A tool's value as text for the model: a string as it is, anything else as
# JSON.
tool_result_text <- function(value) {
  if (is.character(value) && length(value) == 1 && !is.na(value)) return(enc2utf8(value))
  as.character(jsonlite::toJSON(value, auto_unbox = TRUE, null = "null", na = "null",
                                digits = NA, force = TRUE))
}
