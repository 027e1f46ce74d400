# cmake --install: the kernel, the codec framework, the GIF module, the host
# library, their headers, vgif with its manual page and bash completion, a
# CMake package (find_package(VantorGif)) and a pkg-config file
# (vantor-gif); and cpack's Debian package of all of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VANTOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VantorGif)

install(TARGETS Vantor VantorCodecs VantorHostHeaders VantorGifHost EXPORT VantorGifTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The codec module is loaded by name from beside the framework library.
install(TARGETS VantorCodecsGif LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The demo stays in the build: it writes beside its own folder.
install(TARGETS vgif RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VGIF_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VGIF_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES
  ${CMAKE_SOURCE_DIR}/host/VantorRecords.h
  ${CMAKE_SOURCE_DIR}/host/VantorKernel.h
  ${CMAKE_SOURCE_DIR}/host/VantorHost.h
  ${CMAKE_SOURCE_DIR}/host/DefaultCodec.h
  ${CMAKE_SOURCE_DIR}/framework/CodecModule.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantor)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/hostlib/include/vantor/gif
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantor)

install(EXPORT VantorGifTargets NAMESPACE Vantor:: DESTINATION ${VANTOR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cmake/VantorGifConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VantorGifConfig.cmake INSTALL_DESTINATION ${VANTOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VantorGifConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VantorGifConfig.cmake ${CMAKE_BINARY_DIR}/VantorGifConfigVersion.cmake
  DESTINATION ${VANTOR_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so --prefix at install time works.
file(RELATIVE_PATH VANTOR_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VANTOR_PC_TO_PREFIX "${VANTOR_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cmake/vantor-gif.pc.in ${CMAKE_BINARY_DIR}/vantor-gif.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vantor-gif.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# make package: a Debian package installed under /usr, whose library
# dependencies dpkg-shlibdeps finds and whose libraries run ldconfig.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vgif)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GIF files: inspect, extract, create, edit and optimise")
set(CPACK_PACKAGE_DESCRIPTION "The vgif command-line tool and the Vantor GIF codec: \
reading, writing and in-place editing of GIF87a/GIF89a files and animations, \
with the C++ host library, its headers, CMake and pkg-config files.")
set(CPACK_PACKAGE_CONTACT "Vantor GIF codec maintainers <vgif@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded when the first font is made, so the package's scan of what the
# libraries link does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfreetype6, libfontconfig1")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
include(CPack)
