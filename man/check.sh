#!/bin/sh
# Checks manual pages: each renders with no warning from groff (all of its
# warnings on), and has the sections every page of this project has: a
# program's page (section 1) all of those below, a page about a subject
# (section 7, no command line of its own) those but OPTIONS and EXIT STATUS.
#   check.sh PAGE...     fails, naming the page and the problem, if any has one
#   check.sh --self-test fails unless a page with a warning is caught
set -u

if ! command -v groff >/dev/null 2>&1; then
  echo "check.sh: groff is not installed (Debian package groff-base)" >&2
  exit 1
fi

if [ "${1:-}" = "--self-test" ]; then
  dir=$(mktemp -d) || exit 1
  trap 'rm -rf "$dir"' EXIT
  sed 's/^\.SH DESCRIPTION$/.SH DESCRIPTION\n.XX not a macro/' "$(dirname "$0")/wayfern-call.1" >"$dir/bad.1"
  if out=$(sh "$0" "$dir/bad.1" 2>&1); then
    echo "check.sh: a page with an undefined macro passed" >&2
    exit 1
  fi
  case $out in
    *"macro 'XX'"*) exit 0 ;;
    *) echo "check.sh: a page with an undefined macro failed for another reason: $out" >&2; exit 1 ;;
  esac
fi

failed=0
for page in "$@"; do
  warnings=$(groff -ww -man -z "$page" 2>&1 >/dev/null) || warnings="$warnings (groff failed)"
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    failed=1
  fi
  case $page in
    *.7) sections='NAME SYNOPSIS DESCRIPTION FILES EXAMPLES' ;;
    *) sections='NAME SYNOPSIS DESCRIPTION OPTIONS EXIT_STATUS ENVIRONMENT FILES EXAMPLES' ;;
  esac
  for section in $sections; do
    section=$(echo "$section" | tr _ ' ')
    if ! grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page"; then
      echo "$page: no $section section" >&2
      failed=1
    fi
  done
done
exit $failed
