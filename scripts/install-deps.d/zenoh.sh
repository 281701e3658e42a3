#!/usr/bin/env bash
# Fetches the crates of the zenoh bridge crate (no-op when already cached), so the build that
# compiles it with cargo needs no network.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cargo="$(command -v cargo || echo "$HOME/.cargo/bin/cargo")"
"$cargo" fetch --locked --quiet --manifest-path "$root/platform/zenoh/ffi/Cargo.toml"
