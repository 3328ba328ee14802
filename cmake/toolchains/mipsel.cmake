# Debian mipsel: scripts/cross mipsel
set(CV_DEB_ARCH mipsel)
set(CV_CROSS_TRIPLET mipsel-linux-gnu)
set(CV_CROSS_PROCESSOR mipsel)
set(CV_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
