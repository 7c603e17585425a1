# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs a build into a fresh prefix, then configures, builds and runs the consumer program
# against it, in a copy of the fixture GnuPG home. The program must find the plug-in through the
# package's VESK_PLUGIN_DIR, inside that prefix. Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR,
# GENERATOR, CXX.
file(REMOVE_RECURSE "${WORK_DIR}")
get_filename_component(fixture "${SOURCE_DIR}/../../fixture" ABSOLUTE)
set(prefix "${WORK_DIR}/prefix")
set(home "${WORK_DIR}/home")

function(stop_agent)
    execute_process(COMMAND gpgconf --homedir "${home}" --kill all OUTPUT_QUIET ERROR_QUIET)
endfunction()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        stop_agent()
        message(FATAL_ERROR "Failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")

file(COPY "${fixture}/home/" DESTINATION "${home}"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{GNUPGHOME} "${home}")
run("${WORK_DIR}/build/consumer")
stop_agent()
message(STATUS "${last_output}")
string(FIND "${last_output}" "plug-in folder: ${prefix}/" at)
if(at EQUAL -1)
    message(FATAL_ERROR "VESK_PLUGIN_DIR is not inside the prefix the package was installed to")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
