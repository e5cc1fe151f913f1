# The install rules, in three components:
#   engine        the shared library, its headers, CMake package and pkg-config file
#   host-standin  the host stand-in: the ai_engine/ headers and the logger library,
#                 with its own CMake package (AiEngineLogger) and pkg-config file
#   demo          kelvora-generate and kelvora-standin, with their manual pages
# A host that has the real framework installs only the engine
# (cmake --install BUILD --component engine); the engine's package finds the
# host's logger and headers through AiEngineLogger / ai-engine-logger, wherever
# the host installed them. Only the programs carry a search path, relative to
# their place (KELVORA_INSTALL_RPATH; off in the Debian packages).
include(CMakePackageConfigHelpers)

# pkg-config files find their prefix from their own place (${pcfiledir}), as
# the CMake package does, so that an installed tree may move and
# cmake --install --prefix DIR needs nothing more. An absolute library dir has
# no place relative to the prefix: then the prefix installed to is written, at
# install time. Absolute install dirs are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KELVORA_PC_PREFIX_FROM_PLACE "")
else()
  file(RELATIVE_PATH kelvora_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" kelvora_pc_to_prefix "${kelvora_pc_to_prefix}")
  set(KELVORA_PC_PREFIX_FROM_PLACE "\${pcfiledir}/${kelvora_pc_to_prefix}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KELVORA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  elseif(kind STREQUAL "LIBDIR")
    set(KELVORA_PC_${kind} "\${exec_prefix}/${CMAKE_INSTALL_${kind}}")
  else()
    set(KELVORA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()

# Programs find the libraries installed beside them through a search path
# relative to their own place ($ORIGIN/../lib...), so a prefix install runs as
# it is; libraries carry none. It is a DT_RPATH, not a DT_RUNPATH: the loader
# searches a RUNPATH only for the program's own dependencies, and the engine's
# dependency on the host's logger would be missed. Distribution packages turn
# it off.
option(KELVORA_INSTALL_RPATH "Give installed programs a search path relative to their place" ON)
if(KELVORA_INSTALL_RPATH)
  file(RELATIVE_PATH kelvora_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
  set(KELVORA_PROGRAM_RPATH "$ORIGIN/${kelvora_bin_to_lib}")
endif()

# Installs the shared library `target` as the CMake package `package` (targets
# under `namespace`::, from cmake/<package>Config.cmake.in) with the pkg-config
# file cmake/<pc>.pc.in, all in `component`.
function(kelvora_install_package target package namespace pc component)
  set(dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  install(TARGETS ${target}
    EXPORT ${package}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_COMPONENT ${component}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${package}Targets NAMESPACE ${namespace}::
    DESTINATION ${dir} COMPONENT ${component})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${package}Config.cmake.in
    ${PROJECT_BINARY_DIR}/${package}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/${package}Config.cmake
    ${PROJECT_BINARY_DIR}/${package}ConfigVersion.cmake
    DESTINATION ${dir} COMPONENT ${component})
  if(KELVORA_PC_PREFIX_FROM_PLACE)
    set(KELVORA_PC_PREFIX "${KELVORA_PC_PREFIX_FROM_PLACE}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  else()
    # Everything but the prefix now, the prefix when installing.
    set(KELVORA_PC_PREFIX "@KELVORA_PC_PREFIX@")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
    install(CODE "set(KELVORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)"
      COMPONENT ${component})
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endfunction()

# engine
kelvora_install_package(kelvora-vision-engine KelvoraVisionEngine KelvoraVisionEngine kelvora-vision-engine engine)
install(FILES ${PROJECT_SOURCE_DIR}/include/kelvora_vision_engine.h ${PROJECT_SOURCE_DIR}/include/kelvora_vision_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT engine)

# host-standin
if(TARGET ai_engine_logger)
  kelvora_install_package(ai_engine_logger AiEngineLogger AiEngine ai-engine-logger host-standin)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ai_engine DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT host-standin FILES_MATCHING PATTERN "*.h")
endif()

# demo
foreach(program kelvora-generate kelvora-standin)
  if(TARGET ${program})
    if(KELVORA_INSTALL_RPATH)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "${KELVORA_PROGRAM_RPATH}")
      target_link_options(${program} PRIVATE -Wl,--disable-new-dtags)
    endif()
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
