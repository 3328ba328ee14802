# Debian arm64: scripts/cross arm64
set(CV_DEB_ARCH arm64)
set(CV_CROSS_TRIPLET aarch64-linux-gnu)
set(CV_CROSS_PROCESSOR aarch64)
set(CV_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
