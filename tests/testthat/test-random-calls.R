# A short run of the random calls that tools/random-calls.R makes at length;
# here it also runs under the sanitizers and valgrind with the rest.
test_that("random calls on shared handles leave every handle as its model says", {
  run <- random_calls(2000, seed = 7)
  expect_equal(run$faults, character())
  expect_equal(run$calls, 2000)
})
