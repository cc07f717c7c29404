# Grammars and schemas built to hurt: nested past the C stack, repetitions
# that cannot be met or that write out gigabytes, choices among thousands
# of alternatives. Each is refused at once with an error naming the limit,
# and R stays fully usable afterwards (standard error, the context). They
# run in a child R under a memory limit, so a case that regresses ends only
# the child.

grammar_limit_cases <- list(
  list(label = "groups nested 100000 deep",
       code = 'grammar_check(model, paste0("root ::= ", strrep("(", 1e5), "\\"a\\"", strrep(")", 1e5)))',
       error = "the grammar is nested too deeply: more than 256 groups inside one another"),
  list(label = "groups nested 100000 deep, in generate()",
       code = 'generate(ctx, "x", grammar = paste0("root ::= ", strrep("(", 1e5), "\\"a\\"", strrep(")", 1e5)))',
       error = "the grammar is nested too deeply: more than 256 groups inside one another"),
  list(label = "100000 rules, each beginning with the next",
       code = 'grammar_check(model, paste0("root ::= r0\\n", paste0("r", 0:99999, " ::= r", 1:1e5, " | \\"\\"", collapse = "\\n"), "\\nr100000 ::= \\"b\\""))',
       error = "the grammar is nested too deeply: rule 'root' begins a chain of 100002 rules"),
  list(label = "a JSON schema nested 100000 deep",
       code = 'json_schema_to_grammar(paste0(strrep("[", 1e5), strrep("]", 1e5)))',
       error = "the JSON text is nested too deeply: more than 128 arrays and objects"),
  list(label = "a schema pattern nested 10000 deep",
       code = 'json_schema_to_grammar(list(type = "string", pattern = paste0(strrep("(", 1e4), "a", strrep(")", 1e4))))',
       error = "is nested too deeply: more than 128 groups inside one another"),
  list(label = "a repetition {3,2}",
       code = 'grammar_check(model, "root ::= \\"a\\"{3,2}")',
       error = "the repetition {3,2} (at line 1) asks for at least 3 and at most 2"),
  list(label = "a repetition {3,2}, in generate()",
       code = 'generate(ctx, "x", grammar = "root ::= [0-9]\\nitem ::= \\"a\\"{3,2}")',
       error = "the repetition {3,2} (at line 2) asks for at least 3 and at most 2"),
  list(label = "minItems above maxItems",
       code = 'json_schema_to_grammar(list(type = "array", items = list(type = "integer"), minItems = 5, maxItems = 2))',
       error = "minItems (5) is above maxItems (2)"),
  list(label = "minLength above maxLength, in generate()",
       code = 'generate(ctx, "x", json_schema = list(type = "string", minLength = 5, maxLength = 2))',
       error = "minLength (5) is above maxLength (2)"),
  list(label = "a huge minLength",
       code = 'json_schema_to_grammar(list(type = "string", minLength = 1e12))',
       error = "minLength must be a whole number from 0 to 2147483647"),
  list(label = "a repetition of more than 2000 copies",
       code = 'grammar_check(model, "root ::= \\"a\\"{2001}")',
       error = "the repetition {2001} (at line 1) asks for more than 2000 copies"),
  list(label = "a long text repeated 1999 times",
       code = 'grammar_check(model, paste0("root ::= \\"", strrep("x", 4000), "\\"{1999}"))',
       error = "the grammar is too large: written out, its repetitions make more than 2097152 elements"),
  list(label = "an enum of 100000 values",
       code = 'json_schema_to_grammar(paste0("{\\"enum\\": [", paste0("\\"v", 1:1e5, "\\"", collapse = ","), "]}"))',
       error = "the text can go on in 100000 ways at once; at most 2048 are supported"),
  list(label = "choices inside choices that multiply",
       code = 'grammar_check(model, paste0("root ::= x0\\n", paste0("x", 0:19, " ::= x", 1:20, " | x", 1:20, " \\"z\\"", collapse = "\\n"), "\\nx20 ::= \\"a\\""))',
       error = "ways at once; at most 2048 are supported"),
  list(label = "left recursion through a rule that matches nothing",
       code = 'grammar_check(model, "root ::= a\\na ::= b a \\"x\\" | \\"y\\"\\nb ::= c\\nc ::= \\"\\" | \\"q\\"")',
       error = "the grammar does not parse: left recursion: rule 'a' can begin with itself"),
  list(label = "optional parts inside optional parts that multiply",
       code = 'grammar_check(model, paste0("root ::= \\"a\\" r0\\n", paste0("r", 0:39, " ::= r", 1:40, " r", 1:40, " | \\"\\"", collapse = "\\n"), "\\nr40 ::= \\"\\""))',
       error = "optional parts can be skipped in too many ways at once; at most 1048576")
)

test_that("grammars and schemas beyond the limits are refused at once; R stays usable", {
  skip_on_os("windows")
  use_real_backend()
  skip_if_not_installed("processx")
  dir <- local_dir("grammar-limits-")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(tormaven))",
    sprintf("backend_load(%s); backend_init()", deparse(real_backend_path())),
    sprintf("model <- model_load(%s)", deparse(real_model_path())),
    "ctx <- context_create(model, n_ctx = 256L, n_threads = 1L)",
    "cases <- readRDS(commandArgs(TRUE)[1])",
    "for (i in seq_along(cases)) {",
    "  started <- Sys.time()",
    "  outcome <- tryCatch({ eval(parse(text = cases[[i]])); 'no error' },",
    "                      error = function(e) conditionMessage(e))",
    "  seconds <- as.numeric(difftime(Sys.time(), started, units = 'secs'))",
    "  cat('CASE', i, seconds, gsub('\\n', ' ', outcome), '\\n')",
    "}",
    "message('standard error still reaches R')",
    "cat('AFTER', generate(ctx, 'Once upon a time', max_tokens = 3L, temperature = 0),",
    "    grammar_check(model, 'root ::= [0-9]+'), '\\n')"), script)
  codes <- file.path(dir, "cases.rds")
  saveRDS(lapply(grammar_limit_cases, `[[`, "code"), codes)
  cmd <- sprintf("%s; exec %s %s %s", memory_limit(4e6), shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(script), shQuote(codes))
  run <- processx::run("bash", c("-c", cmd), error_on_status = FALSE, timeout = 300)
  out <- strsplit(run$stdout, "\n")[[1]]
  info <- paste(c(out, run$stderr), collapse = "\n")
  expect_identical(run$status, 0L, info = info)
  for (i in seq_along(grammar_limit_cases)) {
    case <- grammar_limit_cases[[i]]
    line <- grep(sprintf("^CASE %d ", i), out, value = TRUE)
    expect_length(line, 1)
    if (length(line) != 1) next
    fields <- regmatches(line, regexec("^CASE [0-9]+ ([0-9.e+-]+) (.*)$", line))[[1]]
    expect_true(grepl(case$error, fields[3], fixed = TRUE), label = case$label,
                info = paste("got:", fields[3]))
    # Refused before any work: generous, the refusals take milliseconds.
    expect_lt(as.numeric(fields[2]), 10, label = paste(case$label, "seconds"))
  }
  expect_match(run$stderr, "standard error still reaches R", fixed = TRUE)
  expect_match(grep("^AFTER ", out, value = TRUE), "root ::= \\[0-9\\]\\+")
})

release_real_handles()
