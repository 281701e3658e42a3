# Stage timing for the test scripts (sourced, not run). KOVA_STAGE_LOG collects the lines of every
# script of one run, so the closing table holds the stages of the sub-scripts too. Each line also
# says when the stage started, counted from KOVA_STAGE_START (the run's start, epoch seconds), so
# the background stages' overlap with the others shows.
export KOVA_STAGE_START="${KOVA_STAGE_START:-$(date +%s)}"
stage() {  # name command...
  local name="$1" t0 rc
  t0=$(date +%s)
  shift
  "$@"
  rc=$?
  local line
  line="$(printf '%-34s %6d s  from %5d s  %s' "$name" $(($(date +%s) - t0)) $((t0 - KOVA_STAGE_START)) \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")")"
  echo "stage: $line"
  [ -n "${KOVA_STAGE_LOG:-}" ] && echo "$line" >>"$KOVA_STAGE_LOG"
  return $rc
}

# The names of failed cases go under the table too: a CI log often shows only its tail.
note_failures() {  # label, then the failed names on stdin
  local names
  names="$(head -n 40)"
  [ -n "$names" ] && [ -n "${KOVA_STAGE_LOG:-}" ] || return 0
  printf '%s\n' "$names" | sed "s|^|$1: |" >>"$KOVA_STAGE_LOG.failed"
}

ctest_in() {  # label build-dir [ctest arguments]: ctest in the tree, its failed cases noted
  local label="$1" dir="$2" rc
  shift 2
  (cd "$dir" && ctest --output-on-failure "$@")
  rc=$?
  [ $rc -eq 0 ] || note_failures "$label" <"$dir/Testing/Temporary/LastTestsFailed.log"
  return $rc
}

stage_table() {
  [ -n "${KOVA_STAGE_LOG:-}" ] && [ -s "$KOVA_STAGE_LOG" ] || return 0
  echo "stage times:"
  sed 's/^/  /' "$KOVA_STAGE_LOG"
  if [ -s "$KOVA_STAGE_LOG.failed" ]; then
    echo "failed cases:"
    sed 's/^/  /' "$KOVA_STAGE_LOG.failed"
  fi
}
