# What `cmake --install` puts on a router: the executable and its tessaly
# link in sbin, user programs in bin, manual pages, commented example
# configurations and systemd template units. Include after the corvane
# target exists. The prefix is /usr unless given: the units name the
# binary's and the configuration's full paths, and a package installs there.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
set(CV_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "systemd system unit directory, relative to the install prefix")
set(CV_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/corvane")

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# file(INSTALL) copies a link as a link.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
file(CREATE_LINK corvane ${CMAKE_BINARY_DIR}/install-links/tessaly SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-links/tessaly DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Programs for users, such as the command-line control client, register
# with set_property(GLOBAL APPEND PROPERTY CV_INSTALL_BIN <target>) and get
# bin and, with doc/<target>.1 present, a manual page.
function(cv_install_user_programs)
  get_property(progs GLOBAL PROPERTY CV_INSTALL_BIN)
  foreach(p ${progs})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(EXISTS ${CMAKE_SOURCE_DIR}/doc/${p}.1)
      cv_install_man(${CMAKE_SOURCE_DIR}/doc/${p}.1 1)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cv_install_user_programs)

# Manual pages go out compressed, as Debian's man expects.
find_program(CV_GZIP gzip REQUIRED)
add_custom_target(cv_man ALL)
function(cv_install_man page section)
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CV_GZIP} -9n -c ${page} > ${gz}
    DEPENDS ${page} VERBATIM)
  target_sources(cv_man PRIVATE ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
cv_install_man(${CMAKE_SOURCE_DIR}/doc/corvane.8 8)
cv_install_man(${CMAKE_SOURCE_DIR}/doc/tessaly.8 8)
cv_install_man(${CMAKE_SOURCE_DIR}/doc/corvane.conf.5 5)
cv_install_man(${CMAKE_SOURCE_DIR}/doc/tessaly.conf.5 5)

install(FILES ${CMAKE_SOURCE_DIR}/doc/examples/corvane.conf ${CMAKE_SOURCE_DIR}/doc/examples/tessaly.conf
  DESTINATION ${CV_DOCDIR}/examples)

set(CV_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(CV_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
foreach(unit corvane@.service tessaly@.service)
  configure_file(${CMAKE_SOURCE_DIR}/doc/systemd/${unit} ${CMAKE_BINARY_DIR}/systemd/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/${unit} DESTINATION ${CV_SYSTEMD_UNITDIR})
endforeach()
