# glants_layer(NAME [FOLDERS dir...] [FILES stem...] [REST dir] ALLOWED prefix... [DEPENDS target...]
#              [LIBRARIES lib...])
# Makes the static library NAME from the .cpp files under FOLDERS (recursively) and of the
# FILES stems (path without extension). REST takes the .cpp files directly in that folder
# that no earlier layer claimed. Every source and header of the layer may include our own
# headers ("app/...") only when they start with one of the ALLOWED prefixes: the check runs
# before the layer compiles and fails the build naming each refused include.
set_property(GLOBAL PROPERTY GLANTS_CLAIMED_FILES "")

function(glants_layer name)
  cmake_parse_arguments(LAYER "" "REST" "FOLDERS;FILES;ALLOWED;DEPENDS;LIBRARIES" ${ARGN})
  set(files "")
  foreach(folder IN LISTS LAYER_FOLDERS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.h)
    list(APPEND files ${found})
  endforeach()
  foreach(stem IN LISTS LAYER_FILES)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${stem}.cpp ${CMAKE_SOURCE_DIR}/${stem}.h)
    list(APPEND files ${found})
  endforeach()
  get_property(claimed GLOBAL PROPERTY GLANTS_CLAIMED_FILES)
  if(LAYER_REST)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${LAYER_REST}/*.cpp ${CMAKE_SOURCE_DIR}/${LAYER_REST}/*.h)
    foreach(file IN LISTS found)
      if(NOT file IN_LIST claimed)
        list(APPEND files ${file})
      endif()
    endforeach()
  endif()
  list(APPEND claimed ${files})
  set_property(GLOBAL PROPERTY GLANTS_CLAIMED_FILES "${claimed}")

  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC glants_options ${LAYER_DEPENDS} ${LAYER_LIBRARIES})

  set(list_file ${CMAKE_BINARY_DIR}/layers/${name}.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.checked)
  string(CONCAT content "set(LAYER ${name})\nset(SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")\n"
              "set(ALLOWED \"${LAYER_ALLOWED}\")\nset(FILES \"${files}\")\n")
  set(previous "")
  if(EXISTS ${list_file})
    file(READ ${list_file} previous)
  endif()
  if(NOT previous STREQUAL content)  # rewritten only when changed, so the check reruns only then
    file(WRITE ${list_file} "${content}")
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${list_file} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${files} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the includes of ${name}" VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})
  add_dependencies(${name} ${name}_includes)
endfunction()
