# Cross builds with Debian's cross toolchains (g++-<triplet>) and the
# target's libraries unpacked into a sysroot by scripts/cross. The per-
# architecture files set CV_CROSS_TRIPLET (and CV_DEB_ARCH) and include
# this one; CV_CROSS_SYSROOT names the unpacked target packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CV_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${CV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CV_CROSS_TRIPLET}-g++)

if(NOT CV_CROSS_SYSROOT)
  set(CV_CROSS_SYSROOT $ENV{CV_CROSS_SYSROOT})
endif()
if(NOT CV_CROSS_SYSROOT)
  message(FATAL_ERROR "CV_CROSS_SYSROOT is not set (scripts/cross ${CV_DEB_ARCH} prepares it)")
endif()
# Passed on to try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CV_CROSS_SYSROOT)

# The toolchain's own libc lives in /usr/<triplet>; the rest in the sysroot.
set(CMAKE_FIND_ROOT_PATH ${CV_CROSS_SYSROOT} /usr/${CV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${CV_CROSS_TRIPLET})

# Multiarch headers (OpenSSL's configuration header) and libraries of the
# unpacked packages.
set(cv_lib ${CV_CROSS_SYSROOT}/usr/lib/${CV_CROSS_TRIPLET})
set(CMAKE_C_FLAGS_INIT "-isystem ${CV_CROSS_SYSROOT}/usr/include/${CV_CROSS_TRIPLET}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${CV_CROSS_SYSROOT}/usr/include/${CV_CROSS_TRIPLET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${cv_lib} -Wl,-rpath-link,${cv_lib}")
# Test programs find the sysroot's libraries when run under qemu-user.
set(CMAKE_BUILD_RPATH ${cv_lib})

set(ENV{PKG_CONFIG_LIBDIR} "${cv_lib}/pkgconfig:${CV_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CV_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

find_program(CV_QEMU qemu-${CV_QEMU_ARCH}-static)
if(CV_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CV_QEMU} -L /usr/${CV_CROSS_TRIPLET})
endif()
