# Installation of the command, its manual page and completion scripts, and the packaging files
# that let other projects build against the library: pkg-config (quavel.pc) and a CMake package
# (find_package(quavel) giving quavel::quavel). The library and its header are installed by the
# top-level list (export set quavelTargets).
include(CMakePackageConfigHelpers)

install(TARGETS quavel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cli/quavel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Completion scripts where each shell looks for them under the prefix.
install(FILES ${QV_COMPLETION_DIR}/quavel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quavel)
install(FILES ${QV_COMPLETION_DIR}/quavel.zsh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions RENAME _quavel)
install(FILES ${QV_COMPLETION_DIR}/quavel.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# pkg-config. The file is written when it is installed, so that it names the prefix actually
# installed to (cmake --install --prefix), not the one configured.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    # Escaped once more: the value is read again as code at install time.
    set(QV_PC_${kind} "\\\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(QV_PC_OUT ${PROJECT_BINARY_DIR}/pkgconfig/quavel.pc)
install(CODE "
  set(QV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QV_PC_LIBDIR \"${QV_PC_LIBDIR}\")
  set(QV_PC_INCLUDEDIR \"${QV_PC_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/quavel.pc.in\" \"${QV_PC_OUT}\" @ONLY)
")
install(FILES ${QV_PC_OUT} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quavel)
install(EXPORT quavelTargets NAMESPACE quavel:: DESTINATION ${QV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quavelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quavelConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
# 0.x releases promise compatibility within one minor version only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quavelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quavelConfig.cmake ${PROJECT_BINARY_DIR}/quavelConfigVersion.cmake
  DESTINATION ${QV_CMAKE_DIR})
