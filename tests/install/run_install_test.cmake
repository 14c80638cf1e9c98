# Installs the build tree into a fresh prefix, then builds the outside program
# in consumer/ against it (through find_package, and through pkg-config) and
# runs both; the installed quarvo-bulk reads the file they wrote, and the
# installed Python package imports.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, CMAKE_GENERATOR, CXX_COMPILER.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/quarvo/index.h bin/quarvo-bulk)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/build
    -G ${CMAKE_GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer ${WORK_DIR}/from-cmake.qvi)
run(${prefix}/bin/quarvo-bulk info -i ${WORK_DIR}/from-cmake.qvi)

file(GLOB_RECURSE pc_files ${prefix}/*/quarvo.pc)
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs quarvo)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${CXX_COMPILER} ${SOURCE_DIR}/tests/install/consumer/main.cpp ${pc_flags}
    -o ${WORK_DIR}/consumer-pkg-config)
run(${WORK_DIR}/consumer-pkg-config ${WORK_DIR}/from-pkg-config.qvi)

file(GLOB_RECURSE python_init ${prefix}/*/quarvo/__init__.py)
if(python_init)
  get_filename_component(package_dir "${python_init}" DIRECTORY)
  get_filename_component(site_dir "${package_dir}" DIRECTORY)
  set(ENV{PYTHONPATH} ${site_dir})
  run(python3 -c "import quarvo; print(len(quarvo.Index.load('${WORK_DIR}/from-cmake.qvi')))")
  if(NOT run_output MATCHES "^600")
    message(FATAL_ERROR "the installed Python package read ${run_output}")
  endif()
endif()
