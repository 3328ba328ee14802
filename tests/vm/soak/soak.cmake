# Soak and load on the air, each in a boot of its own: vm_soak (join/leave
# cycles; CV_SCENARIO_SOAK_CYCLES, default 100, the full soak 1000) and
# vm_load (32 stations joining at once) against corvane, and the same for
# tessaly: vm_sta_soak (its join/leave cycles, the same count) and
# vm_sta_load (16 tessaly processes joining at once;
# CV_SCENARIO_STA_LOAD_STATIONS). The soaks' limits grow with their cycle
# count, read when the test runs.
set(cv_soak ${CMAKE_CURRENT_LIST_DIR})
get_property(cv_soak_extra GLOBAL PROPERTY CV_VM_EXTRA)
set(cv_soak_extra_args)
foreach(t ${cv_soak_extra})
  list(APPEND cv_soak_extra_args --extra $<TARGET_FILE:${t}>)
endforeach()
add_test(NAME vm_soak COMMAND sh -c
  "n=\${CV_SCENARIO_SOAK_CYCLES:-100}; exec \"$0\" run --binary \"$1\" --out \"$2\" --mem 1536 --timeout $((300 + 6 * n)) --scenario-timeout $((180 + 6 * n)) \"$3\""
  ${CV_VM_RIG} $<TARGET_FILE:corvane> ${CMAKE_CURRENT_BINARY_DIR}/soak ${cv_soak}/soak.sh)
add_test(NAME vm_load COMMAND ${CV_VM_RIG} run --binary $<TARGET_FILE:corvane> ${cv_soak_extra_args}
  --out ${CMAKE_CURRENT_BINARY_DIR}/load --mem 1536 ${cv_soak}/load.sh)
add_test(NAME vm_sta_soak COMMAND sh -c
  "n=\${CV_SCENARIO_SOAK_CYCLES:-100}; exec \"$0\" run --timeout $((300 + 6 * n)) --scenario-timeout $((180 + 6 * n)) \"$@\""
  ${CV_VM_RIG} --binary $<TARGET_FILE:corvane> ${cv_soak_extra_args}
  --out ${CMAKE_CURRENT_BINARY_DIR}/sta_soak --mem 1536 ${cv_soak}/sta_soak.sh)
add_test(NAME vm_sta_load COMMAND ${CV_VM_RIG} run --binary $<TARGET_FILE:corvane> ${cv_soak_extra_args}
  --out ${CMAKE_CURRENT_BINARY_DIR}/sta_load --mem 1536 --timeout 900 --scenario-timeout 600
  ${cv_soak}/sta_load.sh)
# The rig's own limits (scaled by its time factor) end a hung boot first.
set_tests_properties(vm_soak vm_load vm_sta_soak vm_sta_load PROPERTIES LABELS vm SKIP_RETURN_CODE 77 PROCESSORS 2 TIMEOUT 86400)
