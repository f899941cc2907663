# Sourced by scripts/test and scripts/test-arm: their phases, timed.
# The caller sets status=0, phase_times=() and failed_phases=().

# Runs a phase ("name" command...) and notes its time; a failed phase fails
# the run at the end; its status is returned (a failed build stops the run).
phase() {
    local name=$1
    shift
    local start=$SECONDS rc=0
    "$@" || rc=$?
    local took
    took=$(printf '%-12s %4d:%02d' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))
    if [ "$rc" -ne 0 ]; then
        # Named in the summary: a failed build or replay is no test count.
        took="$took   FAILED (exit $rc)"
        failed_phases+=("$name")
        status=1
    fi
    phase_times+=("$took")
    return "$rc"
}
