#!/bin/sh
# Runs the table of input kinds, and any real files given, through the
# benches of two builds and prints one line per case the new build gets
# wrong that the old one got right, then a count per kind (right / wrong /
# failed for each build). See compare_builds.py for the checks.
# Usage: bench/compare_builds.sh OLD_BUILD NEW_BUILD [real files...]
#        (options of compare_builds.py, such as --jobs N or --kinds a,b, first)
set -eu
exec python3 "$(dirname "$0")/compare_builds.py" "$@"
