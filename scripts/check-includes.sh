#!/usr/bin/env bash
# Checks every quoted #include of src/ against the order of units in
# docs/architecture.md ("Order of units"): a unit's files include their own
# unit and units on lower lines only, and never the test support. (The
# tests, benchmarks, fuzz targets and tools sit above every unit.) Prints
# each include that runs against the order and fails if there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The units from the bottom up, one level a line, from the fenced block
# under the heading.
order=$(awk '/^## Order of units/ { section = 1; next }
             section && /^## / { exit }
             section && /^```/ { fence = !fence; next }
             section && fence { print }' docs/architecture.md)
if [ -z "$order" ]; then
  echo "check-includes: no order of units found in docs/architecture.md" >&2
  exit 1
fi

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
  awk -v order="$order" '
    BEGIN {
      n = split(order, lines, "\n")
      for (i = 1; i <= n; i++) {
        m = split(lines[i], names, " ")
        for (j = 1; j <= m; j++) level[names[j]] = i
      }
      bad = 0
    }
    {
      # file:line:  #include "unit/name.h"
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      included = $0
      sub(/^[^"]*"/, "", included); sub(/".*$/, "", included)
      target = included; sub(/\/.*$/, "", target)
      if (!(target in level) && target != "support") next  # a file beside this one
      split(file, dirs, "/")
      unit = dirs[2]
      why = ""
      if (!(unit in level)) why = "src/" unit " is not in the order of units"
      else if (target == "support") why = "src/ never includes the tests"
      else if (target != unit && level[target] >= level[unit])
        why = unit " (level " level[unit] ") may not include " target " (level " level[target] ")"
      if (why != "") {
        printf "%s:%s: #include \"%s\": %s\n", file, line, included, why
        bad = 1
      }
    }
    END { exit bad }' || {
  echo "check-includes: includes against the order of units in docs/architecture.md (above)" >&2
  exit 1
}
