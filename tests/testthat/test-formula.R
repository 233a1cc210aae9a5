# The formula and data-frame interface of fit_hmm(), the time index kept
# through a fit, and the methods of R's model generics.

two_state_frame <- function(n = 240, seed = 3) {
  set.seed(seed)
  g <- matrix(c(0.9, 0.1, 0.15, 0.85), 2, byrow = TRUE)
  sim <- rmvnhmm(n, c(0.5, 0.5), g, list(c(0, 0), c(3, 2)),
                 list(diag(2), matrix(c(1, 0.3, 0.3, 1), 2)))
  data.frame(a = sim$series[, 1], b = sim$series[, 2], z = stats::rnorm(n),
             f = factor(rep(c("lo", "mid", "hi"), length.out = n), c("lo", "mid", "hi")),
             subject = rep(1:3, each = n / 3),
             day = as.Date("2021-03-01") + seq_len(n) - 1L)
}

test_that("a formula fit is the matrix fit of the same model", {
  df <- two_state_frame()
  set.seed(11)
  ff <- fit_hmm(cbind(a, b) ~ z * f, data = df, m = 2, nstart = 3, id = subject,
                transition = ~ z)
  X <- model.matrix(~ z * f, df)[, -1]
  set.seed(11)
  fm <- fit_hmm(as.matrix(df[c("a", "b")]), 2, x = X, nstart = 3, ntimes = table(df$subject),
                xtrans = df$z, transition_row = "origin")
  expect_identical(colnames(ff$x), c("z", "fmid", "fhi", "z:fmid", "z:fhi"))
  expect_equal(ff$loglik, fm$loglik, tolerance = 1e-12)
  expect_equal(coef(ff), coef(fm), tolerance = 1e-10)
  expect_identical(ff$ntimes, c(80, 80, 80))
  # New data as a data frame: its formula variables, its series by id.
  new <- df[c(1:30, 81:100), ]
  expect_equal(unname(predict(ff, newdata = new)),
               unname(predict(fm, newdata = as.matrix(new[c("a", "b")]), ntimes = c(30, 20),
                              x = X[c(1:30, 81:100), ], xtrans = new$z)))
  expect_identical(rownames(predict(ff, newdata = new)), rownames(new))
  # update() refits formula fits and matrix fits alike.
  set.seed(11)
  fu <- update(ff, . ~ . - z:f)
  expect_identical(colnames(fu$x), c("z", "fmid", "fhi"))
  set.seed(5)
  g1 <- fit_mvnhmm(as.matrix(df[c("a", "b")]), 2, nstart = 2)
  set.seed(5)
  expect_equal(update(g1, covariance = "diagonal")$loglik,
               fit_mvnhmm(as.matrix(df[c("a", "b")]), 2, nstart = 2,
                          covariance = "diagonal")$loglik)
})

test_that("rows of an id are gathered into one series and results return in data order", {
  df <- two_state_frame(120)
  df$subject <- rep(c(2, 1, 3), 40)  # interleaved ids
  set.seed(2)
  fit <- fit_hmm(cbind(a, b) ~ 1, data = df, m = 2, id = "subject", nstart = 2)
  o <- order(match(df$subject, unique(df$subject)))
  set.seed(2)
  ref <- fit_hmm(as.matrix(df[o, c("a", "b")]), 2, ntimes = c(40, 40, 40), nstart = 2)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12)
  expect_identical(fit$ntimes, c(40, 40, 40))
  back <- order(o)
  expect_equal(unname(predict(fit)), unname(predict(ref)[back, ]))
  expect_identical(predict(fit, type = "viterbi"), predict(ref, type = "viterbi")[back])
  expect_equal(unname(residuals(fit)), unname(residuals(ref)[back, ]))
  expect_identical(rownames(fitted(fit)), rownames(df))
  # The matrix interface takes the same id as a vector.
  set.seed(2)
  fv <- fit_hmm(as.matrix(df[c("a", "b")]), 2, id = df$subject, nstart = 2)
  expect_equal(fv$loglik, ref$loglik, tolerance = 1e-12)
  expect_error(fit_hmm(cbind(a, b) ~ 1, data = df, m = 2, id = subject, ntimes = 120),
               "either 'id' or 'ntimes'")
})

test_that("factors, second intercepts and missing covariates are named", {
  df <- two_state_frame(90)
  y <- as.matrix(df[c("a", "b")])
  cases <- list(
    list(quote(fit_hmm(cbind(a, f) ~ 1, data = df, m = 2)), "column 'f' of 'data' is a factor"),
    list(quote(fit_hmm(df[c("a", "f")], 2)), "column 'f' of 'y' is a factor"),
    list(quote(fit_hmm(y, 2, x = df[c("z", "f")])), "column 'f' of 'x' is a factor"),
    list(quote(fit_hmm(y, 2, x = cbind("(Intercept)" = 1, z = df$z))),
         "'x' has a constant column, 1 ('(Intercept)')"),
    list(quote(fit_hmm(cbind(a, b) ~ 0 + f, data = df, m = 2)),
         "the columns 1 ('flo'), 2 ('fmid'), 3 ('fhi') of 'x' are linearly dependent together with the intercept"),
    list(quote(fit_hmm(y, 2, xtrans = cbind(df$z, 1))), "not identified: 'xtrans2'; drop them"),
    list(quote(fit_hmm(y, 2, x = cbind(df$z, 2 * df$z))), "columns 1, 2 of 'x' are linearly dependent: "),
    list(quote(fit_hmm(list(cbind(a, b) ~ z, a ~ 1), data = df, m = 2)),
         "'family' must be a list of 2 families, one for each formula"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  bad <- df
  bad$z[c(4, 9)] <- NA
  expect_error(fit_hmm(cbind(a, b) ~ z, data = bad, m = 2),
               "column 'z' is missing (NA) in row(s) 4, 9", fixed = TRUE)
  expect_error(fit_hmm(cbind(a, b) ~ 1, data = bad, m = 2, transition = ~ z),
               "'transition' must be complete: column 'z' is missing (NA) in row(s) 4, 9",
               fixed = TRUE)
  expect_error(fit_hmm(cbind(a, b) ~ 1, data = bad, m = 2, times = ~ z),
               "'times' must be complete: column 'z' is missing (NA) in row(s) 4, 9", fixed = TRUE)
  # A missing response is a missing value, as in the matrix interface.
  miss <- df
  miss$a[c(3, 10)] <- NA
  set.seed(1)
  fit <- fit_hmm(cbind(a, b) ~ z, data = miss, m = 2, nstart = 2)
  set.seed(1)
  expect_equal(fit$loglik, fit_hmm(as.matrix(miss[c("a", "b")]), 2, x = miss$z, nstart = 2)$loglik)
})

test_that("the time index of the input comes back from predict, residuals and fitted", {
  df <- two_state_frame(120)
  y <- as.matrix(df[c("a", "b")])
  yt <- ts(y, start = c(2001, 3), frequency = 12)
  set.seed(1)
  ft <- fit_hmm(yt, 2, nstart = 2)
  for (out in list(predict(ft), predict(ft, type = "impute"), residuals(ft), fitted(ft),
                   predict(ft, type = "viterbi")))
    expect_identical(stats::tsp(out), stats::tsp(yt))
  set.seed(1)
  fm <- fit_mvnhmm(yt, 2, nstart = 2)
  expect_identical(stats::tsp(residuals(fm)), stats::tsp(yt))
  # Dates of the data frame are the fit's time index.
  set.seed(1)
  fd <- fit_hmm(cbind(a, b) ~ 1, data = df, m = 2, nstart = 2)
  expect_identical(fd$index$time, df$day)
  skip_if_not_installed("zoo")
  yz <- zoo::zoo(y, df$day)
  set.seed(1)
  fz <- fit_hmm(yz, 2, nstart = 2)
  expect_equal(fz$loglik, ft$loglik)
  pz <- predict(fz, type = "local")
  expect_s3_class(pz, "zoo")
  expect_identical(zoo::index(pz), df$day)
  expect_identical(zoo::index(residuals(fz)), df$day)
  skip_if_not_installed("xts")
  fx <- fit_hmm(xts::xts(y, df$day), 2, init = fz, nstart = 0)
  expect_s3_class(predict(fx), "xts")
})

test_that("coef() has vcov()'s names and fitted() is the posterior mean", {
  df <- two_state_frame(150)
  set.seed(3)
  fit <- fit_hmm(cbind(a, b) ~ z, data = df, m = 2, nstart = 2)
  cf <- coef(fit)
  expect_identical(names(cf), rownames(vcov(fit)))
  expect_equal(cf[["mu[2,1]"]], unname(fit$mu[[2]][1]))
  expect_equal(cf[["coef[1,2,1]"]], fit$coef[[1]][2, 1])
  P <- fit$posterior
  by_hand <- P[, 1] * outer(rep(1, 150), fit$mu[[1]]) + P[, 1] * df$z %o% fit$coef[[1]][, 1] +
    P[, 2] * outer(rep(1, 150), fit$mu[[2]]) + P[, 2] * df$z %o% fit$coef[[2]][, 1]
  expect_equal(unname(fitted(fit)), unname(by_hand))
  expect_equal(unname(residuals(fit, type = "response")),
               unname(as.matrix(df[c("a", "b")]) - by_hand))
  # A family written in R gives its states' means through its `mean`.
  expo <- hmm_family(
    "expo", logdens = function(y, par) sapply(par, function(r) dexp(y[, 1], r, log = TRUE)),
    mstep = function(y, w, par) colSums(w) / colSums(w * y[, 1]), pack = log, unpack = exp,
    simulate = function(s, par) rexp(length(s), par[s]), mean = function(par) 1 / par)
  fam <- quorval:::family_custom(list(y_user = matrix(c(1, 2, 3))), 2, expo)
  expect_identical(fam$mean(list(emission = c(2, 0.5)), NULL, 3),
                   list(matrix(0.5, 3, 1), matrix(2, 3, 1)))
  set.seed(4)
  yy <- rexp(200, rep(c(1, 0.1), each = 100))
  fe <- fit_hmm(yy, 2, family = expo, nstart = 2)
  expect_equal(drop(fitted(fe)), drop(fe$posterior %*% (1 / fe$emission)))
  expect_identical(names(coef(fe)), rownames(vcov(fe)))
  expo$mean <- NULL
  expect_error(fitted(fit_hmm(yy, 2, family = expo, init = fe, nstart = 0)),
               "fitted() needs the states' means of the 'expo' family: give them as hmm_family(mean = )",
               fixed = TRUE)
})

test_that("forecasts give the observations' mean and mixture covariance", {
  df <- two_state_frame(150)
  set.seed(3)
  fit <- fit_hmm(as.matrix(df[c("a", "b")]), 2, nstart = 2)
  fc <- predict(fit, type = "forecast", h = c(1, 5))
  P <- as.matrix(fc[c("state 1", "state 2")])
  M <- rbind(fit$mu[[1]], fit$mu[[2]])
  expect_equal(unname(attr(fc, "mean")), unname(P %*% M))
  r <- 2
  mix <- P[r, 1] * (fit$sigma[[1]] + tcrossprod(M[1, ])) +
    P[r, 2] * (fit$sigma[[2]] + tcrossprod(M[2, ])) - tcrossprod(drop(P[r, ] %*% M))
  expect_equal(unname(attr(fc, "cov")[, , r]), unname(mix))
  # With covariates the mean needs the covariates of the steps ahead.
  set.seed(3)
  fx <- fit_hmm(cbind(a, b) ~ z, data = df, m = 2, nstart = 2)
  fcx <- predict(fx, type = "forecast", h = 2, x = c(0.5, -1))
  Px <- as.matrix(fcx[c("state 1", "state 2")])
  mean_at <- function(j) fx$mu[[j]] + fx$coef[[j]][, 1] * -1
  expect_equal(unname(attr(fcx, "mean")[1, ]),
               unname(Px[1, 1] * mean_at(1) + Px[1, 2] * mean_at(2)))
})

test_that("arguments a method does not take are errors, never ignored", {
  df <- two_state_frame(90)
  set.seed(1)
  fit <- fit_hmm(as.matrix(df[c("a", "b")]), 2, nstart = 1)
  cases <- list(
    list(quote(predict(fit, n.ahead = 5)), "predict() of this fit does not take the argument(s) 'n.ahead'"),
    list(quote(predict(fit, h = 3)), "'h' goes with type = \"forecast\""),
    list(quote(residuals(fit, type = "pearson")), "'type' must be one of \"pseudo\", \"response\""),
    list(quote(residuals(fit, lag = 1)), "residuals() of this fit does not take the argument(s) 'lag'"),
    list(quote(coef(fit, complete = TRUE)), "coef() of this fit does not take the argument(s) 'complete'"),
    list(quote(fitted(fit, 2)), "fitted() of this fit does not take the argument(s) (unnamed)"),
    list(quote(summary(fit, foo = 1)), "summary() of this fit does not take the argument(s) 'foo'"),
    list(quote(logLik(fit, REML = TRUE)), "logLik() of this fit does not take the argument(s) 'REML'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  expect_warning(capture.output(print(fit, foo = 1)), "'foo'")
  expect_equal(nobs(fit), 90)
  expect_equal(BIC(fit), -2 * fit$loglik + log(90) * fit$df)
})

test_that("transition covariates of the origin row give depmixS4's log-likelihood", {
  # Reference: depmixS4 1.5-0, depmix(y ~ 1, data = df, nstates = 2,
  # transition = ~ z, ntimes = c(50, 40, 30)), setpars() to
  # c(0.3, 0.7, 0, -2, 0, 1.5, 0, 1.8, 0, -0.8, 0.2, 1.1, 1.9, 0.8), logLik():
  # -199.014384264. depmixS4's state 2 has state 1 as its reference move, so
  # quorval's beta[2, 1, ] is minus its coefficients.
  set.seed(20)
  df <- data.frame(y = round(c(rnorm(60, 0), rnorm(60, 2)), 3), z = round(runif(120), 3))
  par <- list(delta = c(0.3, 0.7), beta = array(0, c(2, 2, 2)),
              mu = list(0.2, 1.9), sigma = list(matrix(1.1^2), matrix(0.8^2)))
  par$beta[1, 2, ] <- c(-2, 1.5)
  par$beta[2, 1, ] <- c(-1.8, 0.8)
  at <- function(row) {
    fit <- suppressWarnings(fit_hmm(y ~ 1, data = df, m = 2, transition = ~ z,
                                    ntimes = c(50, 40, 30), init = par, nstart = 0, maxit = 1,
                                    transition_row = row))
    for (f in names(par)) fit[[f]] <- par[[f]]
    pc <- quorval:::model_pieces(fit)
    quorval:::pieces_loglik(pc, pc$par)
  }
  expect_equal(at(NULL), -199.014384264, tolerance = 1e-10)
  expect_false(isTRUE(all.equal(at("destination"), -199.014384264, tolerance = 1e-6)))
  set.seed(1)
  fit <- fit_hmm(y ~ 1, data = df, m = 2, transition = ~ z, ntimes = c(50, 40, 30), nstart = 2)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               "the step t-1 -> t uses row t-1, its origin's", fixed = TRUE)
  # The origin row: the first step past the end is driven by the last row.
  fc <- predict(fit, type = "forecast", h = 1)
  expect_equal(nrow(fc), 3L)
  skip_if_not_installed("depmixS4")
  # The peer is optional: its data are read only when it is installed.
  peer <- "depmixS4"
  speed <- NULL
  utils::data(list = "speed", package = peer, envir = environment())
  set.seed(1)
  fs <- fit_hmm(rt ~ 1, data = speed, m = 2, transition = ~ Pacc,
                ntimes = c(168, 134, 137), nstart = 5)
  # depmixS4's own fit of this model reaches -38.12191 (and its logLik() at
  # quorval's estimate is quorval's value to 12 digits).
  expect_equal(fs$loglik, -38.121898, tolerance = 1e-6)
})

test_that("tidy(), glance() and augment() follow broom's conventions", {
  skip_if_not_installed("generics")
  df <- two_state_frame(90)
  set.seed(1)
  fit <- fit_hmm(cbind(a, b) ~ z, data = df, m = 2, nstart = 1)
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(td$term, names(coef(fit)))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))[names(coef(fit))]))
  gl <- generics::glance(fit)
  expect_equal(gl$BIC, BIC(fit))
  au <- generics::augment(fit, data = df)
  expect_identical(au$.state, predict(fit, type = "viterbi"))
  expect_equal(au$.fitted.a, unname(fitted(fit)[, "a"]))
  expect_equal(au$.prob2, unname(fit$posterior[, 2]))
})

test_that("a factor response takes categorical(), alone or in a block, and is named otherwise", {
  set.seed(1)
  s <- rep(1:2, each = 100)
  lv <- c("lo", "mid", "hi")
  p <- rbind(c(0.7, 0.2, 0.1), c(0.1, 0.2, 0.7))
  f <- factor(vapply(s, function(k) sample(lv, 1, prob = p[k, ]), ""), lv)
  df <- data.frame(f = f, rt = stats::rnorm(200, 2 * s))
  set.seed(2)
  ff <- fit_hmm(f ~ 1, data = df, m = 2, family = categorical(), nstart = 3)
  set.seed(2)
  fm <- fit_hmm(df$f, m = 2, family = categorical(), nstart = 3)
  expect_equal(ff$loglik, fm$loglik, tolerance = 1e-12)
  expect_equal(ff$prob, fm$prob, tolerance = 1e-10)
  expect_identical(colnames(ff$prob), lv)
  expect_match(paste(capture.output(print(ff)), collapse = "\n"), "lo +mid +hi")
  # New data is coded by the fit's levels, whatever levels its factor has.
  new <- df[df$f != "mid", ][1:20, ]
  new$f <- factor(as.character(new$f), c("hi", "lo"))
  expect_equal(predict(ff, newdata = new),
               predict(fm, newdata = match(as.character(new$f), lv)), ignore_attr = TRUE)
  # Levels named by the family order the probabilities.
  set.seed(2)
  fr <- fit_hmm(f ~ 1, data = df, m = 2, family = categorical(levels = rev(lv)), nstart = 3)
  expect_equal(fr$loglik, ff$loglik, tolerance = 1e-8)
  expect_identical(colnames(fr$prob), rev(lv))
  # A block of a list of formulas.
  set.seed(3)
  bf <- fit_hmm(list(rt ~ 1, f ~ 1), data = df, m = 2, family = list(gaussian(), categorical()),
                nstart = 3)
  set.seed(3)
  bm <- fit_hmm(df[c("rt", "f")], m = 2, family = blocks(gaussian(), categorical()), nstart = 3)
  expect_equal(bf$loglik, bm$loglik, tolerance = 1e-12)
  expect_match(paste(capture.output(print(bf)), collapse = "\n"), "lo +mid +hi")
  # Any other family: an error naming the column.
  for (call in list(quote(fit_hmm(f ~ 1, data = df, m = 2, family = poisson())),
                    quote(fit_hmm(f ~ 1, data = df, m = 2)),
                    quote(fit_hmm(list(rt ~ 1, f ~ 1), data = df, m = 2,
                                  family = list(gaussian(), poisson())))))
    expect_error(eval(call), "column 'f' of 'data' is a factor", fixed = TRUE)
})

test_that("a numeric ts column of a data frame is taken as its values", {
  d <- data.frame(DAX = EuStockMarkets[1:400, 1], SMI = EuStockMarkets[1:400, 2])
  v <- unclass(EuStockMarkets[1:400, 1:2])
  set.seed(4)
  ff <- fit_hmm(cbind(DAX, SMI) ~ 1, data = d, m = 2, nstart = 2)
  set.seed(4)
  fd <- fit_hmm(d, m = 2, nstart = 2)
  set.seed(4)
  fm <- fit_hmm(v, m = 2, nstart = 2)
  expect_equal(ff$loglik, fm$loglik, tolerance = 1e-12)
  expect_equal(fd$loglik, fm$loglik, tolerance = 1e-12)
  set.seed(4)
  f1 <- fit_hmm(DAX ~ SMI, data = d, m = 2, nstart = 2)
  set.seed(4)
  m1 <- fit_hmm(v[, 1], m = 2, x = v[, 2, drop = FALSE], nstart = 2)
  expect_equal(f1$loglik, m1$loglik, tolerance = 1e-12)
})
