#!/usr/bin/env bash
# Checks the include arrows between the rooms of src/: the JSON API and the GUI never include each
# other, and no domain module includes either face or the route table above them.
# Prints every offending include and exits 1 when there is one.
set -euo pipefail
src="${1:-$(dirname "$0")/../../src}"
cd "$src"

status=0
# forbid FROM_DIR TARGET...: no file below FROM_DIR includes a header below any TARGET room.
forbid() {
  local from="$1"; shift
  [ -d "$from" ] || { echo "missing room: src/$from"; status=1; return; }
  for target in "$@"; do
    local hits
    hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]${target}/" "$from" || true)
    if [ -n "$hits" ]; then
      echo "src/$from must not include src/$target:"
      echo "$hits" | sed 's/^/  /'
      status=1
    fi
  done
}

forbid api web routes
forbid web api routes
for domain in users auth audit vault secrets tokens approle seal; do
  forbid "$domain" web api routes
done

[ "$status" -eq 0 ] && echo "include layering: ok"
exit "$status"
