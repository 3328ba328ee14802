# Link check of the one-way folder dependencies. Each subsystem's objects
# are linked whole, with only the libraries its CMakeLists names, into an
# executable that is never run: a call into a folder it does not name, or
# into one above it, is an undefined reference and fails the build. (The
# product link alone cannot catch every such call, because a symbol from a
# higher archive may already be loaded when the lower one is read.)
function(cv_check_layers)
  foreach(sub ${ARGN})
    get_target_property(deps cv_${sub} LINK_LIBRARIES)
    if(NOT deps)
      set(deps)
    endif()
    add_executable(cv_layer_${sub} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/layer_main.cpp $<TARGET_OBJECTS:cv_${sub}>)
    target_link_libraries(cv_layer_${sub} PRIVATE ${deps})
    target_link_options(cv_layer_${sub} PRIVATE -Wl,--no-undefined)
    set_target_properties(cv_layer_${sub} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
  endforeach()
endfunction()
