#!/usr/bin/env bash
# Fetches the crates of the runtime's test-only tokio oracle (no-op when already cached).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cargo="$(command -v cargo || echo "$HOME/.cargo/bin/cargo")"
"$cargo" fetch --locked --quiet --manifest-path "$root/platform/runtime/tests/tokio_oracle/Cargo.toml"
