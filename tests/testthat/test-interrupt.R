# A user interrupt (SIGINT) in the middle of a long kernel call must unwind
# the C++ frames: the memory the call holds is given back, and the session
# goes on as before. The calls run in a child R session, interrupted from here.

test_that("an interrupted rmvnhmm() gives its memory back and the session goes on", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  # The sanitizer's allocator keeps freed blocks in quarantine: RSS says nothing.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "freed memory is quarantined under ASan")
  s <- callr::r_session$new(options = callr::r_session_options(
    env = c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))))
  on.exit(s$close())
  s$run(function() {
    suppressPackageStartupMessages(library(quorval))
    invisible(gc())
  })
  rss <- function() ps::ps_memory_info(ps::ps_handle(s$get_pid()))[["rss"]]
  # n = 5e6 bivariate draws: the kernel holds 5e6 x 3 doubles (120 MB) from
  # its first step, and needs about a second to fill them.
  buffer <- 5e6 * 3 * 8
  start <- rss()
  interrupted <- function(expr_fun) {
    base <- rss()
    s$call(expr_fun)
    # Wait until the call holds its buffers, then interrupt it.
    t0 <- Sys.time()
    while (rss() < base + buffer / 2 && Sys.time() - t0 < 20) Sys.sleep(0.02)
    s$interrupt()
    expect_identical(s$poll_process(20000), "ready")
    res <- s$read()
    expect_match(res$error[["message"]], "interrupted")
  }
  long_sim <- function() {
    g <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
    quorval::rmvnhmm(5e6, c(0.5, 0.5), g, list(c(0, 0), c(1, 1)), list(diag(2), diag(2)))
  }
  for (i in 1:3) interrupted(long_sim)
  s$run(function() invisible(gc()))
  # Without unwinding, each interrupt would keep the whole buffer.
  expect_lt(rss() - start, buffer / 2)

  # A matrix power of a huge exponent is interrupted between its blocks.
  s$call(function() quorval::matrix_power(diag(2), .Machine$integer.max))
  Sys.sleep(0.3)
  s$interrupt()
  expect_identical(s$poll_process(20000), "ready")
  res <- s$read()
  expect_match(res$error[["message"]], "interrupted")

  # The next call draws what a fresh session draws.
  small <- function() {
    set.seed(11)
    quorval::rmvnhmm(30, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2),
                     list(c(0, 0), c(1, 1)), list(diag(2), diag(2)))
  }
  expect_identical(s$run(small), small())
})
