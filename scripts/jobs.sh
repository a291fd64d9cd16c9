# Sourced by the build and test scripts: how many jobs a build and a test run take.
#   JOBS       compile jobs: every core (KAVLITH_JOBS overrides)
#   TEST_JOBS  CTest's tests at once: as many, but at most 6. The tests wait on sockets and
#              timers (the 800 ms open, reconnect delays) more than they compute, and past a few
#              at once on a small machine their threads' wake-ups are what they would measure.
# On the 2-core machines these scripts are written for both are 2, as the presets say.
JOBS=${KAVLITH_JOBS:-$(nproc 2>/dev/null || echo 2)}
TEST_JOBS=$(( JOBS < 6 ? JOBS : 6 ))
