# The program the nl80211 VM scenario drives the back-end with; a test
# program only, shipped into the VM rig's image (scenario
# tests/vm/scenarios/nl80211_ap.sh). Included from tests/drivers/CMakeLists.txt,
# which the root build reads before tests/vm/.
add_executable(nl80211_vm_probe ${CMAKE_CURRENT_LIST_DIR}/nl80211_vm_probe.cpp)
target_link_libraries(nl80211_vm_probe PRIVATE cv_all)
target_compile_options(nl80211_vm_probe PRIVATE -fno-exceptions)
set_property(GLOBAL APPEND PROPERTY CV_VM_EXTRA nl80211_vm_probe)
