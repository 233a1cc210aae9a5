# placeholder
family_custom <- function(data, m, spec, fixed) stop("not yet")
