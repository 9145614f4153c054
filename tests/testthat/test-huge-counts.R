# GetAllPoints used to set aside room for `count` results before searching:
# 32 GiB for .Machine$integer.max, whatever the number of centers. That fails
# with std::bad_alloc here, aborts the process under allocators that cannot
# fail softly (AddressSanitizer's), and may succeed elsewhere. Counts that
# wrap around (NaN, -1) are huge counts too.
test_that("GetAllPoints with a count far above the number of centers returns them all", {
  h <- native("CreateCenters", c(0, 0))
  native("AddPoint", h, c(1, 1))
  native("AddPoint", h, c(2, 2))
  native("RemovePoints", h, 1)
  for (count in c(.Machine$integer.max, 2^40, 2^53, Inf, NaN, -1)) {
    rows <- native("GetAllPoints", h, count, 2)
    expect_identical(rownames(rows), c("0", "2"), label = format(count))
  }
})
