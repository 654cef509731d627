# The files that let other projects build against the library: pkg-config (quavel.pc) and a CMake
# package (find_package(quavel) giving quavel::quavel, export set quavelTargets).
include(CMakePackageConfigHelpers)

# Files that name where they are installed (the prefix given to cmake --install, not the one
# configured) are written at install time from a template's @VARIABLES@: the prefix, the
# directories below (relative to it unless given absolute) and the version. QV_PC_<DIR> is the same
# directory written against ${prefix}, as pkg-config files name it, so that a tree moved elsewhere
# (pkg-config --define-prefix) still finds itself. Each prefix gets its own copy in the build tree,
# so two installs of one build to different prefixes do not race.
# With SYSCONFDIR the destination is below the configuration directory, which GNUInstallDirs
# takes out of the prefix for / and /usr (/etc) and /opt/NAME (/etc/opt/NAME); the same rule is
# applied here to the prefix given at install time.
function(qv_install_configured template destination)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(code "set(QV_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")\n")
  foreach(kind BINDIR LIBDIR INCLUDEDIR)
    set(dir ${CMAKE_INSTALL_${kind}})
    if(IS_ABSOLUTE "${dir}")
      string(APPEND code "set(QV_${kind} \"${dir}\")\nset(QV_PC_${kind} \"${dir}\")\n")
    else()
      string(APPEND code "set(QV_${kind} \"\${CMAKE_INSTALL_PREFIX}/${dir}\")\n")
      string(APPEND code "set(QV_PC_${kind} \"\\\${prefix}/${dir}\")\n")
    endif()
  endforeach()
  set(dir ${CMAKE_INSTALL_SYSCONFDIR})
  if(IS_ABSOLUTE "${dir}")
    string(APPEND code "set(QV_SYSCONFDIR \"${dir}\")\n")
  else()
    string(APPEND code "if(CMAKE_INSTALL_PREFIX MATCHES \"^/(usr/?)?$\")
      set(QV_SYSCONFDIR \"/${dir}\")
    elseif(CMAKE_INSTALL_PREFIX MATCHES \"^/opt/([^/]+)/?$\")
      set(QV_SYSCONFDIR \"/${dir}/opt/\${CMAKE_MATCH_1}\")
    else()
      set(QV_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/${dir}\")
    endif()\n")
  endif()
  if(ARGV2 STREQUAL "SYSCONFDIR")
    set(destination "\${QV_SYSCONFDIR}/${destination}")
  elseif(NOT IS_ABSOLUTE "${destination}")
    set(destination "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  install(CODE "${code}
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    string(MD5 qv_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(qv_out \"${PROJECT_BINARY_DIR}/configured/\${qv_key}/${name}\")
    configure_file(\"${template}\" \"\${qv_out}\" @ONLY)
    file(INSTALL DESTINATION \"${destination}\" TYPE FILE FILES \"\${qv_out}\")
  ")
endfunction()

qv_install_configured(${PROJECT_SOURCE_DIR}/cmake/quavel.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quavel)
install(EXPORT quavelTargets NAMESPACE quavel:: DESTINATION ${QV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quavelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quavelConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
# The ABI holds within one major version (README, "ABI"), 0.x included.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quavelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quavelConfig.cmake ${PROJECT_BINARY_DIR}/quavelConfigVersion.cmake
  DESTINATION ${QV_CMAKE_DIR})

# The licence travels with every install.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
