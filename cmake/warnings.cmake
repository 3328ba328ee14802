# Warnings that find real faults (a name that hides another, a C cast that
# hides a conversion), as errors like the rest, in every folder.
set(CV_STRICT_WARNINGS -Wshadow -Wold-style-cast)
function(cv_strict_warnings)
  foreach(sub ${ARGN})
    target_compile_options(cv_${sub} PRIVATE ${CV_STRICT_WARNINGS})
  endforeach()
endfunction()

# The product is built without exceptions, so a release binary has no use
# for unwind tables (they were an eighth of its read-only size); tests,
# benchmarks and debug builds keep them for their tools.
function(cv_no_unwind_tables)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE
      $<$<CONFIG:Release,MinSizeRel>:-fno-asynchronous-unwind-tables -fno-unwind-tables>)
  endforeach()
endfunction()
