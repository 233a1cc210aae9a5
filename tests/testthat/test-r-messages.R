# Messages that used to be cryptic, misleading or missing: each call of a
# table fails, and its message names the argument or component at fault.

messages_data <- function(n = 120, seed = 3) {
  set.seed(seed)
  g <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  sim <- rmvnhmm(n, c(0.5, 0.5), g, list(c(0, 0), c(4, 2)), list(diag(2), diag(2)))
  sim$series
}

expect_messages <- function(cases) {
  for (nm in names(cases)) {
    msg <- tryCatch({
      utils::capture.output(cases[[nm]][[1]]())
      "no error"
    }, error = conditionMessage)
    # Every fragment must appear.
    expect_true(all(vapply(cases[[nm]][[2]], grepl, NA, x = msg, fixed = TRUE)),
                label = sprintf("%s: %s", nm, msg))
  }
}

test_that("arguments are named with what they must be", {
  y <- messages_data()
  fit <- fit_mvnhmm(y, 2, nstart = 1)
  fitct <- fit_mvnhmm_ct(y, 2, times = seq_len(120), nstart = 1)
  S <- diag(2)
  omega <- matrix(c(0, 1, 1, 0), 2)
  level <- "'level' must be a number between 0 and 1"
  none <- "'newdata' has no rows"
  pd <- "'fixed$sigma[[1]]' must be positive definite where its entries are fixed"
  dw <- "'dwellprob' must be dwell-length probabilities"
  om <- "'omega' must be a switching matrix"
  cases <- list(
    summary_level_na = list(function() summary(fit, level = NA), level),
    confint_level_na = list(function() confint(fit, level = NA_real_), level),
    newdata_no_rows = list(function() predict(fit, newdata = y[0, ]), none),
    newdata_no_rows_viterbi = list(function() predict(fit, newdata = y[0, ], type = "viterbi"),
                                   none),
    newdata_no_rows_ct = list(function() predict(fitct, newdata = y[0, ], times = numeric(0)),
                              none),
    short_mu = list(function() nodeprob_mvn(y, list(c(0, 0)), list(S, S)),
                    "'mu' must be a list with one mean vector per state ('sigma' has 2)"),
    short_intercept = list(function()
      nodeprob_mvn_cov(y, y[, 1], list(c(0, 0)), list(matrix(0, 2, 1), matrix(0, 2, 1)),
                       list(S, S)),
      "'intercept' must be a list with one intercept vector per state ('coef' has 2)"),
    type = list(function() predict(fit, type = "smoothed"),
                "'type' must be one of \"posterior\", \"viterbi\", \"local\", \"impute\", \"forecast\""),
    type_ct = list(function() predict(fitct, type = NA),
                   "'type' must be one of \"posterior\", \"viterbi\""),
    type_plot = list(function() plot(fit, type = c("series", "scatter")),
                     "'type' must be one of \"series\", \"posterior\", \"scatter\", \"residuals\""),
    covariance = list(function() fit_mvnhmm(y, 2, covariance = "block", nstart = 1),
                      "'covariance' must be one of \"full\", \"diagonal\", \"spherical\", \"tied\""),
    fixed_sigma_not_pd = list(function()
      fit_mvnhmm(y, 2, nstart = 1, fixed = list(sigma = list(matrix(c(1, 2, 2, 1), 2), NULL))),
      pd),
    fixed_sigma_not_pd_tied = list(function()
      fit_mvnhmm(y, 2, nstart = 1, covariance = "tied",
                 fixed = list(sigma = rep(list(matrix(c(1, 1, 1, 1), 2)), 2))), pd),
    fixed_sigma_bad_correlation = list(function() {
      S3 <- matrix(c(1, 3, NA, 3, 1, NA, NA, NA, NA), 3)
      fit_mvnhmm(cbind(y, y[, 1]), 2, nstart = 1, fixed = list(sigma = list(S3, NULL)))
    }, pd),
    dwell_mass_above_1 = list(function() hsmm_to_hmm(omega, rbind(c(0.8, 0.6), c(0.5, 0.5)),
                                                     c(2, 2)), c(dw, "(row 1: 0.8, 0.6)")),
    dwell_negative = list(function() hsmm_to_hmm(omega, rbind(c(0.5, 0.2), c(-0.1, 0.5)),
                                                 c(2, 2)), c(dw, "(row 2: -0.1, 0.5)")),
    dwell_entry_above_1 = list(function() hsmm_to_hmm(omega, rbind(1.2, 0.5), c(1, 1)), dw),
    omega_short_row = list(function() hsmm_to_hmm(matrix(c(0, 0.5, 1, 0), 2),
                                                  rbind(0.5, 0.5), c(1, 1)),
                           c(om, "(row 2: 0.5)")),
    omega_negative = list(function() {
      om3 <- matrix(c(0, 0.5, 0.5, 1.2, 0, 0.5, -0.2, 0.5, 0), 3)
      hsmm_to_hmm(om3, matrix(0.5, 3, 1), c(1, 1, 1))
    }, c(om, "(row 1: 1.2, -0.2)"))
  )
  expect_messages(cases)
})

test_that("the checks leave sound input and match.arg's conveniences alone", {
  y <- messages_data()
  fit <- fit_mvnhmm(y, 2, nstart = 1)
  expect_identical(predict(fit, type = "vit"), predict(fit, type = "viterbi"))
  expect_identical(predict(fit), predict(fit, type = "posterior"))
  # The part of a row past aggsize[i] is not read, and the diagonal of omega neither.
  G <- hsmm_to_hmm(matrix(c(7, 1, 1, -3), 2), rbind(c(0.5, 0.5, 9), c(1, -4, 2)), c(2, 1))
  expect_equal(G, hsmm_to_hmm(matrix(c(0, 1, 1, 0), 2), rbind(c(0.5, 0.5), c(1, 0)), c(2, 1)))
  expect_equal(rowSums(G), rep(1, 3))
  # A fixed correlation that a free variance can still make positive definite.
  f <- fit_mvnhmm(y, 2, nstart = 1,
                  fixed = list(sigma = list(matrix(c(1, 0.2, 0.2, NA), 2), NULL)))
  expect_equal(f$sigma[[1]][1, 2], 0.2)
})

test_that("damaged fits name the component at fault", {
  y <- messages_data()
  fit <- fit_mvnhmm(y, 2, nstart = 1)
  fith <- fit_mvnhsmm(y, 2, aggsize = c(2, 2), nstart = 1)
  fitx <- fit_mvnhmm(y, 2, xtrans = cbind(z = sin(seq_len(120) / 9)), nstart = 1)
  broken <- function(f, field, value) {
    if (is.null(value)) f[field] <- list(NULL) else f[[field]] <- value
    f
  }
  comp <- function(field) sprintf("its component '%s' must be", field)
  short_post <- function(f) broken(f, "posterior", f$posterior[-1, ])
  far_omega <- broken(fith, "omega", matrix(c(0, 1.5, 1.5, 0), 2))
  heavy_dwell <- broken(fith, "dwellprob", fith$dwellprob * 3)
  cases <- list(
    prior_summary = list(function() summary(broken(fit, "prior", "bogus")), comp("prior")),
    prior_print = list(function() print(broken(fit, "prior", list(df = 5))), comp("prior")),
    prior_vcov = list(function() vcov(broken(fit, "prior", "bogus")), comp("prior")),
    fixed_summary = list(function() summary(broken(fit, "fixed", "bogus")), comp("fixed")),
    fixed_vcov = list(function() vcov(broken(fit, "fixed", list(sigma = 1))),
                      "component 'fixed' must be NULL or a list of held parameters"),
    converged_print = list(function() print(broken(fit, "converged", NULL)),
                           paste(comp("converged"), "TRUE or FALSE")),
    converged_summary = list(function() summary(broken(fit, "converged", NA)), comp("converged")),
    starts_print = list(function() print(broken(fit, "starts", NULL)), comp("starts")),
    starts_summary = list(function() summary(broken(fit, "starts", data.frame())), comp("starts")),
    omega_forecast = list(function() predict(far_omega, type = "forecast", h = 3), comp("omega")),
    omega_stationary = list(function() stationary_distribution(far_omega), comp("omega")),
    omega_viterbi = list(function() predict(far_omega, type = "viterbi"), comp("omega")),
    dwell_forecast = list(function() predict(heavy_dwell, type = "forecast"), comp("dwellprob")),
    posterior_impute = list(function() predict(short_post(fit), type = "impute"),
                            comp("posterior")),
    posterior_xtrans = list(function() predict(short_post(fitx)), comp("posterior")),
    posterior_xtrans_local = list(function() predict(short_post(fitx), type = "local"),
                                  comp("posterior"))
  )
  expect_messages(cases)
})
