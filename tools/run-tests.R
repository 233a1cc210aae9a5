# Runs the whole test suite against the installed package and ends with the
# plain summary line "N passed, N failed[, N skipped]". Exits 1 on failure.
suppressMessages(library(testthat))
dir <- if (dir.exists("tests/testthat")) "tests/testthat" else
  stop("run from the package root")
res <- testthat::test_dir(dir, package = "quorval", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat("\n", passed, " passed, ", failed, " failed",
    if (skipped > 0) paste0(", ", skipped, " skipped"), "\n", sep = "")
quit(status = if (failed > 0) 1 else 0)
