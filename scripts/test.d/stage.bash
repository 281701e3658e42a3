# Stage timing for the test scripts (sourced, not run). KOVA_STAGE_LOG collects the lines of every
# script of one run, so the closing table holds the stages of the sub-scripts too.
stage() {  # name command...
  local name="$1" t0=$SECONDS rc
  shift
  "$@"
  rc=$?
  local line
  line="$(printf '%-34s %6d s  %s' "$name" $((SECONDS - t0)) "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")")"
  echo "stage: $line"
  [ -n "${KOVA_STAGE_LOG:-}" ] && echo "$line" >>"$KOVA_STAGE_LOG"
  return $rc
}

stage_table() {
  [ -n "${KOVA_STAGE_LOG:-}" ] && [ -s "$KOVA_STAGE_LOG" ] || return 0
  echo "stage times:"
  sed 's/^/  /' "$KOVA_STAGE_LOG"
}
