# torvel_add_onefile: pack an application directory into one executable as
# part of a build.
#
#   torvel_add_onefile(<name>
#                      MAIN <target-or-file>
#                      DIRECTORY <dir>
#                      [OUTPUT <file>]
#                      [LEVEL <n>|BEST] [WINDOW_LOG <n>] [THREADS <n>]
#                      [TARGET x86_64|aarch64]
#                      [SIGNALS auto|forward|grace]
#                      [CACHE [NAME <name>] [CACHE_KEEP_DAYS <n>]]
#                      [UNPACK_DIR <spec>...]
#                      [STRICT]
#                      [SELF_CONTAINED [CARRY <path-or-name>...]]
#                      [EXCLUDE <glob>...]
#                      [ARGS <word>...] [ENV <NAME=VALUE>...] [ARGV0 <word>]
#                      [DEPENDS <target-or-file>...])
#
# Creates the target <name>, built by default, that runs `torvel-pack build`
# once MAIN and everything in DEPENDS are built. The other arguments are
# the options of `torvel-pack build` of those names: LEVEL BEST is --best
# (the smallest file, for releases), CACHE is --cache, NAME
# the cached copies' --name and CACHE_KEEP_DAYS their --cache-keep-days
# (both only with CACHE), STRICT --strict (a warning fails the build),
# SELF_CONTAINED --self-contained (the libraries and program loader the
# tree takes from the build machine carried along) and CARRY one --carry
# per library loaded only by name at run time (only with SELF_CONTAINED; a
# relative path is taken from the current binary directory), ARGS one --arg
# per word, UNPACK_DIR one --unpack-dir per spec, in order.
# torvel-pack's warnings and summary lines go to the build's output.
#
# MAIN is an executable target whose file lies inside DIRECTORY, or a file
# path relative to DIRECTORY. A relative DIRECTORY or OUTPUT is taken below
# the current binary directory; OUTPUT defaults to <name>-onefile there.
# Only MAIN and DEPENDS are watched: list in DEPENDS the libraries and files
# that end up in DIRECTORY so a change to them packs again. The packed
# file's path is the target's TORVEL_ONEFILE_OUTPUT property.
#
# When MAIN is a target whose file can be told while configuring (one
# configuration, no generator expressions in its output directory or name),
# configuring fails if OUTPUT is that very file or if the file lies outside
# DIRECTORY: either way the pack rule could never pack the program.
include_guard(GLOBAL)

# The file an executable target is built to, or empty when configuring
# cannot tell: an imported target, several configurations, generator
# expressions.
function(_torvel_onefile_target_file target out)
  set(${out} "" PARENT_SCOPE)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(type ${target} TYPE)
  if(multi_config OR imported OR NOT type STREQUAL "EXECUTABLE")
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  foreach(property RUNTIME_OUTPUT_DIRECTORY OUTPUT_NAME)
    set(${property} "")
    if(config)
      get_target_property(${property} ${target} ${property}_${config})
    endif()
    if(NOT ${property})
      get_target_property(${property} ${target} ${property})
    endif()
  endforeach()
  get_target_property(binary_dir ${target} BINARY_DIR)
  if(NOT RUNTIME_OUTPUT_DIRECTORY)
    set(RUNTIME_OUTPUT_DIRECTORY "${binary_dir}")
  endif()
  if(NOT OUTPUT_NAME)
    set(OUTPUT_NAME "${target}")
  endif()
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
  if("${RUNTIME_OUTPUT_DIRECTORY}/${OUTPUT_NAME}${suffix}" MATCHES [[\$<]])
    return()
  endif()
  cmake_path(ABSOLUTE_PATH RUNTIME_OUTPUT_DIRECTORY BASE_DIRECTORY "${binary_dir}" NORMALIZE)
  set(${out} "${RUNTIME_OUTPUT_DIRECTORY}/${OUTPUT_NAME}${suffix}" PARENT_SCOPE)
endfunction()

# Run once the whole project is configured, when MAIN's properties are set.
function(_torvel_onefile_check name main directory output)
  _torvel_onefile_target_file(${main} file)
  if(NOT file)
    return()
  endif()
  if(file STREQUAL output)
    message(FATAL_ERROR "torvel_add_onefile(${name}): OUTPUT ${output} is the file the target ${main} is "
                        "built to, so it would never be packed; give OUTPUT a name of its own, "
                        "such as ${main}-onefile")
  endif()
  cmake_path(IS_PREFIX directory "${file}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "torvel_add_onefile(${name}): the target ${main} is built to ${file}, outside "
                        "DIRECTORY ${directory}; set its RUNTIME_OUTPUT_DIRECTORY to ${directory} "
                        "or a directory below it")
  endif()
endfunction()

function(torvel_add_onefile name)
  # CACHE is a keyword of set() as well: the parsed lists are only ever
  # expanded inside quotes, where it is a word like any other.
  cmake_parse_arguments(PARSE_ARGV 1 arg "CACHE;STRICT;SELF_CONTAINED"
                        "MAIN;DIRECTORY;OUTPUT;LEVEL;WINDOW_LOG;THREADS;TARGET;SIGNALS;ARGV0;NAME;CACHE_KEEP_DAYS"
                        "EXCLUDE;DEPENDS;ARGS;ENV;UNPACK_DIR;CARRY")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "torvel_add_onefile(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required MAIN DIRECTORY)
    if(NOT arg_${required})
      message(FATAL_ERROR "torvel_add_onefile(${name}): ${required} is required")
    endif()
  endforeach()
  if(DEFINED arg_NAME AND NOT arg_CACHE)
    message(FATAL_ERROR "torvel_add_onefile(${name}): NAME names cached copies, so it needs CACHE")
  endif()
  if(DEFINED arg_CACHE_KEEP_DAYS AND NOT arg_CACHE)
    message(FATAL_ERROR "torvel_add_onefile(${name}): CACHE_KEEP_DAYS is how long cached copies are kept, "
                        "so it needs CACHE")
  endif()
  if(DEFINED arg_CARRY AND NOT arg_SELF_CONTAINED)
    message(FATAL_ERROR "torvel_add_onefile(${name}): CARRY adds to what SELF_CONTAINED carries, so it needs "
                        "SELF_CONTAINED")
  endif()

  if(TARGET TorvelOnefile::torvel-pack)
    set(pack TorvelOnefile::torvel-pack)
  elseif(TARGET torvel-pack)
    set(pack torvel-pack)
  else()
    message(FATAL_ERROR "torvel_add_onefile(${name}): torvel-pack is not known; call find_package(TorvelOnefile) first")
  endif()

  cmake_path(ABSOLUTE_PATH arg_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE
             OUTPUT_VARIABLE directory)
  if(NOT arg_OUTPUT)
    set(arg_OUTPUT "${name}-onefile")
  endif()
  cmake_path(ABSOLUTE_PATH arg_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE
             OUTPUT_VARIABLE output)

  set(depends "${arg_DEPENDS}")
  if(TARGET "${arg_MAIN}")
    set(main "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${arg_MAIN}>,${directory}>")
    list(APPEND depends "${arg_MAIN}")
    # The call's arguments are read when it runs: pass the values, not the names.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _torvel_onefile_check \
      [[${name}]] [[${arg_MAIN}]] [[${directory}]] [[${output}]])")
  elseif(IS_ABSOLUTE "${arg_MAIN}")
    cmake_path(RELATIVE_PATH arg_MAIN BASE_DIRECTORY "${directory}" OUTPUT_VARIABLE main)
  else()
    set(main "${arg_MAIN}")
  endif()

  # No --quiet: its warnings (links leading out of DIRECTORY, modes that are
  # not kept, search paths out of the tree) belong in the build's output.
  # The progress line is drawn on a terminal only, never into a build log.
  set(options)
  if(arg_LEVEL STREQUAL "BEST")
    list(APPEND options --best)
  elseif(DEFINED arg_LEVEL)
    list(APPEND options --level ${arg_LEVEL})
  endif()
  if(DEFINED arg_WINDOW_LOG)
    list(APPEND options --window-log ${arg_WINDOW_LOG})
  endif()
  if(DEFINED arg_THREADS)
    list(APPEND options --threads ${arg_THREADS})
  endif()
  if(DEFINED arg_TARGET)
    list(APPEND options --target ${arg_TARGET})
  endif()
  if(DEFINED arg_SIGNALS)
    list(APPEND options --signals ${arg_SIGNALS})
  endif()
  if(arg_CACHE)
    list(APPEND options --cache)
  endif()
  if(DEFINED arg_NAME)
    list(APPEND options "--name=${arg_NAME}")
  endif()
  if(DEFINED arg_CACHE_KEEP_DAYS)
    list(APPEND options "--cache-keep-days=${arg_CACHE_KEEP_DAYS}")
  endif()
  if(arg_STRICT)
    list(APPEND options --strict)
  endif()
  if(arg_SELF_CONTAINED)
    list(APPEND options --self-contained)
  endif()
  foreach(library IN LISTS arg_CARRY)
    list(APPEND options "--carry=${library}")
  endforeach()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND options --exclude "${pattern}")
  endforeach()

  # One word each, written with "=" so that a word beginning with "-" is
  # taken as the value it is.
  foreach(word IN LISTS arg_ARGS)
    list(APPEND options "--arg=${word}")
  endforeach()
  foreach(variable IN LISTS arg_ENV)
    list(APPEND options "--env=${variable}")
  endforeach()
  if(DEFINED arg_ARGV0)
    list(APPEND options "--argv0=${arg_ARGV0}")
  endif()
  foreach(spec IN LISTS arg_UNPACK_DIR)
    list(APPEND options "--unpack-dir=${spec}")
  endforeach()

  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${pack} build "${directory}" --main "${main}" -o "${output}" ${options}
    DEPENDS ${depends} ${pack}
    COMMENT "Packing ${name} into ${output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES TORVEL_ONEFILE_OUTPUT "${output}")
endfunction()
