# The local recognizer's offline speech back end (PocketSphinx), its reference decoder and its
# benchmark. Included from the local recognizer's CMakeLists.txt (or the top level); needs the
# Debian packages libpocketsphinx-dev, libsphinxbase-dev and pocketsphinx-en-us.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx sphinxbase)
# Debian's .pc file names /usr/include/sphinxbase, which the package does not ship (its headers
# are under the multiarch directory); keep only the directories that exist.
set(ZZ_SPHINX_INCLUDE_DIRS "")
foreach(dir ${POCKETSPHINX_INCLUDE_DIRS})
  if(EXISTS ${dir})
    list(APPEND ZZ_SPHINX_INCLUDE_DIRS ${dir})
  endif()
endforeach()

set(ZZ_SPHINX_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(sphinx_backend STATIC ${ZZ_SPHINX_DIR}/sphinx_backend.cpp)
target_include_directories(sphinx_backend PUBLIC ${ZZ_SPHINX_DIR})
# PocketSphinx's include directories stay private: they hold headers named like common ones
# (err.h, profile.h, feat.h) that must not shadow anything in the code that uses the back end.
target_include_directories(sphinx_backend PRIVATE ${ZZ_SPHINX_INCLUDE_DIRS})
target_link_libraries(sphinx_backend PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE ${POCKETSPHINX_LINK_LIBRARIES})

add_executable(sphinx_decode ${ZZ_SPHINX_DIR}/sphinx_decode.cpp)
target_link_libraries(sphinx_decode PRIVATE sphinx_backend)

if(EXISTS ${PROJECT_SOURCE_DIR}/bench/bench_sphinx.cpp)
  add_executable(bench_sphinx ${PROJECT_SOURCE_DIR}/bench/bench_sphinx.cpp)
  target_link_libraries(bench_sphinx PRIVATE sphinx_backend zz_test_support Threads::Threads)
endif()
install(TARGETS sphinx_decode RUNTIME DESTINATION bin)
