# Installation of the command, its manual page and completion scripts. The library, its header
# and the files other projects build against it with are installed by the top-level list
# (cmake/library_packaging.cmake), with or without the command.
install(TARGETS quavel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cli/quavel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Completion scripts where each shell looks for them under the prefix.
install(FILES ${QV_COMPLETION_DIR}/quavel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quavel)
install(FILES ${QV_COMPLETION_DIR}/quavel.zsh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions RENAME _quavel)
install(FILES ${QV_COMPLETION_DIR}/quavel.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# Starting with the session: a systemd user unit (in a directory the user manager searches under
# the prefix: ~/.local/share/systemd/user, /usr/share/systemd/user) and an XDG autostart entry.
set(QV_SYSTEMD_USER_UNIT_DIR "${CMAKE_INSTALL_DATADIR}/systemd/user" CACHE STRING
  "Where the systemd user unit is installed (relative to the prefix unless absolute)")
qv_install_configured(${PROJECT_SOURCE_DIR}/cmake/quavel.service.in ${QV_SYSTEMD_USER_UNIT_DIR})
qv_install_configured(${PROJECT_SOURCE_DIR}/cmake/quavel.desktop.in xdg/autostart SYSCONFDIR)
