#!/usr/bin/env bash
# Runs one headless-browser walk of the management interface. Usage:
#   run.sh [path-to-quillmere-binary] [walk script, default first_run.mjs]
# (the binary may also come from QM_BINARY in the environment). Installs playwright-core from the
# lock file when missing. Exits non-zero when a check fails; the last line reads "N passed, N failed".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export QM_BINARY="${1:-${QM_BINARY:-}}"
walk="${2:-first_run.mjs}"
if [[ -z "$QM_BINARY" ]]; then
  QM_BINARY="$(ls -t "$here"/../../build/*/quillmere "$here"/../../build/quillmere 2>/dev/null | head -n1 || true)"
fi
if [[ -z "$QM_BINARY" || ! -x "$QM_BINARY" ]]; then
  echo "quillmere binary not found; pass its path or set QM_BINARY" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "/usr/bin/chromium is missing (scripts/install-deps.sh --test installs it)" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
cd "$here"
if [[ ! -f "$walk" ]]; then
  echo "no walk script $walk in $here" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node "$walk"
