# Sourced by scripts/test and scripts/test-arm: their phases, timed.
# The caller sets status=0 and phase_times=().

# Runs a phase ("name" command...) and notes its time; a failed phase fails
# the run at the end; its status is returned (a failed build stops the run).
phase() {
    local name=$1
    shift
    local start=$SECONDS rc=0
    "$@" || rc=$?
    phase_times+=("$(printf '%-12s %4d:%02d' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))")
    if [ "$rc" -ne 0 ]; then
        status=1
    fi
    return "$rc"
}
