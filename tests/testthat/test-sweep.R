# Malformed calls: every entry point, every argument replaced in turn by values
# of the wrong type, length, shape or size, plus cross-argument mismatches
# (helper-sweep.R). Each call must end in an R error or a result of the
# promised form, must leave its arguments untouched, and must never take the
# process down. The calls run in a child R process, so a crash fails this test
# and names its case instead of ending the run.
#
# The child gets an address-space ceiling (prlimit) so that a call asking for
# tens of gigabytes fails at once with an allocation error instead of
# swamping the machine. Under AddressSanitizer the ceiling cannot be used (its
# shadow memory is reserved up front); tools/ci-asan.sh caps single
# allocations through ASAN_OPTIONS instead. Environment:
#   QUORVAL_SWEEP_MEMLIMIT  ceiling in bytes ("none" for no ceiling)
#   QUORVAL_SWEEP_DEBUGGER  runs the child under a debugger, e.g. valgrind
#   QUORVAL_SWEEP_TIMEOUT   seconds for the whole sweep (default 900)
#   QUORVAL_SWEEP_REPORT    file that receives one CSV row per call
#
# matrixpower is linear in its power (one product per step): power =
# .Machine$integer.max is left out, since it would only measure time.

sweep_child <- function(defs, run, log, from, memlimit) {
  if (!is.na(memlimit))
    system2("prlimit", c(paste0("--pid=", Sys.getpid()), paste0("--as=", memlimit)))
  suppressPackageStartupMessages(library(quorval))
  run(defs, log, from)
}

run_sweep <- function() {
  log <- tempfile("sweep-log")
  on.exit(unlink(log))
  file.create(log)
  asan <- grepl("asan", Sys.getenv("LD_PRELOAD"))
  limit <- Sys.getenv("QUORVAL_SWEEP_MEMLIMIT", "4294967296")
  debugger <- Sys.getenv("QUORVAL_SWEEP_DEBUGGER")
  memlimit <- if (asan || limit == "none" || !nzchar(Sys.which("prlimit")))
    NA_character_ else limit
  cmdargs <- c(if (nzchar(debugger)) c("-d", debugger), "--slave", "--no-save", "--no-restore")
  timeout <- as.numeric(Sys.getenv("QUORVAL_SWEEP_TIMEOUT", "900"))
  defs <- sweep_defs; environment(defs) <- globalenv()
  run <- sweep_run; environment(run) <- globalenv()
  child <- sweep_child; environment(child) <- globalenv()
  cases <- sweep_defs()$cases()

  # A memory tool's reports from the child are passed on to this process's
  # error stream (where the CI jobs look for them) and fail the test.
  errfile <- tempfile("sweep-stderr")
  on.exit(unlink(errfile), add = TRUE)
  tool <- "runtime error:|ERROR: AddressSanitizer|SUMMARY: [A-Za-z]*Sanitizer|^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall param|Source and destination)"
  reports <- character(0)
  scan <- function() {
    lines <- if (file.exists(errfile)) readLines(errfile, warn = FALSE) else character(0)
    hits <- grep(tool, lines)
    if (length(hits)) {
      keep <- sort(unique(unlist(lapply(hits, function(h) h:min(length(lines), h + 12L)))))
      cat(lines[keep], sep = "\n", file = stderr())
    }
    lines[hits]
  }

  # After a crash the sweep goes on with the next case, so one run shows them all.
  crashes <- character(0)
  from <- 1L
  repeat {
    out <- tryCatch(
      callr::r(child, list(defs, run, log, from, memlimit), cmdargs = cmdargs,
               timeout = timeout, stderr = errfile),
      error = function(e) e)
    reports <- c(reports, scan())
    if (!inherits(out, "error")) break
    done <- sweep_read(log, cases)$index
    at <- if (length(done) && max(done) >= from) max(done) + 1L else from
    if (at > length(cases)) stop(out)
    last <- grep("caught|cause|signal|ERROR|Killed", readLines(errfile, warn = FALSE),
                 value = TRUE)
    crashes <- c(crashes, sprintf("case %d, %s: %s (%s)", at, cases[[at]]$entry,
                                  cases[[at]]$label,
                                  paste(c(conditionMessage(out), head(last, 3)), collapse = "; ")))
    if (length(crashes) >= 20L) break
    from <- at + 1L
  }
  list(result = sweep_read(log, cases), crashes = crashes, reports = reports)
}

test_that("no malformed call crashes, corrupts its arguments or returns a malformed result", {
  skip_if_not_installed("callr")
  sw <- run_sweep()
  expect_identical(sw$crashes, character(0))
  expect_identical(sw$reports, character(0), label = "memory tool reports from the sweep")
  res <- sw$result
  report <- Sys.getenv("QUORVAL_SWEEP_REPORT")
  if (nzchar(report)) utils::write.csv(res, report, row.names = FALSE)
  ran <- res

  # The starting points are real calls of every kernel that is built.
  valid <- ran[ran$label == "valid call", ]
  built <- !grepl("is not built yet", valid$message, fixed = TRUE)
  expect_identical(valid$outcome[built], rep("result", sum(built)),
                   label = paste("valid calls of", paste(valid$entry[built], collapse = ", ")))

  expect_identical(paste(ran$entry, ran$label, ran$changed)[nzchar(ran$changed)], character(0),
                   label = "arguments changed by a call")
  bad_form <- ran$outcome == "result" & !ran$form_ok
  expect_identical(paste(ran$entry, ran$label)[bad_form], character(0),
                   label = "results of the wrong form")
  errs <- ran[ran$outcome == "error", ]
  expect_true(all(nzchar(errs$message)))
  # Every failure carries a real message, never the catch-all of an unknown exception.
  expect_identical(paste(errs$entry, errs$label)[errs$message == "c++ exception (unknown reason)" |
                                                 errs$message == "<not a message>"],
                   character(0))
  expect_setequal(valid$entry, names(sweep_defs()$valid))
})

test_that("counts past the 32-bit matrix extents fail with the size error, not a wrap", {
  gam <- matrix(0.25, 4, 4)
  mu <- rep(list(c(0, 0, 0)), 4); sig <- rep(list(diag(3)), 4)
  for (n in c(2^32, 2^32 + 3, 2^40))
    expect_matrix_error(qv("mvnhmm_gen", n, 4L, 3L, rep(0.25, 4), gam, mu, sig),
                        "Mat::init(): requested size is too large")
  # long arguments: NaN and out-of-range values convert without undefined behaviour
  for (n in c(NaN, -Inf, -1e300, Inf, 1e300))
    expect_error(qv("mvnhmm_gen", n, 4L, 3L, rep(0.25, 4), gam, mu, sig))
  expect_plain_error(qv("mvnhmm_gen", NaN, 4L, 3L, rep(0.25, 4), gam, mu, sig),
                     "'n' must not be negative")
  # a delta shorter than m fails before m sizes anything
  expect_matrix_error(qv("mvnhmm_gen", 3, .Machine$integer.max, 3L, rep(0.25, 4), gam, mu, sig),
                      "Mat::operator(): index out of bounds")
})

test_that("block offsets of 2^26 covariate columns do not wrap in 32 bits", {
  skip_if_not_installed("callr")
  skip_if(nzchar(Sys.getenv("QUORVAL_SWEEP_DEBUGGER")), "1.5 GB of input: too slow under valgrind")
  # The kernel may answer with an allocation failure, which the sanitizer's
  # operator new cannot report as std::bad_alloc.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "allocation failures abort under ASan")
  # 64-row blocks times 2^26 + 1 columns pass 2^32; the call needs about
  # 1.5 GB and runs in a child, so that a wrapped offset cannot end this run.
  out <- callr::r(function(memlimit) {
    if (!is.na(memlimit) && nzchar(Sys.which("prlimit")))
      system2("prlimit", c(paste0("--pid=", Sys.getpid()), paste0("--as=", memlimit)))
    library(quorval)
    q <- 2^26 + 1
    r <- tryCatch(.Call("quorval_getnodeprob_part2", matrix(0.1, 1, 1), matrix(0.5, 1, q),
                        array(0, c(1, q, 1)), array(0, c(1, 1, 1)), list(matrix(1)), 1L, 1L),
                  error = conditionMessage)
    if (is.character(r)) r else dim(r)
  }, list("6442450944"))
  expect_true(identical(out, c(1L, 1L)) || is.character(out))
})

test_that("every registered routine is swept and called from R through its symbol", {
  ns <- asNamespace("quorval")
  reg <- names(getDLLRegisteredRoutines("quorval")$.Call)
  # useDynLib(quorval, .registration = TRUE) makes one symbol object per row
  # of the table in src/init.cpp.
  for (r in reg) expect_s3_class(get0(r, envir = ns, inherits = FALSE), "NativeSymbolInfo")
  expect_identical(setdiff(reg, paste0("quorval_", names(sweep_defs()$valid))), character(0),
                   label = "registered routines without a row in the sweep table")
  code <- unlist(lapply(ls(ns, all.names = TRUE), function(f) {
    fn <- get(f, envir = ns)
    if (is.function(fn)) deparse(fn)
  }))
  by_name <- reg[vapply(reg, function(r) any(grepl(paste0("\"", r, "\""), code, fixed = TRUE)),
                        NA)]
  expect_identical(by_name, character(0), label = "registered routines called by name")
})
