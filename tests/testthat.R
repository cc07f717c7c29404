library(testthat)
library(tormaven)

test_check("tormaven")
