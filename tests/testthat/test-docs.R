# The help pages as a reader sees them: every installed page rendered to
# text, its examples left out (code may hold backticks and brackets).
help_text <- function() {
  db <- tools::Rd_db("quorval")
  lapply(db, function(rd) {
    keep <- !vapply(rd, function(s) identical(attr(s, "Rd_tag"), "\\examples"), logical(1))
    body <- rd[keep]
    attributes(body) <- c(attributes(body),
                          attributes(rd)[setdiff(names(attributes(rd)),
                                                 c("names", names(attributes(body))))])
    txt <- utils::capture.output(tools::Rd2txt(body, options = list(underline_titles = FALSE)))
    # Lines joined, so that a phrase wrapped over two lines is still found.
    gsub("[[:space:]]+", " ", paste(txt, collapse = " "))
  })
}

test_that("help pages show no raw markdown", {
  pages <- help_text()
  expect_gt(length(pages), 30L)
  raw <- list(
    backticks = "`[^`]+`",
    # [fit_hmm()], [stats::poisson()] or [text][target]; not x[t, ], mu[[j]], aggsize[i]
    link = "(^|[^][:alnum:]_.[])\\[[[:alpha:]][[:alnum:]_.:]*(\\(\\))?\\](\\[[^]]*\\])?",
    bold = "\\*\\*[^*]+\\*\\*",
    md_link = "\\]\\([^)]*\\)"
  )
  for (kind in names(raw)) {
    hits <- names(pages)[vapply(pages, grepl, logical(1), pattern = raw[[kind]])]
    expect(length(hits) == 0L,
           sprintf("raw %s in %s", kind, paste(hits, collapse = ", ")))
  }
})

test_that("text with a percent sign renders in full", {
  pages <- help_text()
  # An unescaped % starts an Rd comment: the rest of its line is lost.
  cases <- list(
    c("fit_mvnhmm.Rd", "mu[[j]] + coef[[j]] %*% x[t, ]', and its M step"),
    c("nodeprob_mvn.Rd", "intercept[[j]] + coef[[j]] %*% x[t, ]'. The result"),
    c("plot.qvhmm.Rd", "each state's 95% ellipse for normal states"),
    c("plot.qvhmm.Rd", "pointwise 95% bands from vcov()")
  )
  for (case in cases) {
    # Quotes are typographic or plain depending on the locale.
    text <- gsub("[\u2018\u2019]", "'", pages[[case[1]]])
    expect(grepl(case[2], text, fixed = TRUE),
           sprintf("%s does not show \"%s\"", case[1], case[2]))
  }
})
