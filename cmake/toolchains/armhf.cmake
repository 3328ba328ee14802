# Debian armhf: scripts/cross armhf
set(CV_DEB_ARCH armhf)
set(CV_CROSS_TRIPLET arm-linux-gnueabihf)
set(CV_CROSS_PROCESSOR arm)
set(CV_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
