# Row 20: the grammar sampler's cost, through R on the real backend.
#
#   Rscript bench/rows_structured.R grammar REPS   generate() of 200 greedy
#       tokens on the tiny model with a grammar that allows any text (so
#       every token the model picks passes the grammar's check and the text
#       is the same) against the same call without a grammar, sides
#       alternating.
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[2])
real <- real_backend()

if (args[1] == "grammar") {
  greedy_sides("grammar_tokens_per_s", reps, tiny_generation(real),
               a = list(grammar = "root ::= [^\\x00]*"), b = list())
}
