# Debian s390x: scripts/cross s390x
set(CV_DEB_ARCH s390x)
set(CV_CROSS_TRIPLET s390x-linux-gnu)
set(CV_CROSS_PROCESSOR s390x)
set(CV_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
