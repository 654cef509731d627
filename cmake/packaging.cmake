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
