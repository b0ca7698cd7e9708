# Sourced by the test scripts. test_jobs: how many tests ctest runs at once. Most black-box tests
# spend their time waiting on the service or on a deadline, so twice the processors; fewer would
# leave the processors idle, more would slow the tests that measure time on a small machine.
test_jobs() {
  echo $(( $(nproc) * 2 ))
}

# fuzz_jobs: the fuzz tests keep a processor busy each for their whole budget: one per processor.
fuzz_jobs() {
  nproc
}
