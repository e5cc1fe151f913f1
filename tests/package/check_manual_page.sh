#!/usr/bin/env bash
# A program's manual page lists exactly the options its --help lists, and
# renders without a warning from groff.
#   check_manual_page.sh PROGRAM MANUAL_PAGE
set -euo pipefail
program=$1
page=$2

help_options=$("$program" --help | sed -n 's/^  \(--[a-z][a-z-]*\).*/\1/p' | sort -u)
# Each option is the first word after a .TP in the OPTIONS section.
page_options=$(sed 's/\\-/-/g' "$page" |
  awk '/^\.SH /{in_options=($2=="OPTIONS")} in_options && prev==".TP"{print $2} {prev=$1}' |
  grep -E '^--' | sort -u)

if [ -z "$help_options" ]; then
  echo "FAIL: $program --help lists no option"
  exit 1
fi
if [ "$help_options" != "$page_options" ]; then
  echo "FAIL: the options of $(basename "$page") differ from $program --help"
  diff <(echo "$help_options") <(echo "$page_options") | sed 's/^</  only in --help:/; s/^>/  only in the page:/' | grep only
  exit 1
fi
if command -v groff >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -Tutf8 -z "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about $(basename "$page"):"
    echo "$warnings"
    exit 1
  fi
fi
echo "$(basename "$page"): $(echo "$help_options" | wc -l) options, as in --help"
