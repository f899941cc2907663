# Cross build for 32-bit ARM (Debian's armhf: ARMv7, hard float), the family
# of camera chips the firmware runs on. Everything comes from Debian:
# crossbuild-essential-armhf, the :armhf development packages of the
# libraries and qemu-user (scripts/deps --arm installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RAVU_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${RAVU_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RAVU_ARMHF_TRIPLET}-g++)

# Headers and libraries of the target only; programs (python3, openssl ...)
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVU_ARMHF_TRIPLET} /usr/lib/${RAVU_ARMHF_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${RAVU_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's multiarch packages install under /usr with the triplet in the
# path: the root path "/" must be searched too.
list(APPEND CMAKE_FIND_ROOT_PATH /)

# pkg-config answers for armhf: the .pc files of the :armhf packages only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RAVU_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Files and card sizes above 2 GB: a 64-bit off_t. time_t stays 32 bits:
# Debian 12's armhf libraries (mbedtls' session times, OpenSSL's time
# checks, libuv) are built with a 32-bit time_t and pass it in their
# structures and calls, so a 64-bit one here would disagree with them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Test discovery and CTest run the ARM programs through qemu-user, every
# library from Debian's :armhf packages in the host's multiarch folders
# ("-L /"): the loader, the C library and the C++ runtime of one release.
# The cross root (/usr/arm-linux-gnueabihf) holds another build of the C
# library; its loader with the other's libc.so.6 (which it finds first)
# crashes the device program.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /)
