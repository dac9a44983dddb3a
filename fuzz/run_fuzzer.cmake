# Runs one fuzz target for a bounded number of inputs, starting from its seeds; new inputs
# go to a scratch corpus in the build tree, never to the seed folder.
#   cmake -DFUZZER=<program> -DSEEDS=<seed folder> -DCORPUS=<scratch folder> -DRUNS=<n> -P run_fuzzer.cmake
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
get_filename_component(artifacts ${CORPUS} DIRECTORY)
# A small quarantine and no fill of new blocks keep the run quick; every check stays on.
set(ENV{ASAN_OPTIONS} "quarantine_size_mb=16:max_malloc_fill_size=0:detect_leaks=1")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=8192 -max_total_time=120 -timeout=10
                        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${artifacts}/ ${CORPUS} ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input is in ${artifacts}")
endif()
