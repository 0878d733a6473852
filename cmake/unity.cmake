# Unity builds for the sanitised build: on two cores most of a clean build
# is every file parsing the same headers and instantiating the same templates
# again, and a handful of files compiled as one cost about a third of them
# compiled apart. Other builds compile each file alone, which keeps proving
# that every file includes what it uses.
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(tavro_unity_default ON)
else()
  set(tavro_unity_default OFF)
endif()
# Groups of sixteen build the program's libraries in seven eighths of the
# time that groups of eight take (two cores, g++ 12).
set(TAVRO_UNITY_FILES 16 CACHE STRING "Files per unity group, on average")
option(TAVRO_UNITY "Compile the sources of a target in groups (default in the Asan build)" ${tavro_unity_default})

# Files compiled alone (paths from the project's root): their file-local
# names clash with those of files in the same target. A file that fails to
# build with "redefinition of" a name from another file goes here, or gets a
# name of its own.
set(TAVRO_UNITY_ALONE
  # toml++ configured for this file only
  core/src/config/document.cpp
  # in both the program's library and the window's: a program that links
  # both takes the first archive's copy alone, which a group would not be
  tavro/src/gui/platform/audio_output.cpp
  tavro/src/gui/platform/hand_over.cpp
  # X11's and GL's macros
  tavro/src/gui/window/runtime.cpp
  tavro/src/gui/runtime/render_gl.cpp
  tavro/src/gui/runtime/textures.cpp
  tavro/tests/window/program_test.cpp
  tavro/tests/window/render_gl_test.cpp
  # their namespace tavro::gui::testing hides GoogleTest's from the others
  tavro/tests/gui/desktop_stubs.cpp
  tavro/tests/gui/desktop_test.cpp
  tavro/tests/gui/file_dialog_test.cpp
  # coroutines the server's files share, whose frames hold lambdas: in a
  # group g++ warns that those frames use a type with no linkage
  tavro/src/server/http_answers.cpp
  tavro/src/server/streamed_body.cpp
  # names of their own that another file of the target also uses
  core/src/library/scan/scan_write.cpp
  core/tests/library/schema_test.cpp
  core/tests/settings/session_test.cpp
  core/tests/tags/tags_test.cpp
  tavro/src/gui/app/library_rows.cpp
  tavro/src/gui/app/overlay.cpp
  tavro/src/gui/views/player_panel.cpp
  tavro/src/gui/app/queue_ops.cpp
  tavro/src/gui/views/settings_panel.cpp
  tavro/src/gui/runtime/ui.cpp
  tavro/src/gui/visual/state.cpp
  tavro/src/gui/workers/watcher.cpp
  tavro/src/server/serve/serve.cpp
  tavro/src/server/web_lookups.cpp
  tavro/tests/gui/playback_test.cpp
  tavro/tests/gui/queue_files_test.cpp
  tavro/tests/gui/queue_paths_test.cpp
  tavro/tests/gui/queue_test.cpp
  tavro/tests/gui/servers_form_test.cpp
)

# tavro_unity(<target>)
# Spreads the target's .cpp files over groups of TAVRO_UNITY_FILES files on
# average by a hash of the file name. A file added later joins one group and
# leaves the others as they were, unless it takes the target's count of files
# past a multiple of TAVRO_UNITY_FILES: then the number of groups grows and
# most files move.
function(tavro_unity target)
  if(NOT TAVRO_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  math(EXPR groups "(${count} + ${TAVRO_UNITY_FILES} - 1) / ${TAVRO_UNITY_FILES}")
  # -DTAVRO_UNITY_CHECK=ON makes each target one group, so one build shows
  # every clash between the files of a target at once.
  if(TAVRO_UNITY_CHECK)
    set(groups 1)
  endif()
  foreach(src ${sources})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST TAVRO_UNITY_ALONE)
      continue()
    endif()
    get_filename_component(name ${src} NAME)
    string(MD5 hash "${name}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR group "0x${hash} % ${groups}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
