#!/usr/bin/env bash
# Differential test of the runtime's broadcast channel against tokio's: random operation scripts
# are replayed on both and the outputs (items, lag counts, close and send results) must match.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="${KOVA_DEV_BUILD:-$root/build/dev}"
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$HOME/.cache/kova/cargo-target}"
scripts="${KOVA_BCAST_SCRIPTS:-300}"

cmake --build "$dev" --target kova_broadcast_replay >/dev/null
ours="$dev/platform/runtime/tests/kova_broadcast_replay"
cargo="$(command -v cargo || echo "$HOME/.cargo/bin/cargo")"
"$cargo" build --quiet --release --locked --manifest-path "$root/platform/runtime/tests/tokio_oracle/Cargo.toml"
oracle="$CARGO_TARGET_DIR/release/kova-broadcast-oracle"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for seed in $(seq 1 "$scripts"); do
  "$ours" --gen "$seed" 400 > "$work/script"
  "$ours" < "$work/script" > "$work/ours"
  "$oracle" < "$work/script" > "$work/tokio"
  if ! cmp -s "$work/ours" "$work/tokio"; then
    echo "runtime-broadcast-diff: seed $seed differs (script and outputs in $root/build/bcast-diff-$seed)"
    mkdir -p "$root/build/bcast-diff-$seed"
    cp "$work/script" "$work/ours" "$work/tokio" "$root/build/bcast-diff-$seed/"
    failed=$((failed + 1))
  fi
done
echo "runtime-broadcast-diff: $((scripts - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
