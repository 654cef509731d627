# Installation of the command, its manual page and completion, and the packaging files that let
# other projects build against the library: pkg-config (quavel.pc) and a CMake package
# (find_package(quavel) giving quavel::quavel). The library and its header are installed by the
# top-level list (export set quavelTargets).
include(CMakePackageConfigHelpers)

install(TARGETS quavel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cli/quavel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cli/quavel.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quavel)

# pkg-config: paths relative to ${prefix}, so that a relocated tree still works.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quavel.pc.in ${PROJECT_BINARY_DIR}/quavel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quavel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quavel)
install(EXPORT quavelTargets NAMESPACE quavel:: DESTINATION ${QV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quavelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quavelConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
# 0.x releases promise compatibility within one minor version only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quavelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quavelConfig.cmake ${PROJECT_BINARY_DIR}/quavelConfigVersion.cmake
  DESTINATION ${QV_CMAKE_DIR})
