# Every third-party dependency, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# Loopback capture on Linux: the monitor of PulseAudio's default sink.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
# Display capture on Linux: the X server with MIT-SHM, DAMAGE and XFIXES.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xcomposite xrandr xtst xi)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The web UI's asset table stores each file as a Brotli stream.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# The file manager sorts names by their full Unicode lower case.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
if(CORVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVANE_BENCH OR CORVANE_BENCH_CHECK)
  find_package(benchmark REQUIRED)
  if(CORVANE_BENCH)
    # What the media benchmarks compare our converter and scaler with, in
    # every build that builds the benchmarks.
    pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
    find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
    find_library(LIBYUV_LIBRARY NAMES yuv REQUIRED)
  endif()
endif()

# Asio and Beast, with the settings every target must agree on. Their
# non-template code is compiled once (base/asio_library.cpp,
# link/tls_library.cpp) instead of inline in every file that includes them,
# which took a tenth or more of each such file's compile time.
add_library(corvane_asio INTERFACE)
target_link_libraries(corvane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(corvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_ARRAY
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)
