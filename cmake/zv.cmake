# Build helpers shared by every module.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
option(ZV_WERROR "Treat compiler warnings as errors" OFF)
# g++ 12 reports a false -Wrestrict inside std::string's insert when it inlines
# it at -O3, the Release level ("s" + std::to_string(i)); the compiler's own bug,
# fixed in g++ 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-restrict>)
endif()
if(ZV_WERROR)
  add_compile_options(-Werror)
  # g++'s -Wmaybe-uninitialized reports values that are set on every path (inside
  # std::function, std::optional and std::variant moves), more often under
  # sanitizer instrumentation but at -O2 too; it stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized)
    # Asio's own std::atomic_thread_fence calls, which ThreadSanitizer cannot see.
    if(ZV_SANITIZE MATCHES "thread")
      add_compile_options(-Wno-error=tsan)
    endif()
  endif()
endif()
# Objects name their sources by their path in the repository (src/ffi/modules/x.cpp)
# and generated ones by their path in the build tree (gen/ffi/exports_gen.cpp), in
# __FILE__, debug information and sanitizer reports alike: no path of the machine
# that built them stays in a binary. The most specific prefix comes last, since the
# compiler tries the last one given first.
# Ninja names sources below the build tree's parent relative to the build tree
# (../../src/x.cpp), so that prefix is mapped too.
file(RELATIVE_PATH zv_source_from_build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" zv_source_from_build "${zv_source_from_build}")
add_compile_options(
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(zv_source_from_build)
  add_compile_options(-ffile-prefix-map=${zv_source_from_build}/=)
endif()
add_compile_options(
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
# Asio/Beast and OpenSSL warn noisily on some compilers; our own code stays warning-clean.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=${ZV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZV_SANITIZE})
endif()
if(ZV_FUZZ)
  # Coverage for every object; the fuzzer's main is linked only into fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(ZV_SANITIZE MATCHES "undefined")
    # clang 14 cannot emit the -fsanitize=function checks of some coroutine
    # frames ("Cannot represent a difference across sections"); the rest of
    # UndefinedBehaviorSanitizer stays on.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

set(ZV_GEN_DIR ${PROJECT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${ZV_GEN_DIR})

# zv_module(name SOURCES ... DEPS ...): an internal static library zv_<name>.
# Sources include one another as "module/file.h" from src/ or the generated tree.
function(zv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${name} STATIC ${M_SOURCES})
  target_include_directories(zv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${ZV_GEN_DIR})
  target_link_libraries(zv_${name} PUBLIC ${M_DEPS})
endfunction()

# zv_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(zv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${ZV_GEN_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(name MATCHES "_tsan_tests$")
    list(APPEND T_LABELS tsan)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# zv_fuzz(name SOURCES ... DEPS ...): a libFuzzer target (only with ZV_FUZZ).
function(zv_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${ZV_GEN_DIR})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# The export generator: the script and its modules, one per output.
set(ZV_EXPORT_GENERATOR ${PROJECT_SOURCE_DIR}/tools/gen_exports.py)
foreach(part __init__ model header shims converters version_script records checksums)
  list(APPEND ZV_EXPORT_GENERATOR ${PROJECT_SOURCE_DIR}/tools/exportgen/${part}.py)
endforeach()

# zv_export_library(target CATALOGUE files... SOURCES files... DEPS libs... OUT dir)
# A shared library whose C interface is generated from an export catalogue.
# Generated files land in OUT/ffi/ and are included as "ffi/...".
function(zv_export_library target)
  cmake_parse_arguments(X "" "OUT;HEADER_NAME" "CATALOGUE;SOURCES;DEPS" ${ARGN})
  if(NOT X_HEADER_NAME)
    set(X_HEADER_NAME zorvane_ffi.h)
  endif()
  set(gen ${X_OUT}/ffi)
  set(outputs ${gen}/types_gen.h ${gen}/exports_gen.cpp ${gen}/symbols.txt ${gen}/exports.map
              ${gen}/${X_HEADER_NAME})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_exports.py ${X_CATALOGUE} --out ${gen} --header-name ${X_HEADER_NAME} --version ${PROJECT_VERSION}
    DEPENDS ${ZV_EXPORT_GENERATOR} ${X_CATALOGUE}
    COMMENT "Generating the C interface of ${target}"
    VERBATIM)
  add_custom_target(${target}_gen DEPENDS ${outputs})
  add_library(${target} SHARED ${gen}/exports_gen.cpp ${X_SOURCES})
  add_dependencies(${target} ${target}_gen)
  target_include_directories(${target} PRIVATE ${X_OUT} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE ${X_DEPS})
  # The core runtime's workers are never stopped, so the library stays mapped once
  # loaded: a dlclose would otherwise unmap the code they run.
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${gen}/exports.map
    -Wl,--exclude-libs,ALL
    -Wl,-z,nodelete)
  if(NOT ZV_SANITIZE AND NOT ZV_FUZZ)
    # Sanitizer runtimes are linked into executables only, so a sanitized shared
    # library has undefined runtime symbols by design.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${gen}/exports.map)
endfunction()
