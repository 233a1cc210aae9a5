# Worked example: the matrix toolkit through the package's entry points.
library(quorval)
C <- function(name, ...) .Call(paste0("quorval_", name), ..., PACKAGE = "quorval")
G <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
cat("two-step transition matrix:\n"); print(C("matrixpower", G, 2L))
cat("row sums:\n"); print(C("rowsum", G))
