#!/usr/bin/env bash
# Checks the tree's formatting: C++ (src, tests, bench, fuzz) against .clang-format, every
# JavaScript file (src, demo, tests) against scripts/lint/eslint.config.mjs, and every Python file
# of the tree with pyflakes (unused or undefined names, broken imports). Exits non-zero and names
# each file and line at fault.
#   bash scripts/check-style.sh          check only
#   bash scripts/check-style.sh --fix    rewrite the files instead (clang-format -i, eslint --fix);
#                                        what eslint cannot fix, and what pyflakes finds, is
#                                        still reported
# The linter is installed from scripts/lint/package-lock.json into build/lint with npm ci.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

status=0

# --- C++ ---------------------------------------------------------------------------------------
if ! command -v clang-format >/dev/null; then
  echo "check-style: clang-format is not installed (scripts/deps.sh installs it)" >&2
  exit 2
fi
mapfile -d '' cxx < <(find src tests bench fuzz -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 2>/dev/null | sort -z)
if [ "$fix" -eq 1 ]; then
  clang-format -i --style=file "${cxx[@]}"
elif ! clang-format --dry-run --Werror --style=file "${cxx[@]}"; then
  echo "check-style: C++ files differ from .clang-format; run: bash scripts/check-style.sh --fix" >&2
  status=1
fi

# --- JavaScript --------------------------------------------------------------------------------
if ! command -v npm >/dev/null; then
  echo "check-style: npm is not installed (the linter is installed with npm ci)" >&2
  exit 2
fi
lint=build/lint
if ! cmp -s scripts/lint/package-lock.json "$lint/package-lock.json" || [ ! -x "$lint/node_modules/.bin/eslint" ]; then
  rm -rf "$lint"
  mkdir -p "$lint"
  cp scripts/lint/package.json scripts/lint/package-lock.json "$lint/"
  npm ci --prefix "$lint" --no-audit --no-fund --loglevel=error >/dev/null
fi
# The config goes beside the linter so that its imports resolve there.
cp scripts/lint/eslint.config.mjs "$lint/eslint.config.mjs"
mapfile -d '' javascript < <(find src demo tests -type f -name '*.js' -not -path '*/node_modules/*' -not -path '*/vendor/*' -print0 | sort -z)
eslint_args=(--config "$lint/eslint.config.mjs" --no-warn-ignored --max-warnings 0)
[ "$fix" -eq 1 ] && eslint_args+=(--fix)
if ! "$lint/node_modules/.bin/eslint" "${eslint_args[@]}" "${javascript[@]}"; then
  [ "$fix" -eq 1 ] || echo "check-style: JavaScript does not follow scripts/lint/eslint.config.mjs; run: bash scripts/check-style.sh --fix" >&2
  status=1
fi

# --- Python ------------------------------------------------------------------------------------
# pyflakes only reports faults, never layout, so it has nothing to fix.
if ! command -v pyflakes3 >/dev/null; then
  echo "check-style: pyflakes3 is not installed (scripts/deps.sh installs it)" >&2
  exit 2
fi
mapfile -d '' python < <(find bench demo fuzz resources scripts src tests -type f -name '*.py' \
  -not -path '*/node_modules/*' -print0 2>/dev/null | sort -z)
if ! pyflakes3 "${python[@]}"; then
  echo "check-style: pyflakes reports faults in the Python files above" >&2
  status=1
fi

exit "$status"
