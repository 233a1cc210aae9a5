# Most likely path by enumerating every state path of each series.
brute_viterbi <- function(delta, gamma, nodeprob, ntimes) {
  m <- ncol(nodeprob)
  starts <- cumsum(c(0, ntimes))
  unlist(lapply(seq_along(ntimes), function(k) {
    rows <- starts[k] + seq_len(ntimes[k])
    paths <- as.matrix(expand.grid(rep(list(seq_len(m)), ntimes[k])))
    lp <- apply(paths, 1, function(s) {
      sum(log(delta[s[1]]), log(gamma[cbind(s[-length(s)], s[-1])]),
          log(nodeprob[cbind(rows, s)]))
    })
    paths[which.max(lp), ]
  }), use.names = FALSE)
}

random_model <- function(m, T) {
  g <- matrix(runif(m * m), m)
  list(delta = prop.table(runif(m)), gamma = g / rowSums(g),
       nodeprob = matrix(rexp(T * m), T, m))
}

test_that("viterbi_path() finds the path that enumeration finds", {
  set.seed(11)
  # (m, ntimes): one series, stacked series, a series of length 1 among them.
  cases <- list(list(2, 6), list(3, c(4, 3)), list(3, c(1, 5, 2)), list(4, c(2, 4)))
  for (cs in cases) {
    for (rep in 1:5) {
      mod <- random_model(cs[[1]], sum(cs[[2]]))
      expect_identical(
        viterbi_path(mod$delta, mod$gamma, mod$nodeprob, cs[[2]]),
        as.integer(brute_viterbi(mod$delta, mod$gamma, mod$nodeprob, cs[[2]])))
    }
  }
})

test_that("viterbi_path() copes with zeros and with series that would underflow", {
  # Structural zeros: state 2 cannot follow state 1, the path must avoid it.
  gamma <- matrix(c(0.5, 0, 0.5, 0.5, 0.5, 0, 0, 0.5, 0.5), 3, byrow = TRUE)
  set.seed(3)
  np <- matrix(runif(18), 6)
  expect_identical(viterbi_path(c(1, 0, 0), gamma, np),
                   as.integer(brute_viterbi(c(1, 0, 0), gamma, np, 6)))
  # 2000 steps of densities near 1e-5 underflow any product of probabilities;
  # the log-space recursion still reads off the obvious path.
  n <- 2000
  state <- rep(1:2, each = n / 2)
  np <- cbind(ifelse(state == 1, 1e-5, 1e-7), ifelse(state == 2, 1e-5, 1e-7))
  g <- matrix(c(0.99, 0.01, 0.01, 0.99), 2)
  expect_identical(viterbi_path(c(0.5, 0.5), g, np), state)
})

test_that("the kernel checks its arguments once, with messages that say what is wrong", {
  np <- matrix(0.5, 4, 2)
  g <- diag(2)
  cases <- list(
    list(c(.5, .5), g, np[, 0], 4, "viterbi(): 'nodeprob' must have at least one column (state)"),
    list(c(1, 0, 0), g, np, 4, "viterbi(): 'delta' must have one entry per column of 'nodeprob'"),
    list(c(.5, .5), diag(3), np, 4,
         "viterbi(): 'gamma' must be a square matrix with one row per column of 'nodeprob'"),
    list(c(.5, .5), g, np, numeric(0), "'ntimes' must hold at least one series length"),
    list(c(.5, .5), g, np, c(2.5, 1.5), "'ntimes' must hold whole numbers of at least 1"),
    list(c(.5, .5), g, np, c(0, 4), "'ntimes' must hold whole numbers of at least 1"),
    list(c(.5, .5), g, np, c(2, 1),
         "viterbi(): the lengths in 'ntimes' must add up to the number of rows of 'nodeprob'"),
    list(c(.5, NaN), g, np, 4,
         "viterbi(): 'delta', 'gamma' and 'nodeprob' must hold finite, non-negative numbers"),
    list(c(.5, .5), g, -np, 4,
         "viterbi(): 'delta', 'gamma' and 'nodeprob' must hold finite, non-negative numbers"),
    list(c(.5, .5), g, rbind(np[1:3, ], 0), c(3, 1),
         "viterbi(): every state path of a series has probability zero"))
  for (cs in cases)
    expect_plain_error(qv("viterbi", cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]])
})
