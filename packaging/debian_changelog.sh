#!/bin/sh
# Writes CHANGELOG.md (argument 1) as a Debian changelog, one entry per
# "## VERSION (DATE)" heading, DATE as date(1) reads it, signed by the maintainer (argument 2).
set -eu
changelog=$1
maintainer=$2
awk -v maintainer="$maintainer" '
  function close_entry() {
    if (version == "") return
    cmd = "date -u -R -d \"" date "\""
    cmd | getline stamp
    close(cmd)
    printf "\n -- %s  %s\n", maintainer, stamp
  }
  /^## / {
    close_entry()
    version = $2
    date = $0
    sub(/^[^(]*[(]/, "", date)
    sub(/[)].*$/, "", date)
    if (started) printf "\n"
    printf "trcvert (%s) unstable; urgency=medium\n\n", version
    started = 1
    next
  }
  version == "" { next }
  /^- / { printf "  * %s\n", substr($0, 3); next }
  /^  / { printf "    %s\n", substr($0, 3); next }
  END { close_entry() }
' "$changelog"
