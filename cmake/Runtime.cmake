# Release builds of the executable carry the few C++ runtime pieces the
# product uses (src/runtime/cxxrt) and are linked by the C driver, so the
# binary needs only libc and libnl at run time: no libstdc++ or libgcc_s on
# the router's flash. Thread-safe statics would call the runtime's guard
# functions; the program has one thread. Include this before the folders.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT CV_FUZZ)
  set(cv_own_runtime_default ON)
else()
  set(cv_own_runtime_default OFF)
endif()
option(CV_OWN_CXX_RUNTIME "Link the executable without the C++ runtime library"
  ${cv_own_runtime_default})

if(CV_OWN_CXX_RUNTIME)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>)
  # CMake would add the C++ driver's libraries (-lstdc++ -lm) to a C++
  # target linked by the C driver; only corvane is linked that way.
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
  set(CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "")
  function(cv_use_own_cxx_runtime target)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/runtime/cxxrt/cxx_runtime.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/src/runtime/cxxrt/cxx_runtime.cpp
      PROPERTIES COMPILE_OPTIONS -fno-exceptions)
    # The C driver adds no -lstdc++: a call into the C++ runtime that the
    # pieces above do not cover fails the link instead of adding a library.
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    target_link_options(${target} PRIVATE -static-libgcc)
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cv_use_own_cxx_runtime corvane)
endif()
