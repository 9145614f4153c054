library(testthat)
library(kelpvane)

test_check("kelpvane")
