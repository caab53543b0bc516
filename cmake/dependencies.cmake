# What the library links. The Debian packages are listed in scripts/packages.txt.

find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CryptoPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(TinyXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(UriParser REQUIRED IMPORTED_TARGET liburiparser)
