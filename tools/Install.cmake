# cmake --install: the kernel, the codec framework, the GIF module, the host
# library, their headers, vgif, a CMake package (find_package(VantorGif))
# and a pkg-config file (vantor-gif).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VANTOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VantorGif)

install(TARGETS Vantor VantorCodecs VantorHostHeaders VantorGifHost EXPORT VantorGifTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The codec module is loaded by name from beside the framework library.
install(TARGETS VantorCodecsGif LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vgif vgif-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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
