#!/usr/bin/env bash
# Checks every #include of src/ and tools/ against the order of units in
# docs/architecture.md ("Order of units"): a unit's files include their own
# unit and units on lower lines only, and never the test support; the test
# peer in tools/peer includes base, edge and pairing only, and the release's
# header check in tools/pecheck base, platform and update only. An include
# counts as the file it reaches, however it is spelled: "unit/name.h", a quoted path
# relative to the including file ("../core/engine.h") and <unit/name.h> alike
# (src/ is an include directory); an angle include that names no file of the
# tree (<version>, <openssl/ssl.h>) is the system's. (The tests, benchmarks
# and fuzz targets sit above every unit.) Prints each include that runs
# against the order and fails if there is one.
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

# What each folder of tools/ may include.
tools="peer: base edge pairing
pecheck: base platform update"

# The tree's files, which an include may reach.
files=$(find src tests tools -type f | sort)

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' src tools |
  awk -v order="$order" -v files="$files" -v tools="$tools" '
    # The path with its "." and ".." parts taken out.
    function tidy(path,   n, parts, kept, k, i, out) {
      n = split(path, parts, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == ".." && k > 0 && kept[k] != "..") { k--; continue }
        kept[++k] = parts[i]
      }
      out = ""
      for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
      return out
    }
    BEGIN {
      n = split(order, lines, "\n")
      for (i = 1; i <= n; i++) {
        m = split(lines[i], names, " ")
        for (j = 1; j <= m; j++) level[names[j]] = i
      }
      n = split(files, list, "\n")
      for (i = 1; i <= n; i++) present[list[i]] = 1
      n = split(tools, rules, "\n")
      for (i = 1; i <= n; i++) {
        split(rules[i], rule, ":")
        allowed[rule[1]] = rule[2]
        m = split(rule[2], names, " ")
        for (j = 1; j <= m; j++) may[rule[1], names[j]] = 1
      }
      bad = 0
    }
    {
      # file:line:  #include "name" or <name>
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      text = $0
      sub(/^[^:]*:[^:]*:/, "", text)
      quoted = text ~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*"/
      included = text
      sub(/^[^"<]*["<]/, "", included); sub(/[">].*$/, "", included)
      spelled = quoted ? "\"" included "\"" : "<" included ">"
      dir = file; sub(/\/[^\/]*$/, "", dir)
      # As the compiler looks: beside the including file (quoted only), then
      # the include directories.
      reached = ""
      if (quoted && (tidy(dir "/" included) in present)) reached = tidy(dir "/" included)
      else if (tidy("src/" included) in present) reached = tidy("src/" included)
      else if (tidy("tests/" included) in present) reached = tidy("tests/" included)
      if (reached == "") next  # the system'"'"'s
      split(reached, to, "/")
      target = to[1] == "src" ? to[2] : to[1]
      if (to[1] == "tools") next  # a tool'"'"'s own file
      split(file, from, "/")
      why = ""
      if (from[1] == "tools") {
        tool = from[2]
        if (!(tool in allowed)) why = "tools/" tool " has no rule in scripts/check-includes.sh"
        else if (!((tool, target) in may))
          why = "tools/" tool " may include only" allowed[tool]
      } else {
        unit = from[2]
        if (!(unit in level)) why = "src/" unit " is not in the order of units"
        else if (target == "tests") why = "src/ never includes the tests"
        else if (!(target in level)) why = reached " is in no unit"
        else if (target != unit && level[target] >= level[unit])
          why = unit " (level " level[unit] ") may not include " target " (level " level[target] ")"
      }
      if (why != "") {
        printf "%s:%s: #include %s: %s\n", file, line, spelled, why
        bad = 1
      }
    }
    END { exit bad }' || {
  echo "check-includes: includes against the order of units in docs/architecture.md (above)" >&2
  exit 1
}
