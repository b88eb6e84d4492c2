# The installed CMake package: find_package(Quillmere) defines Quillmere::<library> for every
# installed library (Quillmere::api, Quillmere::replay, ...), each bringing what it links.
#   find_package(Quillmere REQUIRED)
#   target_link_libraries(app PRIVATE Quillmere::api)
include(CMakeFindDependencyMacro)

# Every package a Quillmere library links against, public or private: the libraries are static,
# so the application links them all. One line per package.
set(_quillmereModulePath ${CMAKE_MODULE_PATH})
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})  # FindOpenCV.cmake for Debian's OpenCV
find_dependency(Threads)
find_dependency(Eigen3 3.3 NO_MODULE)
find_dependency(absl)
find_dependency(OpenCV COMPONENTS core imgproc calib3d features2d flann video imgcodecs)
find_dependency(yaml-cpp)
find_dependency(nlohmann_json 3)
set(CMAKE_MODULE_PATH ${_quillmereModulePath})
unset(_quillmereModulePath)

include(${CMAKE_CURRENT_LIST_DIR}/QuillmereTargets.cmake)
