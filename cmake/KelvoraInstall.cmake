# The install rules, in three components:
#   engine        the shared library, its headers, CMake package and pkg-config file
#   host-standin  the host stand-in: the ai_engine/ headers and the logger library,
#                 with its own CMake package (AiEngineLogger) and pkg-config file
#   demo          kelvora-generate and kelvora-standin, with their manual pages
# A host that has the real framework installs only the engine
# (cmake --install BUILD --component engine); the engine's package finds the
# host's logger and headers through AiEngineLogger / ai-engine-logger, wherever
# the host installed them. Nothing installed carries an RPATH.
include(CMakePackageConfigHelpers)

# pkg-config files name their directories relative to their own place, so an
# installed tree can move; absolute install dirs are written as they are.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KELVORA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  elseif(kind STREQUAL "LIBDIR")
    set(KELVORA_PC_${kind} "\${exec_prefix}/${CMAKE_INSTALL_${kind}}")
  else()
    set(KELVORA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
file(RELATIVE_PATH KELVORA_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")

# engine
set(KELVORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KelvoraVisionEngine)
install(TARGETS kelvora-vision-engine
  EXPORT KelvoraVisionEngineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT engine NAMELINK_COMPONENT engine
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kelvora_vision_engine.h ${PROJECT_SOURCE_DIR}/include/kelvora_vision_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT engine)
install(EXPORT KelvoraVisionEngineTargets NAMESPACE KelvoraVisionEngine::
  DESTINATION ${KELVORA_CMAKE_DIR} COMPONENT engine)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelvoraVisionEngineConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KelvoraVisionEngineConfig.cmake INSTALL_DESTINATION ${KELVORA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelvoraVisionEngineConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelvoraVisionEngineConfig.cmake
  ${PROJECT_BINARY_DIR}/KelvoraVisionEngineConfigVersion.cmake
  DESTINATION ${KELVORA_CMAKE_DIR} COMPONENT engine)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvora-vision-engine.pc.in
  ${PROJECT_BINARY_DIR}/kelvora-vision-engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvora-vision-engine.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT engine)

# host-standin
if(TARGET ai_engine_logger)
  set(KELVORA_LOGGER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/AiEngineLogger)
  install(TARGETS ai_engine_logger
    EXPORT AiEngineLoggerTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT host-standin NAMELINK_COMPONENT host-standin
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ai_engine DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT host-standin FILES_MATCHING PATTERN "*.h")
  install(EXPORT AiEngineLoggerTargets NAMESPACE AiEngine::
    DESTINATION ${KELVORA_LOGGER_CMAKE_DIR} COMPONENT host-standin)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/AiEngineLoggerConfig.cmake.in
    ${PROJECT_BINARY_DIR}/AiEngineLoggerConfig.cmake INSTALL_DESTINATION ${KELVORA_LOGGER_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/AiEngineLoggerConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/AiEngineLoggerConfig.cmake
    ${PROJECT_BINARY_DIR}/AiEngineLoggerConfigVersion.cmake
    DESTINATION ${KELVORA_LOGGER_CMAKE_DIR} COMPONENT host-standin)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ai-engine-logger.pc.in ${PROJECT_BINARY_DIR}/ai-engine-logger.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ai-engine-logger.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT host-standin)
endif()

# demo
foreach(program kelvora-generate kelvora-standin)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
  endif()
endforeach()
if(TARGET kelvora-generate)
  install(FILES ${PROJECT_SOURCE_DIR}/host/demo/kelvora-generate.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
endif()
if(TARGET kelvora-standin)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/standin/kelvora-standin.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT demo)
endif()
