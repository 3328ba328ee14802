# Warnings that find real faults (a name that hides another, a C cast that
# hides a conversion), as errors like the rest. The driver and station
# folders do not take them yet.
set(CV_STRICT_WARNINGS -Wshadow -Wold-style-cast)
function(cv_strict_warnings)
  foreach(sub ${ARGN})
    target_compile_options(cv_${sub} PRIVATE ${CV_STRICT_WARNINGS})
  endforeach()
endfunction()
