# vorn_library(NAME FOLDER sources...): the library vorn_NAME (alias vorn::NAME)
# built from FOLDER, whose headers its users include as "vorn/FOLDER/x.hpp".
# The build tree gets an include root per library holding only the link
# vorn/FOLDER -> the source folder, so a target sees the headers of exactly
# the libraries it links; installed headers land under include/vorn/FOLDER.
function(vorn_library name)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(leaf ${folder} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${leaf})
  file(MAKE_DIRECTORY ${root}/vorn)
  file(CREATE_LINK ${folder} ${root}/vorn/${leaf} SYMBOLIC)
  add_library(vorn_${name} ${ARGN})
  add_library(vorn::${name} ALIAS vorn_${name})
  target_include_directories(vorn_${name} PUBLIC
    $<BUILD_INTERFACE:${root}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(vorn_${name} PROPERTIES EXPORT_NAME ${name})
endfunction()

# vorn_install_library(NAME): installs vorn_NAME and every header of its
# folder (tests, benchmarks and fuzz targets left out) into the package.
function(vorn_install_library name)
  get_filename_component(leaf ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  install(TARGETS vorn_${name} EXPORT VornCaldrexTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn/${leaf}
    FILES_MATCHING PATTERN "*.hpp"
    PATTERN "tests" EXCLUDE PATTERN "bench" EXCLUDE PATTERN "fuzz" EXCLUDE)
endfunction()
