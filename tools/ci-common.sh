# Shared by the CI job scripts (sourced, not run). The jobs run side by side,
# so none of them builds in the source tree: each copies it first.

# ci_copy DEST: the working tree without .git and build products.
ci_copy() {
  mkdir -p "$1"
  tar -C "$root" --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$1" -xf -
}

# ci_lib DIR: a library holding this tree's package, normally built. .ci/run
# builds one for all jobs and passes it as QUORVAL_LIB; run alone, a job
# builds its own in DIR. Prints the library's path.
ci_lib() {
  if [ -n "$QUORVAL_LIB" ]; then
    echo "$QUORVAL_LIB"
    return 0
  fi
  mkdir -p "$1/lib"
  ci_copy "$1/src"
  MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" R CMD INSTALL -l "$1/lib" "$1/src" \
    >"$1/install.log" 2>&1 || { cat "$1/install.log" >&2; return 1; }
  echo "$1/lib"
}

# ci_apt PACKAGE...: installs Debian packages when running as root.
ci_apt() {
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 1
  apt-get update -qq >/dev/null 2>&1 || true
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}
