#!/usr/bin/env bash
# Differential test of the JSON writer and reader against the serde_json reference harness.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dev="${KOVA_DEV_BUILD:-$root/build/dev}"
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$HOME/.cache/kova/cargo-target}"
cargo="$(command -v cargo || echo "$HOME/.cargo/bin/cargo")"

"$cargo" build --quiet --release --locked --manifest-path "$root/core/json/tests/serde_oracle/Cargo.toml"
python3 "$root/core/json/tests/differential.py" \
  "$dev/core/json/kova_json_diff_driver" "$CARGO_TARGET_DIR/release/kova-serde-oracle"
